#include "output_folder/output_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "file_safety/pending_file.hpp"
#include "file_safety/removal_on_signal.hpp"

namespace vardel::detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingPrefix = ".vardel-staging.";
constexpr const char* kNewStagingPrefix = ".vardel-staging-new.";

// A descriptor of `folder` holding its lock (exclusive), or -1; with `wait`
// false, -1 also when another process holds it.
int LockedFolder(const std::string& folder, bool wait = true) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the staging folders in `base` and in every folder above `target`
// on the same file system that no live run holds: a run locks its own for
// as long as it lives, so an unlocked one was left by a run that SIGKILL
// ended.
void RemoveStaleStaging(const fs::path& target, const fs::path& base) {
  struct stat base_info {};
  if (::stat(base.c_str(), &base_info) != 0) return;
  std::vector<fs::path> folders{base};
  for (fs::path p = target; p.has_parent_path() && p != p.root_path();) {
    p = p.parent_path();
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) continue;
    if (info.st_dev != base_info.st_dev) break;
    if (p != base) folders.push_back(p);
  }
  std::error_code ignored;
  for (const fs::path& folder : folders) {
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      if (entry.path().filename().string().rfind(kStagingPrefix, 0) != 0 ||
          !entry.is_directory(ignored) || entry.is_symlink(ignored)) {
        continue;
      }
      const int lock = LockedFolder(entry.path().string(), false);
      if (lock < 0) continue;  // a live run's
      fs::remove_all(entry.path(), ignored);
      ::close(lock);
    }
  }
}

}  // namespace

