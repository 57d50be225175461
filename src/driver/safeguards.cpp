#include "driver/safeguards.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------- removal on a signal
//
// The handler may run on any thread at any moment, so the table is fixed
// in size, filled before it is published, and read with nothing but
// atomic loads, unlink and rmdir.

constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;

enum SlotState : int { kFree = 0, kFilling = 1, kFile = 2, kFolder = 3, kFolderAndFiles = 4 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<unsigned> order{0};  // registration order, for folders
  char path[kPathBytes];
};
Slot g_slots[kSlots];
std::atomic<unsigned> g_order{0};

// The files directly inside `path`, by system calls alone (no opendir,
// which allocates).
void UnlinkFilesIn(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) static char entries[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      const char* name = entries + at + offsetof(Entry, name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(fd, name, 0);
      at += entry->reclen;
    }
  }
  ::close(fd);
}

extern "C" void RemoveRegisteredAndEnd(int signal_number) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots) {
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == kFile) ::unlink(slot.path);
    if (state == kFolderAndFiles) UnlinkFilesIn(slot.path);
  }
  // Folders innermost first: the later a folder was registered, the deeper
  // it lies (each is made inside the ones before it).
  for (unsigned last = ~0u;;) {
    Slot* deepest = nullptr;
    for (Slot& slot : g_slots) {
      const unsigned order = slot.order.load(std::memory_order_relaxed);
      const int state = slot.state.load(std::memory_order_acquire);
      if ((state == kFolder || state == kFolderAndFiles) && order < last &&
          (deepest == nullptr || order > deepest->order.load(std::memory_order_relaxed))) {
        deepest = &slot;
      }
    }
    if (deepest == nullptr) break;
    ::rmdir(deepest->path);
    last = deepest->order.load(std::memory_order_relaxed);
  }
  errno = saved_errno;
  // The disposition was reset on entry (SA_RESETHAND) and the signal is
  // blocked while the handler runs: raised again, it ends the process as
  // soon as the handler returns, with the status a shell expects.
  ::raise(signal_number);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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
  const std::string self = ReadWhole("/proc/self/cgroup");
  std::istringstream lines(self);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string where = line.substr(second + 1);
    std::vector<std::pair<std::string, std::string>> candidates;  // limit file, stat file
    if (controllers.empty()) {
      for (const std::string& base : {"/sys/fs/cgroup" + where, std::string("/sys/fs/cgroup")}) {
        candidates.emplace_back(base + "/memory.max", base + "/memory.stat");
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      for (const std::string& base :
           {"/sys/fs/cgroup/memory" + where, std::string("/sys/fs/cgroup/memory")}) {
        candidates.emplace_back(base + "/memory.limit_in_bytes", base + "/memory.stat");
      }
    }
    for (const auto& [limit, stat] : candidates) {
      const std::string limit_text = ReadWhole(limit);
      if (limit_text.empty()) continue;
      return CgroupRoomBytes(limit_text, ReadWhole(stat));
    }
  }
  return std::nullopt;
}

std::optional<double> AddressSpaceRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<double> used_kib = Field(ReadWhole("/proc/self/status"), "VmSize");
  const double used = used_kib ? *used_kib * 1024.0 : 0.0;
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

// The path through /proc that opens what descriptor `fd` opens.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder a path names a file in ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Links the unnamed file `fd` as `name`: through /proc where it is mounted,
// else by descriptor (which needs CAP_DAC_READ_SEARCH).
int LinkUnnamed(int fd, const std::string& name) {
  const std::string proc = ProcPath(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

std::string TempName(const std::string& folder) {
  static std::atomic<unsigned> serial{0};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 1000003u +
                            static_cast<unsigned long long>(std::time(nullptr)) * 7919u +
                            static_cast<unsigned long long>(serial.fetch_add(1)) * 104729u;
  std::string name = folder + "/.Vardel.";
  for (int i = 0; i < 6; ++i, seed /= 36) name.push_back(kLetters[seed % 36]);
  return name;
}

}  // namespace

// ------------------------------------------------------------ signals

namespace {
// SIGXFSZ too: a file-size limit ends the run like a signal from outside.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
}  // namespace

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int s : kSignals) sigaddset(&held, s);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void CleanUpOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveRegisteredAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESETHAND;
  for (const int s : kSignals) {
    struct sigaction previous {};
    // A signal ignored by whoever started the program (nohup) stays ignored.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
#ifdef _OPENMP
  // The parallel passes' threads take the signal mask of the thread that
  // makes them. Made here, with the signals held back, they never take one:
  // the handler always runs on the main thread, which then cannot be adding
  // a file to a folder the handler is emptying.
  {
    const SignalsHeld held;
#pragma omp parallel
    {}
  }
#endif
}

RemovalOnSignal::RemovalOnSignal(const std::string& path, Kind kind) {
  if (path.size() >= kPathBytes) return;  // beyond any path the system accepts
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].order.store(g_order.fetch_add(1) + 1, std::memory_order_relaxed);
      g_slots[i].state.store(kind == Kind::file     ? kFile
                             : kind == Kind::folder ? kFolder
                                                    : kFolderAndFiles,
                             std::memory_order_release);
      slot_ = i;
      return;
    }
  }
}

