// Files that appear at their path only once complete (unnamed until then
// where the file system allows), so that no reader ever sees half a file.
#pragma once

#include <sys/types.h>

#include <string>

#include "file_safety/removal_on_signal.hpp"
#include "vardel/error.hpp"

namespace vardel::detail {

// Why a file step failed, as a cannot_write error: its action says what
// could not be done ("cannot put the file in place"; empty when the cause
// says it all), its detail the cause (the system's text, or the sound
// library's), its error_number the errno when a system call gave it (else
// 0). A caller that says what could not be done in words of its own
// replaces `action`; the caller that knows which file it was names the path.

// The fault of a system call that failed with `error_number`.
vardel::Error SystemFault(std::string action, int error_number);
// A fault whose cause is no errno.
vardel::Error Fault(std::string action, std::string cause);
// "ACTION: CAUSE", or the cause alone: a fault's reason without its path.
std::string WriteReason(const vardel::Error& fault);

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

  // Refuses, with the reason, a path that is a folder or something other
  // than a regular file, and a folder that takes no files. The file gets
  // `mode` (umask not applied).
  static vardel::Result<PendingFile> Create(const std::string& path, mode_t mode);
  // The same, made in `folder` rather than in the path's folder, which may
  // not exist yet; both must be on one file system.
  static vardel::Result<PendingFile> CreateIn(const std::string& folder, const std::string& path,
                                              mode_t mode, Naming naming);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // A file without a descriptor or a name, whose every write fails.
  static PendingFile None() { return PendingFile(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // A path that opens this very file, for libraries that take a file name
  // rather than a descriptor: /proc/self/fd/N for an unnamed file (which
  // needs /proc), else the temporary name.
  std::string PathToWrite() const;

  // Gives the file its name. Fails, with the system's reason, when that
  // cannot be done; the file is then gone.
  vardel::Result<bool> Commit();

  // The file is complete: its descriptor is closed, so that a run of many
  // files holds only those it is writing, and it waits under a temporary
  // name until Commit. An unnamed file is first linked into `folder` (on
  // the same file system, and taken away on the signals by its caller); a
  // named one keeps its name. Fails, with the system's reason, when the
  // link fails; the file is then gone.
  vardel::Result<bool> Park(const std::string& folder);
  bool parked() const { return fd_ < 0 && !temp_path_.empty(); }

 private:
  PendingFile() = default;
  void Drop() noexcept;
  // Links the unnamed file under a free temporary name in `folder` (taken
  // away on the signals with `remove_on_signal`); else the reason, under
  // `action`, and the file dropped.
  vardel::Result<bool> LinkUnderTemporaryName(const std::string& folder, bool remove_on_signal,
                                              const char* action);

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

}  // namespace vardel::detail