vardel::Result<StagedFolder> StagedFolder::Create(const fs::path& target,
                                                  const std::vector<std::string>& names,
                                                  Holding holding) {
  StagedFolder folder;
  folder.target_ = target;
  folder.names_ = names;
  if (target.empty()) return Fault("", "the output folder's path is empty");

  // ".." and symbolic links are resolved on the file system, as the kernel
  // resolves them, not on the text ("link/../out" is beside the link's
  // target); only the part that does not exist yet is taken as written.
  std::error_code resolve_error;
  fs::path p = fs::weakly_canonical(fs::absolute(target), resolve_error);
  if (resolve_error) return SystemFault("cannot create the folder", resolve_error.value());
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "out/"
  folder.resolved_ = p;

  // The nearest folder that exists; the ones below it are made only when
  // the files are put in place, so that nothing made can outlive the run.
  for (;; p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      // Only the target itself can be found as something else: a file
      // above it fails the look-up of the folder below with ENOTDIR.
      if (!S_ISDIR(info.st_mode)) return Fault("", "is not a folder");
      break;
    }
    if (errno != ENOENT || p == p.root_path()) {
      return SystemFault("cannot create the folder", errno);
    }
    folder.missing_.insert(folder.missing_.begin(), p);
  }
  const fs::path base = p;
  const std::string cannot =
      folder.missing_.empty() ? "cannot write in the folder" : "cannot create the folder";
  if (::access(base.c_str(), W_OK | X_OK) != 0) return SystemFault(cannot, errno);

  if (folder.missing_.empty()) {
    // One run at a time writes into a folder: a second one is refused
    // rather than left to wait for a run that may take hours.
    if (vardel::Result<bool> locked = folder.Lock(false); !locked) return locked.error();
    for (const std::string& name : names) {
      struct stat info {};
      if (::lstat((folder.resolved_ / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return Fault("cannot replace " + name, "it is a folder");
      }
    }
  }

  folder.base_ = base;
  folder.made_in_ = base.string();
  folder.naming_ = PendingFile::Naming::unnamed_where_possible;
  if (holding == Holding::hidden_folder || !TakesReopenableUnnamedFiles(folder.made_in_)) {
    if (vardel::Result<bool> made = folder.MakeStaging(base, cannot); !made) return made.error();
    folder.naming_ = PendingFile::Naming::named_in_registered_folder;
    folder.made_in_ = folder.staging_.string();
  }
  // The folder takes the files: one made and dropped now tells, before any
  // work; the others are made as they are asked for.
  if (vardel::Result<PendingFile> probe = PendingFile::CreateIn(
          folder.made_in_, (folder.resolved_ / ".vardel-probe").string(), 0600, folder.naming_);
      !probe) {
    vardel::Error error = probe.error();
    // Out of descriptors is the process's limit, not the folder's fault.
    const bool descriptors = error.error_number == EMFILE || error.error_number == ENFILE;
    error.action = descriptors ? "cannot open the run's files" : cannot;
    return error;
  }
  folder.files_.resize(names.size());
  folder.open_faults_.resize(names.size());
  folder.left_.resize(names.size(), 0);
  return folder;
}

vardel::Result<bool> StagedFolder::MakeStaging(const fs::path& base, const std::string& cannot) {
  // What runs ended by SIGKILL (which no handler sees) left here, or in a
  // folder above where an earlier run staged while this one was missing.
  RemoveStaleStaging(resolved_, base);
  // Made under a name the clean-up passes over and locked before it takes
  // its own: no other run can see it unlocked.
  std::string pattern = (base / (std::string(kNewStagingPrefix) + "XXXXXX")).string();
  const SignalsHeld held;
  if (::mkdtemp(pattern.data()) == nullptr) return SystemFault(cannot, errno);
  staging_lock_fd_ = LockedFolder(pattern);
  std::string name = (base / kStagingPrefix).string() + pattern.substr(pattern.size() - 6);
  if (staging_lock_fd_ < 0 || ::rename(pattern.c_str(), name.c_str()) != 0) {
    vardel::Error error = SystemFault(cannot, errno);
    ::rmdir(pattern.c_str());
    return error;
  }
  staging_ = name;
  removals_.emplace_back(name, RemovalOnSignal::Kind::folder_and_files);
  return true;
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : target_(std::move(other.target_)),
      resolved_(std::move(other.resolved_)),
      missing_(std::move(other.missing_)),
      created_(std::move(other.created_)),
      staging_(std::move(other.staging_)),
      made_in_(std::move(other.made_in_)),
      naming_(other.naming_),
      names_(std::move(other.names_)),
      base_(std::move(other.base_)),
      files_(std::move(other.files_)),
      open_faults_(std::move(other.open_faults_)),
      left_(std::move(other.left_)),
      mutex_(std::move(other.mutex_)),
      removals_(std::move(other.removals_)),
      lock_fd_(other.lock_fd_),
      staging_lock_fd_(other.staging_lock_fd_),
      done_(other.done_) {
  other.lock_fd_ = -1;
  other.staging_lock_fd_ = -1;
  other.done_ = true;
}

StagedFolder::~StagedFolder() { Discard(); }

vardel::Result<PendingFile> StagedFolder::Scratch() const {
  return PendingFile::CreateIn(made_in_, (resolved_ / ".vardel-scratch").string(), 0600, naming_);
}

std::optional<std::string> StagedFolder::Replaces(const std::string& path) const {
  struct stat input {};
  if (::stat(path.c_str(), &input) != 0) return std::nullopt;
  for (const std::string& name : names_) {
    struct stat there {};
    if (::stat((resolved_ / name).c_str(), &there) == 0 && there.st_dev == input.st_dev &&
        there.st_ino == input.st_ino) {
      return name;
    }
  }
  return std::nullopt;
}

std::size_t StagedFolder::IndexOf(const std::string& name) const {
  const auto at = std::find(names_.begin(), names_.end(), name);
  if (at == names_.end()) std::abort();  // only the names given to Create
  return static_cast<std::size_t>(at - names_.begin());
}

vardel::Result<const PendingFile*> StagedFolder::Open(const std::string& name) {
  const std::size_t i = IndexOf(name);
  const std::lock_guard lock(*mutex_);
  if (files_[i]) {
    if (files_[i]->parked()) return Fault("cannot write " + name, "it was already written");
    return &*files_[i];
  }
  const std::string final_path = (resolved_ / name).string();
  vardel::Result<PendingFile> made =
      PendingFile::CreateIn(made_in_, final_path, ReplacementMode(final_path), naming_);
  if (!made) {
    vardel::Error error = made.error();
    const bool descriptors = error.error_number == EMFILE || error.error_number == ENFILE;
    error.action = descriptors ? "cannot open the run's files" : "cannot create " + name;
    open_faults_[i] = error;
    return error;
  }
  files_[i].emplace(std::move(made).value());
  return &*files_[i];
}

const PendingFile& StagedFolder::File(const std::string& name) {
  if (vardel::Result<const PendingFile*> file = Open(name)) return **file;
  // No descriptor: every write through it fails, and Commit says why.
  static const PendingFile kNone = PendingFile::None();
  return kNone;
}

void StagedFolder::Leave(const std::string& name) {
  const std::size_t i = IndexOf(name);
  const std::lock_guard lock(*mutex_);
  files_[i].reset();
  open_faults_[i] = vardel::Error{};
  left_[i] = 1;
}

vardel::Result<bool> StagedFolder::Finished(const std::string& name) {
  const std::size_t i = IndexOf(name);
  const std::lock_guard lock(*mutex_);
  if (!files_[i]) return Fault("cannot keep " + name, "it was never opened");
  // Unnamed files wait in the hidden folder, made when the first is done.
  if (naming_ == PendingFile::Naming::unnamed_where_possible && staging_.empty()) {
    if (vardel::Result<bool> made = MakeStaging(base_, "cannot keep " + name); !made) return made;
  }
  if (vardel::Result<bool> parked = files_[i]->Park(staging_.string()); !parked) {
    vardel::Error error = parked.error();
    error.action = "cannot keep " + name;
    files_[i].reset();
    return error;
  }
  return true;
}

vardel::Result<bool> StagedFolder::Lock(bool wait) {
  lock_fd_ = ::open(resolved_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) return SystemFault("cannot open the folder", errno);
  if (::flock(lock_fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    vardel::Error error = errno == EWOULDBLOCK
                              ? Fault("", "another run is writing into this folder")
                              : SystemFault("cannot lock the folder", errno);
    Unlock();
    return error;
  }
  return true;
}

vardel::Result<bool> StagedFolder::Commit() {
  if (done_) return Fault("", "the files were already put in place");
  for (const fs::path& p : missing_) {
    const SignalsHeld held;
    if (::mkdir(p.c_str(), 0777) != 0) {
      // Another run made it meanwhile: the lock below keeps the two apart.
      struct stat info {};
      if (errno == EEXIST && ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      // The destructor takes back what was made.
      return SystemFault("cannot create the folder", errno);
    }
    created_.push_back(p);
    removals_.emplace_back(p.string(), RemovalOnSignal::Kind::folder);
  }
  // A folder made just now is taken for as long as it takes to put the
  // files there: a run that also made it waits that long.
  if (lock_fd_ < 0) {
    if (vardel::Result<bool> locked = Lock(true); !locked) return locked;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (left_[i] != 0) continue;
    if (!open_faults_[i].detail.empty()) return open_faults_[i];
    // A name no one wrote is put in place empty.
    if (!files_[i]) {
      if (vardel::Result<const PendingFile*> opened = Open(names_[i]); !opened) {
        return opened.error();
      }
    }
    if (vardel::Result<bool> committed = files_[i]->Commit(); !committed) {
      vardel::Error error = committed.error();
      error.action = "cannot put " + names_[i] + " in place";
      return error;
    }
  }
  std::error_code ignored;
  if (!staging_.empty()) fs::remove(staging_, ignored);
  ReleaseStaging();
  files_.clear();
  created_.clear();  // they now hold the run's files
  removals_.clear();
  Unlock();
  done_ = true;
  return true;
}

void StagedFolder::Discard() noexcept {
  if (done_) return;
  done_ = true;
  files_.clear();  // unnamed files vanish, named ones are removed
  // The lock's descriptor first: out of descriptors, the removal needs it.
  ReleaseStaging();
  std::error_code ignored;
  if (!staging_.empty()) fs::remove_all(staging_, ignored);
  // Innermost first; a folder that is not empty stays.
  for (auto p = created_.rbegin(); p != created_.rend(); ++p) ::rmdir(p->c_str());
  removals_.clear();
  Unlock();
}

void StagedFolder::ReleaseStaging() noexcept {
  if (staging_lock_fd_ >= 0) ::close(staging_lock_fd_);
  staging_lock_fd_ = -1;
}

void StagedFolder::Unlock() noexcept {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

vardel::Result<bool> WriteTextFile(const PendingFile& file, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(file.fd(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return SystemFault("cannot write", wrote < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace vardel::detail
