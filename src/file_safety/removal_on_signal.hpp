// Removal of a run's temporary files and folders when a signal ends it
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, the user signals, the timers, a CPU or
// file-size limit...), so that a run stopped from outside leaves no debris.
#pragma once

#include <signal.h>

#include <string>

namespace vardel::detail {

// Installs the handlers that remove every path registered below when a
// signal whose default action ends the process arrives from outside it
// (all but the faults it makes itself: SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT), closing every descriptor first, and then end the process by
// that same signal (one ignored or handled by someone else from the start
// stays so), and ignores SIGPIPE, so that a console that went away shows as
// failed writes (EPIPE) instead of ending the run. For the programs' mains.
void CleanUpOnSignals();

// Holds back the signals above on the calling thread for its lifetime, so
// that a path made on the file system and its registration below happen as
// one step: a signal that arrives in between is handled once the path is
// registered, and so removed.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// Registers a path for removal by the signal handlers while it lives: a
// file (unlinked), a folder (removed when empty, after every file), or a
// folder with the files directly in it (a staging folder). Registration
// only; nothing is removed when it ends.
class RemovalOnSignal {
 public:
  enum class Kind { file, folder, folder_and_files };
  RemovalOnSignal() = default;
  RemovalOnSignal(const std::string& path, Kind kind);
  RemovalOnSignal(RemovalOnSignal&& other) noexcept;
  RemovalOnSignal& operator=(RemovalOnSignal&& other) noexcept;
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;
  ~RemovalOnSignal() { Release(); }

  // Stops the registration early.
  void Release() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace vardel::detail
