// This process's cgroups as /proc/self/cgroup lists them, read in one place
// for every limit the library heeds (the CPU quota, the memory limit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vardel::detail {

// One line of /proc/self/cgroup, "ID:CONTROLLERS:PATH".
struct CgroupLine {
  std::string controllers;  // comma-separated ("cpu,cpuacct"); empty for cgroup v2
  std::string path;         // under the hierarchy's mount ("/user.slice/a")
  bool unified() const { return controllers.empty(); }
  // Whether `controller` is one of the line's (v1); never for v2.
  bool has(std::string_view controller) const;
};

// The lines of a /proc/self/cgroup text in order; lines without two colons
// are passed over.
std::vector<CgroupLine> ParseCgroupLines(std::string_view text);

// ParseCgroupLines of this process's /proc/self/cgroup (none when it cannot
// be read).
std::vector<CgroupLine> OwnCgroupLines();

// `base + path` and each parent folder up to `base` itself, nearest first:
// ("/m", "/a/b") gives /m/a/b, /m/a, /m; a path "/" gives "/m/" alone.
std::vector<std::string> FolderAndParents(const std::string& base, std::string path);

// A small text file whole; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

}  // namespace vardel::detail
