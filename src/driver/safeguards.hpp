// What keeps a run from leaving debris or outgrowing the machine: files that
// appear at their path only once complete (unnamed until then where the file
// system allows), removal of a run's temporary files and folders when SIGINT,
// SIGTERM or SIGHUP ends it, and the memory a run can count on.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- signals

// Installs the handlers that remove every path registered below when
// SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a file-size limit) arrives and then
// end the process by that same signal (one ignored from the start stays
// ignored), and ignores SIGPIPE, so that a console that went away shows as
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

// -------------------------------------------------------- complete files

// A regular file that appears at `path` only when Commit is called: until
// then it is an unnamed file (O_TMPFILE) in the path's folder, which nothing
// can leave behind, not even SIGKILL; where the file system has no unnamed
// files, a ".Vardel.XXXXXX" beside the path, removed on failure and on the
// signals above. Commit replaces whatever is at the path (a symbolic link
// there is replaced, not followed). Dropped uncommitted, the file vanishes.
class PendingFile {
 public:
  // How the file is held until Commit.
  enum class Naming {
    // Unnamed where the file system allows, else named and registered for
    // removal on the signals.
    unnamed_where_possible,
    // Named, in a folder whose own registration removes it on the signals
    // (so that a thousand files take one registration).
    named_in_registered_folder,
  };

  // Refuses, with the reason in `error`, a path that is a folder or
  // something other than a regular file, and a folder that takes no files.
  // The file gets `mode` (umask not applied).
  static std::optional<PendingFile> Create(const std::string& path, mode_t mode,
                                           std::string& error);
  // The same, made in `folder` rather than in the path's folder, which may
  // not exist yet; both must be on one file system.
  static std::optional<PendingFile> CreateIn(const std::string& folder, const std::string& path,
                                             mode_t mode, Naming naming, std::string& error);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // A path that opens this very file, for libraries that take a file name
  // rather than a descriptor: /proc/self/fd/N for an unnamed file (which
  // needs /proc), else the temporary name.
  std::string PathToWrite() const;

  // Gives the file its name. False, with the system's reason, when that
  // fails; the file is then gone.
  bool Commit(std::string& error);

 private:
  PendingFile() = default;
  void Drop() noexcept;

  std::string path_;
  std::string temp_path_;  // the named form, when the file has a name until Commit
  RemovalOnSignal removal_;
  int fd_ = -1;
};

// Whether `folder` takes unnamed files that can be opened again by path
// (O_TMPFILE, with /proc mounted), as PendingFile::PathToWrite needs.
bool TakesReopenableUnnamedFiles(const std::string& folder);

// The permission bits a new file at `path` gets: those of the file it
// replaces, else the ones a plain creation gives under the umask.
mode_t ReplacementMode(const std::string& path);

// The system's text for an errno value.
std::string SystemReason(int error_number);

// The reason in a PendingFile's message ("cannot ...: REASON"), for a
// caller that says what could not be done in words of its own.
std::string ReasonIn(const std::string& error);

// ----------------------------------------------------------------- memory

// Bytes a decomposition of `samples` samples into `num_imf` IMFs needs:
// about (num_imf + 5) × samples doubles (the table, the signal, the
// envelopes' knots and coefficients, the extrema marks).
double DecompositionBytes(int32_t num_imf, int32_t samples);

// The memory this process can still count on, in bytes: the least of
// MemAvailable, the memory cgroup's limit less what it already uses, and
// the address-space limit less the address space in use. Nothing when none
// of them can be read.
std::optional<double> AvailableMemory();

// The pieces of AvailableMemory, from the texts of /proc/meminfo and the
// cgroup files, for the tests: MemAvailable in bytes; a cgroup limit
// ("max" or an absurd v1 figure means none) less its anonymous memory.
std::optional<double> MemAvailableBytes(std::string_view meminfo);
std::optional<double> CgroupRoomBytes(std::string_view limit, std::string_view stat);

// The most values of a signal of `channels` channels whose length is not
// known in advance (a pipe) that are worth holding: beyond it not even a
// decomposition into no IMF, about 10 doubles a sample of one channel on
// top of all the samples held, fits in `available` bytes. At most
// 2,147,483,647.
int64_t MostValuesToHold(int32_t channels, std::optional<double> available);

// Empty when a decomposition of `num_imf` IMFs of `samples` samples fits
// in `available` bytes, else why not: "not enough memory for N IMFs of M
// samples: about X GB needed, Y GB available".
std::string MemoryShortfall(int32_t num_imf, int32_t samples, std::optional<double> available,
                            double extra_bytes = 0.0);

// Bytes in gigabytes (10^9) with one decimal, or megabytes below one.
std::string ByteText(double bytes);
