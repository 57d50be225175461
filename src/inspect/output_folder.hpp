// vardel-inspect's output folder: the files of a run are written into a
// hidden folder inside it and moved into place together once all of them
// are complete. A run that fails leaves the folder as it found it (or not
// there at all, when the run created it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class StagedFolder {
 public:
  // Makes `target` (and any missing folder above it) and a hidden folder
  // inside it for `names`. Refuses, with the reason in `error`, a target
  // that is not a folder or cannot be written, and a name already taken
  // there by something other than a file.
  static std::optional<StagedFolder> Create(const std::filesystem::path& target,
                                            const std::vector<std::string>& names,
                                            std::string& error);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder();

  // Where `name` is written until Commit.
  std::filesystem::path Staged(const std::string& name) const { return staging_ / name; }
  // Where `name` ends up.
  std::filesystem::path Final(const std::string& name) const { return target_ / name; }

  // Moves every name into the target, replacing what was there, and
  // removes the hidden folder. False, with the reason, when a move fails.
  bool Commit(std::string& error);

  // Removes the hidden folder and the folders Create made; what Commit
  // has not moved is lost. Also done by the destructor.
  void Discard() noexcept;

 private:
  StagedFolder() = default;

  std::filesystem::path target_;
  std::filesystem::path staging_;
  std::vector<std::string> names_;
  std::vector<std::filesystem::path> created_;  // outermost first
  bool done_ = false;
};
