// vardel-inspect's output folder: the files of a run are written into a
// hidden folder inside it and moved into place together once all of them
// are complete. A run that fails leaves the folder as it found it (or not
// there at all, when the run created it), also when SIGINT, SIGTERM or
// SIGHUP ends it. The folder is locked for the run: a second run into it is
// refused while the first one lasts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/safeguards.hpp"

class StagedFolder {
 public:
  // Makes `target` (and any missing folder above it, ".." and links
  // resolved on the file system), locks it and makes a hidden folder inside
  // it for `names`. Refuses, with the reason in `error`, a target that is
  // not a folder or cannot be written, one another run holds, and a name
  // already taken there by something other than a file.
  static std::optional<StagedFolder> Create(const std::filesystem::path& target,
                                            const std::vector<std::string>& names,
                                            std::string& error);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder();

  // Where `name` is written until Commit.
  std::filesystem::path Staged(const std::string& name) const { return staging_ / name; }
  // Where `name` ends up, as the command line named the folder.
  std::filesystem::path Final(const std::string& name) const { return target_ / name; }

  // Moves every name into the target, replacing what was there, and
  // removes the hidden folder. False, with the reason, when a move fails.
  bool Commit(std::string& error);

  // Removes the hidden folder and the folders Create made; what Commit
  // has not moved is lost. Also done by the destructor.
  void Discard() noexcept;

 private:
  StagedFolder() = default;
  void Unlock() noexcept;

  std::filesystem::path target_;
  std::filesystem::path resolved_;  // the folder itself, on the file system
  std::filesystem::path staging_;
  std::vector<std::string> names_;
  std::vector<std::filesystem::path> created_;  // outermost first
  std::vector<RemovalOnSignal> removals_;       // the created folders, then the staging one
  int lock_fd_ = -1;                            // holds the folder's lock
  bool done_ = false;
};
