#include "inspect/output_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "driver/safeguards.hpp"

namespace fs = std::filesystem;

namespace {

std::string Reason(int error_number) { return std::generic_category().message(error_number); }

constexpr const char* kStagingPrefix = ".vardel-inspect.";

}  // namespace

std::optional<StagedFolder> StagedFolder::Create(const fs::path& target,
                                                 const std::vector<std::string>& names,
                                                 std::string& error) {
  StagedFolder folder;
  folder.target_ = target;
  folder.names_ = names;

  // ".." and symbolic links are resolved on the file system, as the kernel
  // resolves them, not on the text ("link/../out" is beside the link's
  // target); only the part that does not exist yet is taken as written.
  std::error_code resolve_error;
  fs::path p = fs::weakly_canonical(fs::absolute(target), resolve_error);
  if (resolve_error) {
    error = "cannot create the folder: " + resolve_error.message();
    return std::nullopt;
  }
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "out/"
  folder.resolved_ = p;

  // The missing folders, outermost first, made one at a time so that each
  // one made here can be taken back.
  std::vector<fs::path> missing;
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
    const SignalsHeld held;
    if (::mkdir(p.c_str(), 0777) != 0) {
      // Another run made it meanwhile: it is theirs, and the lock decides.
      struct stat info {};
      if (errno == EEXIST && ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      error = "cannot create the folder: " + Reason(errno);
      return std::nullopt;  // the destructor takes back what was made
    }
    folder.created_.push_back(p);
    folder.removals_.emplace_back(p.string(), RemovalOnSignal::Kind::folder);
  }

  // One run at a time writes into a folder: a second one is refused rather
  // than left to wait for a run that may take hours.
  folder.lock_fd_ = ::open(folder.resolved_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.lock_fd_ < 0) {
    error = "cannot create the folder: " + Reason(errno);
    return std::nullopt;
  }
  if (::flock(folder.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another vardel-inspect run is writing into this folder"
                                 : "cannot lock the folder: " + Reason(errno);
    return std::nullopt;
  }

  // With the lock held no other run is writing here, so a hidden folder
  // is what a run ended by SIGKILL (which no handler sees) left behind.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder.resolved_, ignored)) {
    const std::string entry_name = entry.path().filename().string();
    if (entry_name.rfind(kStagingPrefix, 0) == 0 && entry.is_directory(ignored) &&
        !entry.is_symlink(ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }

  for (const std::string& name : names) {
    struct stat info {};
    if (::lstat((folder.resolved_ / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      error = "cannot replace " + name + ": it is a folder";
      return std::nullopt;
    }
  }

  std::string pattern = (folder.resolved_ / (std::string(kStagingPrefix) + "XXXXXX")).string();
  const SignalsHeld held;
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot write in the folder: " + Reason(errno);
    return std::nullopt;
  }
  folder.staging_ = pattern;
  folder.removals_.emplace_back(pattern, RemovalOnSignal::Kind::folder_and_files);
  return folder;
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : target_(std::move(other.target_)),
      resolved_(std::move(other.resolved_)),
      staging_(std::move(other.staging_)),
      names_(std::move(other.names_)),
      created_(std::move(other.created_)),
      removals_(std::move(other.removals_)),
      lock_fd_(other.lock_fd_),
      done_(other.done_) {
  other.lock_fd_ = -1;
  other.done_ = true;
}

StagedFolder::~StagedFolder() { Discard(); }

bool StagedFolder::Commit(std::string& error) {
  for (const std::string& name : names_) {
    if (std::rename(Staged(name).c_str(), (resolved_ / name).c_str()) != 0) {
      error = "cannot put " + name + " in place: " + Reason(errno);
      return false;
    }
  }
  std::error_code ignored;
  fs::remove(staging_, ignored);
  created_.clear();  // they now hold the run's files
  removals_.clear();
  Unlock();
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
  removals_.clear();
  Unlock();
}

void StagedFolder::Unlock() noexcept {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}