RemovalOnSignal::RemovalOnSignal(RemovalOnSignal&& other) noexcept : slot_(other.slot_) {
  other.slot_ = -1;
}

RemovalOnSignal& RemovalOnSignal::operator=(RemovalOnSignal&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void RemovalOnSignal::Release() noexcept {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

// ------------------------------------------------------ complete files

std::string SystemReason(int error_number) { return std::generic_category().message(error_number); }

std::string ReasonIn(const std::string& error) {
  const std::size_t colon = error.find(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

mode_t ReplacementMode(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::optional<PendingFile> PendingFile::Create(const std::string& path, mode_t mode,
                                               std::string& error) {
  return CreateIn(FolderOf(path), path, mode, Naming::unnamed_where_possible, error);
}

std::optional<PendingFile> PendingFile::CreateIn(const std::string& folder, const std::string& path,
                                                 mode_t mode, Naming naming, std::string& error) {
  PendingFile file;
  file.path_ = path;
  if (naming == Naming::unnamed_where_possible) {
    file.fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (file.fd_ < 0) {
    // No unnamed files here (or no folder: a named file tells which), so a
    // named one, taken back on the signals.
    std::string pattern = folder + "/.Vardel.XXXXXX";
    const SignalsHeld held;
    file.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file.fd_ >= 0) {
      file.temp_path_ = pattern;
      if (naming == Naming::unnamed_where_possible) {
        file.removal_ = RemovalOnSignal(pattern, RemovalOnSignal::Kind::file);
      }
    }
  }
  if (file.fd_ < 0) {
    error = "cannot create a file in its folder: " + SystemReason(errno);
    return std::nullopt;
  }
  if (::fchmod(file.fd_, mode) != 0) {
    error = "cannot create a file in its folder: " + SystemReason(errno);
    return std::nullopt;
  }
  return file;
}

std::string PendingFile::PathToWrite() const {
  return temp_path_.empty() ? ProcPath(fd_) : temp_path_;
}

bool TakesReopenableUnnamedFiles(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const int again = ::open(ProcPath(fd).c_str(), O_WRONLY | O_CLOEXEC);
  ::close(fd);
  if (again < 0) return false;
  ::close(again);
  return true;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      removal_(std::move(other.removal_)),
      fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_path_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Drop();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    removal_ = std::move(other.removal_);
    fd_ = other.fd_;
    other.fd_ = -1;
    other.temp_path_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { Drop(); }

void PendingFile::Drop() noexcept {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  removal_.Release();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PendingFile::Commit(std::string& error) {
  if (fd_ < 0) {
    error = "cannot put the file in place: it was already put there";
    return false;
  }
  if (temp_path_.empty()) {
    // A free name takes the link itself, so that no moment has the file
    // under a temporary name.
    if (LinkUnnamed(fd_, path_) == 0) {
      Drop();
      return true;
    }
    if (errno != EEXIST) {
      error = "cannot put the file in place: " + SystemReason(errno);
      Drop();
      return false;
    }
    // A link cannot replace what is there: the file gets a temporary name,
    // which is renamed over the path.
    for (int attempt = 0;; ++attempt) {
      std::string name = TempName(FolderOf(path_));
      removal_ = RemovalOnSignal(name, RemovalOnSignal::Kind::file);
      if (LinkUnnamed(fd_, name) == 0) {
        temp_path_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt == 100) {
        error = "cannot put the file in place: " + SystemReason(errno);
        Drop();
        return false;
      }
    }
  }
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    error = "cannot put the file in place: " + SystemReason(errno);
    Drop();
    return false;
  }
  temp_path_.clear();
  Drop();
  return true;
}

// ------------------------------------------------------------- memory

namespace {

// Doubles a sample of a channel needs beside its IMFs while it is
// decomposed: the channel itself, the two envelopes' knot lists and their
// solve (28 bytes a knot, about one knot a sample in all) and the extrema
// marks, rounded up; the residue lives in the last IMF.
constexpr double kWorkDoublesPerSample = 5.0;

}  // namespace

double DecompositionBytes(int32_t num_imf, int32_t samples) {
  return (static_cast<double>(num_imf) + kWorkDoublesPerSample) * static_cast<double>(samples) *
         8.0;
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

std::optional<double> AvailableMemory() {
  std::optional<double> least = MemAvailableBytes(ReadWhole("/proc/meminfo"));
  for (const std::optional<double> room : {CgroupRoom(), AddressSpaceRoom()}) {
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

std::string ByteText(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  }
  return text;
}

std::string MemoryShortfall(int32_t num_imf, int32_t samples, std::optional<double> available,
                            double extra_bytes) {
  const double need = DecompositionBytes(num_imf, samples) + extra_bytes;
  if (!available || need <= *available) return {};
  return "not enough memory for " + std::to_string(num_imf) + " IMFs of " +
         std::to_string(samples) + " samples: about " + ByteText(need) + " needed, " +
         ByteText(*available) + " available";
}
