/*
 * Splits the kernel's list of this process's cgroups into controllers and paths, and lists a
 * cgroup's folder with its parents, so a caller can look for a limit at each level.
 */
#include "system/cgroup.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vardel::detail {

// Compares whole entries, so "cpu" is found in "cpu,cpuacct" but "acct" is not.
bool CgroupLine::has(std::string_view controller) const {
  const std::string_view all = controllers;
  for (std::size_t from = 0; from < all.size();) {
    // After the last comma find gives npos; min turns it into the end of the list, which also ends
    // the loop.
    const std::size_t comma = std::min(all.find(',', from), all.size());
    if (all.substr(from, comma - from) == controller) return true;
    from = comma + 1;
  }
  return false;
}

std::vector<CgroupLine> ParseCgroupLines(std::string_view text) {
  std::vector<CgroupLine> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // Only the first two colons separate, so a path may contain more.
    lines.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return lines;
}

std::vector<CgroupLine> OwnCgroupLines() {
  return ParseCgroupLines(ReadSmallFile("/proc/self/cgroup"));
}

std::vector<std::string> FolderAndParents(const std::string& base, std::string path) {
  std::vector<std::string> folders;
  for (;;) {
    // Added before the test, so `base` itself, from an empty path, is included.
    folders.push_back(base + path);
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return folders;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace vardel::detail
