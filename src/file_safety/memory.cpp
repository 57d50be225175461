#include "file_safety/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "system/cgroup.hpp"

namespace vardel::detail {

namespace {

// The number after `key` at the start of a line of `text`, e.g. "anon 123".
std::optional<double> Field(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ' ' || line[key.size()] == '\t' || line[key.size()] == ':')) {
      std::istringstream rest{std::string(line.substr(key.size() + 1))};
      double value = 0;
      if (rest >> value) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The memory cgroup's folder of this process, when it has one: cgroup v2
// ("0::/path") or v1 (a "memory" controller line), with the folder either
// at that path or at the mount's root (inside a cgroup namespace).
std::optional<double> CgroupRoom() {
  for (const CgroupLine& line : OwnCgroupLines()) {
    std::vector<std::pair<std::string, std::string>> candidates;  // limit file, stat file
    if (line.unified()) {
      for (const std::string& base :
           {"/sys/fs/cgroup" + line.path, std::string("/sys/fs/cgroup")}) {
        candidates.emplace_back(base + "/memory.max", base + "/memory.stat");
      }
    } else if (line.has("memory")) {
      for (const std::string& base :
           {"/sys/fs/cgroup/memory" + line.path, std::string("/sys/fs/cgroup/memory")}) {
        candidates.emplace_back(base + "/memory.limit_in_bytes", base + "/memory.stat");
      }
    }
    for (const auto& [limit, stat] : candidates) {
      const std::string limit_text = ReadSmallFile(limit);
      if (limit_text.empty()) continue;
      return CgroupRoomBytes(limit_text, ReadSmallFile(stat));
    }
  }
  return std::nullopt;
}

std::optional<double> AddressSpaceRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<double> used_kib = Field(ReadSmallFile("/proc/self/status"), "VmSize");
  const double used = used_kib ? *used_kib * 1024.0 : 0.0;
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

// ------------------------------------------------------------- memory

// Doubles a sample of a channel needs beside its IMFs while it is
// decomposed: the channel itself, the two envelopes' knot lists and their
// solve (28 bytes a knot, at most one knot a sample in all) and the extrema
// marks (four bits), 4.56 rounded up; the residue lives in the channel's
// storage (a decomposition that consumes its input) or in the last row
// until it is sifted (one that keeps it).
constexpr double kWorkDoublesPerSample = 5.0;
// The same with the table on file, where every byte counts: the channel
// (8 bytes), the knot lists (28) and the marks (0.5), 4.5625 doubles, and
// the row being sifted.
constexpr double kSpilledDoublesPerSample = 4.5625 + 1.0;

}  // namespace

double DecompositionBytes(int32_t num_imf, int32_t samples) {
  return (static_cast<double>(num_imf) + kWorkDoublesPerSample) * static_cast<double>(samples) *
         8.0;
}

double SpilledDecompositionBytes(int32_t samples, bool keeps_input) {
  return (kSpilledDoublesPerSample + (keeps_input ? 1.0 : 0.0)) * static_cast<double>(samples) *
         8.0;
}

namespace {

// Whether the address space, where it is limited, holds the decomposition
// with its table mapped from a file.
bool MapsInAddressSpace(int32_t num_imf, int32_t samples, double extra_bytes) {
  const std::optional<double> room = AddressSpaceRoom();
  return !room || DecompositionBytes(num_imf, samples) + extra_bytes <= *room;
}

}  // namespace

TablePlace PlaceTable(int32_t num_imf, int32_t samples, std::optional<double> available,
                      bool keeps_input, double extra_bytes, double spilled_extra) {
  if (!available || DecompositionBytes(num_imf, samples) + extra_bytes <= *available) {
    return TablePlace::memory;
  }
  if (SpilledDecompositionBytes(samples, keeps_input) + spilled_extra <= *available &&
      MapsInAddressSpace(num_imf, samples, extra_bytes)) {
    return TablePlace::file;
  }
  return TablePlace::nowhere;
}

std::optional<double> MemAvailableBytes(std::string_view meminfo) {
  const std::optional<double> kib = Field(meminfo, "MemAvailable");
  if (!kib) return std::nullopt;
  return *kib * 1024.0;
}

std::optional<double> CgroupRoomBytes(std::string_view limit, std::string_view stat) {
  if (limit.rfind("max", 0) == 0) return std::nullopt;
  std::istringstream text{std::string(limit)};
  double bytes = 0;
  // cgroup v1 writes "no limit" as the largest page-aligned 63-bit number.
  if (!(text >> bytes) || bytes >= 0x1p62) return std::nullopt;
  std::optional<double> used = Field(stat, "anon");
  if (!used) used = Field(stat, "total_rss");
  if (!used) used = Field(stat, "rss");
  return std::max(0.0, bytes - used.value_or(0.0));
}

// VARDEL_MEMORY_LIMIT, when it holds a number.
std::optional<double> ChosenLimit() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read, never set, by the library
  const char* const text = std::getenv("VARDEL_MEMORY_LIMIT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const double bytes = std::strtod(text, &end);
  if (*end != '\0' || !(bytes >= 0.0)) return std::nullopt;
  return bytes;
}

std::optional<double> AvailableMemory() {
  std::optional<double> least = MemAvailableBytes(ReadSmallFile("/proc/meminfo"));
  for (const std::optional<double> room : {CgroupRoom(), AddressSpaceRoom(), ChosenLimit()}) {
    if (room && (!least || *room < *least)) least = room;
  }
  return least;
}

int64_t MostValuesToHold(int32_t channels, std::optional<double> available) {
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
  if (!available) return kMost;
  const double per_value = 8.0 * (1.0 + kWorkDoublesPerSample / std::max(channels, 1));
  return static_cast<int64_t>(std::min(*available / per_value, static_cast<double>(kMost)));
}

int32_t ChannelsThatFitBeside(double work, double held, int32_t channels,
                              std::optional<double> available) {
  const int32_t all = std::max(channels, 1);
  if (!available || !(work > 0.0)) return all;
  const double room = (*available - held * static_cast<double>(all)) / work;
  return static_cast<int32_t>(std::clamp(std::floor(room), 1.0, static_cast<double>(all)));
}

int32_t ChannelsThatFit(int32_t num_imf, int32_t samples, int32_t channels,
                        std::optional<double> available) {
  double need = DecompositionBytes(num_imf, samples);
  if (available && need > *available) need = SpilledDecompositionBytes(samples, false);
  return ChannelsThatFitBeside(need, 0.0, channels, available);
}

std::string ByteText(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  }
  return text;
}

vardel::Result<bool> DecompositionFits(int32_t num_imf, int32_t samples,
                                       std::optional<double> available, double extra_bytes,
                                       bool keeps_input, double spilled_extra) {
  if (PlaceTable(num_imf, samples, available, keeps_input, extra_bytes, spilled_extra) !=
      TablePlace::nowhere) {
    return true;
  }
  // The least it could take: the table on file, unless the address space
  // cannot map it.
  const double spilled = SpilledDecompositionBytes(samples, keeps_input) + spilled_extra;
  const double need = (available && spilled <= *available)
                          ? DecompositionBytes(num_imf, samples) + extra_bytes
                          : spilled;
  vardel::Error error;
  error.kind = vardel::ErrorKind::out_of_memory;
  error.num_imf = num_imf;
  error.count = samples;
  error.needed = need;
  error.available = *available;
  return error;
}

}  // namespace vardel::detail
