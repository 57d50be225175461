#include "file_safety/removal_on_signal.hpp"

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

namespace vardel::detail {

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

// Closes every descriptor above the standard ones: the process ends next,
// and a file still open when it is unlinked is, on a FUSE file system, only
// renamed (".fuse_hidden...") until it is closed, which keeps its folder
// from being removed.
void CloseAllButStandard() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  for (int fd = 3; fd < 65536; ++fd) ::close(fd);
}

// rmdir, tried again for up to half a second while the folder is not yet
// empty: a FUSE file system takes away a closed file's hidden name on its
// own time.
void RemoveFolder(const char* path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::rmdir(path) == 0 || errno != ENOTEMPTY) return;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

extern "C" void RemoveRegisteredAndEnd(int signal_number) {
  const int saved_errno = errno;
  CloseAllButStandard();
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
    RemoveFolder(deepest->path);
    last = deepest->order.load(std::memory_order_relaxed);
  }
  errno = saved_errno;
  // The disposition was reset on entry (SA_RESETHAND) and the signal is
  // blocked while the handler runs: raised again, it ends the process as
  // soon as the handler returns, with the status a shell expects.
  ::raise(signal_number);
}

}  // namespace

// ------------------------------------------------------------ signals

namespace {

// Every signal whose default action ends the process and that comes from
// outside it: a file-size or CPU limit (SIGXFSZ, SIGXCPU) ends a run like
// kill does, and so do the timers and the user signals nobody here
// handles. The faults the process makes itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) are left to their default action and to the sanitizers.
const std::vector<int>& EndingSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> list = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,  SIGUSR1, SIGUSR2,
                             SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,  SIGXFSZ, SIGIO,
                             SIGPWR,  SIGSYS,    SIGTRAP, SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) list.push_back(s);
    return list;
  }();
  return signals;
}

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : EndingSignals()) sigaddset(&set, s);
  return set;
}

}  // namespace

SignalsHeld::SignalsHeld() {
  const sigset_t held = EndingSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void CleanUpOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveRegisteredAndEnd;
  action.sa_mask = EndingSignalSet();
  action.sa_flags = SA_RESETHAND;
  for (const int s : EndingSignals()) {
    struct sigaction previous {};
    // A signal ignored by whoever started the program (nohup) stays
    // ignored, and one a library already handles (a profiler's SIGPROF, a
    // sanitizer's) stays its.
    if (::sigaction(s, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
        (previous.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    ::sigaction(s, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The parallel passes' threads block every signal (Team starts them so):
  // the handler always runs on the main thread, which then cannot be adding
  // a file to a folder the handler is emptying.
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

}  // namespace vardel::detail
