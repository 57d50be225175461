// The output folder of vardel-inspect and vardel-sweep: every file of a run
// is held unnamed (O_TMPFILE) until all of them are complete, then they are
// put in place together, and a missing folder is made only then. A run that
// fails, or that a signal ends, even SIGKILL, leaves the folder as it found
// it (or not there at all). Where unnamed files cannot be had, the files
// wait in a hidden folder instead, locked while its run lives, which every
// signal that ends the process takes away but SIGKILL leaves; a later run
// removes only hidden folders no live run holds. The folder is locked while
// a run writes into it. A file is opened when it is first asked for, and a
// file declared complete (Finished) waits closed, under a name in the
// hidden folder, so that a run of thousands of files holds open only those
// it is writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_safety/pending_file.hpp"
#include "file_safety/removal_on_signal.hpp"
#include "vardel/error.hpp"

namespace vardel::detail {

class StagedFolder {
 public:
  // How the files wait: unnamed where the file system and /proc allow,
  // else in a hidden folder; or in a hidden folder in any case (for the
  // tests of that path).
  enum class Holding { automatic, hidden_folder };

  // Resolves `target` on the file system (".." and links as the kernel
  // resolves them) and checks that the nearest folder of it that exists
  // takes the pending files of `names`, which are made there as they are
  // asked for. An existing target is locked now: a second run into it is
  // refused while this one lasts. Refuses, with the reason, a target that
  // is not a folder or cannot be made or written, one another run holds,
  // and a name taken there by a folder.
  static vardel::Result<StagedFolder> Create(const std::filesystem::path& target,
                                             const std::vector<std::string>& names,
                                             Holding holding = Holding::automatic);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder();

  // The file that becomes `name`, to be written through its descriptor or
  // its PathToWrite until Finished or Commit; made on the first call. Open
  // says why it cannot be made (it never gives a null file); File gives
  // then a file without a descriptor, whose writes fail, and Commit fails
  // with the reason. Safe from several threads, each with names of its own.
  vardel::Result<const PendingFile*> Open(const std::string& name);
  const PendingFile& File(const std::string& name);
  // `name` is complete: its descriptor is closed, and it waits for Commit.
  // The reason when that fails.
  vardel::Result<bool> Finished(const std::string& name);
  // `name` is not put in place: what was written of it is dropped, and
  // whatever is at its path stays.
  void Leave(const std::string& name);
  // A file for the run's own working data, made where the pending files
  // are (unnamed where possible) and never put in place: it vanishes with
  // the folder's files, on the signals too. The reason when it cannot be
  // made.
  vardel::Result<PendingFile> Scratch() const;
  // The first of the names whose file the run would replace is the file at
  // `path` (the same device and inode, links followed): an input there
  // would be lost. Nothing when none is.
  std::optional<std::string> Replaces(const std::string& path) const;
  // Where `name` ends up, as the command line named the folder.
  std::filesystem::path Final(const std::string& name) const { return target_ / name; }
  // The folder as the command line named it.
  const std::filesystem::path& Target() const { return target_; }

  // Makes the folders still missing, locks the target when that was not
  // possible before (waiting for a run that is putting its own files
  // there), and puts every file in place, replacing what was there. The
  // reason when any of it fails.
  vardel::Result<bool> Commit();

  // Drops every file not yet in place and removes the folders Commit made
  // when they stayed empty. Also done by the destructor.
  void Discard() noexcept;

 private:
  StagedFolder() = default;
  vardel::Result<bool> Lock(bool wait);
  // Makes the hidden folder in `base` (where the files are made when there
  // are no unnamed ones; else where finished files wait), locked and taken
  // away on the signals; stale ones of runs that SIGKILL ended go first.
  vardel::Result<bool> MakeStaging(const std::filesystem::path& base, const std::string& cannot);
  std::size_t IndexOf(const std::string& name) const;
  void Unlock() noexcept;
  void ReleaseStaging() noexcept;

  std::filesystem::path target_;
  std::filesystem::path resolved_;              // the folder itself, on the file system
  std::vector<std::filesystem::path> missing_;  // to be made by Commit, outermost first
  std::vector<std::filesystem::path> created_;  // made by Commit, outermost first
  std::filesystem::path staging_;               // the hidden folder, without unnamed files
  std::string made_in_;                         // where the pending files are made
  PendingFile::Naming naming_ = PendingFile::Naming::unnamed_where_possible;
  std::vector<std::string> names_;
  std::filesystem::path base_;                     // the nearest folder that exists
  std::vector<std::optional<PendingFile>> files_;  // one per name, once asked for
  std::vector<vardel::Error> open_faults_;         // why File could not make one
  std::vector<uint8_t> left_;                      // 1: not put in place
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<RemovalOnSignal> removals_;  // the staging folder, then the created ones
  int lock_fd_ = -1;                       // holds the folder's lock
  int staging_lock_fd_ = -1;               // holds the hidden folder's, which marks it live
  bool done_ = false;
};

// Writes `text` into `file` whole; the reason when it fails.
vardel::Result<bool> WriteTextFile(const PendingFile& file, std::string_view text);

}  // namespace vardel::detail
