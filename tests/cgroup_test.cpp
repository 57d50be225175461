// The one reader of /proc/self/cgroup that the CPU quota and the memory
// limit both go through.
#include "system/cgroup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vardel::detail::CgroupLine;
using vardel::detail::FolderAndParents;
using vardel::detail::ParseCgroupLines;

struct CgroupCase {
  const char* name;
  const char* text;
  std::vector<CgroupLine> lines;
  // Per line: whether it names the cpu and the memory controller.
  std::vector<bool> cpu;
  std::vector<bool> memory;
};

TEST(Cgroup, LinesAndControllersOfEachKindOfText) {
  const std::vector<CgroupCase> cases = {
      {"v2",
       "0::/user.slice/session-3.scope\n",
       {{"", "/user.slice/session-3.scope"}},
       {false},
       {false}},
      {"v2 at the root, no line end", "0::/", {{"", "/"}}, {false}, {false}},
      {"v1",
       "12:memory:/docker/abc\n11:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n",
       {{"memory", "/docker/abc"}, {"cpu,cpuacct", "/docker/abc"}, {"cpuset", "/docker/abc"}},
       {false, true, false},
       {true, false, false}},
      // cpuset and cpuacct are not cpu; a named v1 hierarchy is no controller.
      {"v1 and v2 side by side, nested paths",
       "4:cpuacct,cpu:/a/b/c\n1:name=systemd:/a\n0::/a/b/c/d\n",
       {{"cpuacct,cpu", "/a/b/c"}, {"name=systemd", "/a"}, {"", "/a/b/c/d"}},
       {true, false, false},
       {false, false, false}},
      // A path may itself hold colons: only the first two split the line.
      {"a path with a colon", "0::/odd:name\n", {{"", "/odd:name"}}, {false}, {false}},
      {"missing", "", {}, {}, {}},
      {"nothing readable", "garbage\nno-colon-here\n1:memory\n", {}, {}, {}},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CgroupLine> lines = ParseCgroupLines(c.text);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].controllers, c.lines[i].controllers) << "line " << i;
      EXPECT_EQ(lines[i].path, c.lines[i].path) << "line " << i;
      EXPECT_EQ(lines[i].unified(), c.lines[i].controllers.empty()) << "line " << i;
      EXPECT_EQ(lines[i].has("cpu"), c.cpu[i]) << "line " << i;
      EXPECT_EQ(lines[i].has("memory"), c.memory[i]) << "line " << i;
    }
  }
}

TEST(Cgroup, FolderAndEveryParentUpToTheMount) {
  struct Case {
    const char* path;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", {"/m/a/b/c", "/m/a/b", "/m/a", "/m"}},
      {"/a", {"/m/a", "/m"}},
      {"/", {"/m/"}},
      {"", {"/m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderAndParents("/m", c.path), c.folders);
  }
}

}  // namespace
