#include "inspect/output_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string Reason(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

std::optional<StagedFolder> StagedFolder::Create(const fs::path& target,
                                                 const std::vector<std::string>& names,
                                                 std::string& error) {
  StagedFolder folder;
  folder.target_ = target;
  folder.names_ = names;

  // The missing folders, outermost first, made one at a time so that each
  // one made here can be taken back.
  std::vector<fs::path> missing;
  fs::path p = fs::absolute(target).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "out/"
  for (;; p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      // Only the target itself can be found as something else: a file
      // above it fails the look-up of the folder below with ENOTDIR.
      if (!S_ISDIR(info.st_mode)) {
        error = "is not a folder";
        return std::nullopt;
      }
      break;
    }
    if (errno != ENOENT || p == p.root_path()) {
      error = "cannot create the folder: " + Reason(errno);
      return std::nullopt;
    }
    missing.insert(missing.begin(), p);
  }
  for (const fs::path& p : missing) {
    if (::mkdir(p.c_str(), 0777) != 0) {
      error = "cannot create the folder: " + Reason(errno);
      return std::nullopt;  // the destructor takes back what was made
    }
    folder.created_.push_back(p);
  }

  for (const std::string& name : names) {
    struct stat info {};
    if (::lstat((target / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      error = "cannot replace " + name + ": it is a folder";
      return std::nullopt;
    }
  }

  std::string pattern = (target / ".vardel-inspect.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot write in the folder: " + Reason(errno);
    return std::nullopt;
  }
  folder.staging_ = pattern;
  return folder;
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      names_(std::move(other.names_)),
      created_(std::move(other.created_)),
      done_(other.done_) {
  other.done_ = true;
}

StagedFolder::~StagedFolder() { Discard(); }

bool StagedFolder::Commit(std::string& error) {
  for (const std::string& name : names_) {
    if (std::rename(Staged(name).c_str(), Final(name).c_str()) != 0) {
      error = "cannot put " + name + " in place: " + Reason(errno);
      return false;
    }
  }
  std::error_code ignored;
  fs::remove(staging_, ignored);
  created_.clear();  // they now hold the run's files
  done_ = true;
  return true;
}

void StagedFolder::Discard() noexcept {
  if (done_) return;
  done_ = true;
  std::error_code ignored;
  if (!staging_.empty()) fs::remove_all(staging_, ignored);
  // Innermost first; a folder that is not empty stays.
  for (auto p = created_.rbegin(); p != created_.rend(); ++p) ::rmdir(p->c_str());
}
