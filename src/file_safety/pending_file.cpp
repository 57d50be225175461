/*
 * Builds a file out of sight and puts it at its path in one step, so a reader of that path meets
 * the old content or the new file. Creation opens an unnamed file where the folder allows it, else
 * a named temporary one; the caller writes through the descriptor or PathToWrite, then calls
 * Commit, or Park first and Commit later. The descriptor and the temporary path together hold the
 * state: both set is a named file, a descriptor alone an unnamed one, a path alone a parked one,
 * neither a finished one. Drop ends each of these states and removes what was not committed.
 */
#include "file_safety/pending_file.hpp"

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

// The path through /proc that opens what descriptor `fd` opens.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder a path names a file in ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Links the unnamed file `fd` as `name`: through /proc where it is mounted,
// else by descriptor (which needs CAP_DAC_READ_SEARCH).
int LinkUnnamed(int fd, const std::string& name) {
  const std::string proc = ProcPath(fd);
  // AT_SYMLINK_FOLLOW makes the link point to the open file, not to the symbolic link in /proc.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // A taken name would fail by descriptor too; errno stays EEXIST, which the callers test.
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

// Six base-36 digits of the seed, lowest first: a seed of 46 gives "kbaaaa". The serial varies the
// seed between calls within one second, but a name may still be taken, so the caller has to retry
// on EEXIST.
std::string TempName(const std::string& folder) {
  static std::atomic<unsigned> serial{0};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 1000003u +
                            static_cast<unsigned long long>(std::time(nullptr)) * 7919u +
                            static_cast<unsigned long long>(serial.fetch_add(1)) * 104729u;
  std::string name = folder + "/.Vardel.";
  for (int i = 0; i < 6; ++i, seed /= 36) name.push_back(kLetters[seed % 36]);
  return name;
}

}  // namespace

// ------------------------------------------------------ complete files

std::string SystemReason(int error_number) { return std::generic_category().message(error_number); }

std::string WriteReason(const vardel::Error& fault) {
  return fault.action.empty() ? fault.detail : fault.action + ": " + fault.detail;
}

vardel::Error SystemFault(std::string action, int error_number) {
  vardel::Error fault = Fault(std::move(action), SystemReason(error_number));
  fault.error_number = error_number;
  return fault;
}

vardel::Error Fault(std::string action, std::string cause) {
  vardel::Error fault = vardel::MakeError(vardel::ErrorKind::cannot_write);
  fault.action = std::move(action);
  fault.detail = std::move(cause);
  return fault;
}

mode_t ReplacementMode(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives a new
  // file 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

vardel::Result<PendingFile> PendingFile::Create(const std::string& path, mode_t mode) {
  return CreateIn(FolderOf(path), path, mode, Naming::unnamed_where_possible);
}

vardel::Result<PendingFile> PendingFile::CreateIn(const std::string& folder,
                                                  const std::string& path, mode_t mode,
                                                  Naming naming) {
  PendingFile file;
  file.path_ = path;
  if (naming == Naming::unnamed_where_possible) {
    file.fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (file.fd_ < 0) {
    // No unnamed files here (or no folder: a named file tells which), so a
    // named one, taken back on the signals.
    std::string pattern = folder + "/.Vardel.XXXXXX";
    // Held across both the creation and the registration, so that a signal does not fall between
    // them and leave the file behind.
    const SignalsHeld held;
    file.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file.fd_ >= 0) {
      file.temp_path_ = pattern;
      if (naming == Naming::unnamed_where_possible) {
        file.removal_ = RemovalOnSignal(pattern, RemovalOnSignal::Kind::file);
      }
    }
  }
  if (file.fd_ < 0) return SystemFault("cannot create a file in its folder", errno);
  // Both ways of opening create the file with 0600, and fchmod, unlike open, is not narrowed by
  // the umask. On failure the destructor of `file` removes it.
  if (::fchmod(file.fd_, mode) != 0) {
    return SystemFault("cannot create a file in its folder", errno);
  }
  return file;
}

// An unnamed file is reached through this process's own descriptor, so the path holds only until
// Commit or Park closes it.
std::string PendingFile::PathToWrite() const {
  return temp_path_.empty() ? ProcPath(fd_) : temp_path_;
}

// Tries it out: opens an unnamed file and opens it again for writing through /proc, as a user of
// PathToWrite would. The trial file was never linked, so closing it removes it.
bool TakesReopenableUnnamedFiles(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const int again = ::open(ProcPath(fd).c_str(), O_WRONLY | O_CLOEXEC);
  ::close(fd);
  if (again < 0) return false;
  ::close(again);
  return true;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      removal_(std::move(other.removal_)),
      fd_(other.fd_) {
  // The source must give up both descriptor and name, or its destructor would close and unlink the
  // file now owned here.
  other.fd_ = -1;
  other.temp_path_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Drop();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    removal_ = std::move(other.removal_);
    fd_ = other.fd_;
    other.fd_ = -1;
    other.temp_path_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { Drop(); }

// Unlinks before the signal removal is released, so the name stays covered until it is gone. A
// caller that wants the file kept must clear temp_path_ first.
void PendingFile::Drop() noexcept {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  removal_.Release();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vardel::Result<bool> PendingFile::LinkUnderTemporaryName(const std::string& folder,
                                                         bool remove_on_signal,
                                                         const char* action) {
  for (int attempt = 0;; ++attempt) {
    std::string name = TempName(folder);
    // Registered before the link exists, so the name is covered from its first moment.
    if (remove_on_signal) removal_ = RemovalOnSignal(name, RemovalOnSignal::Kind::file);
    if (LinkUnnamed(fd_, name) == 0) {
      temp_path_ = std::move(name);
      return true;
    }
    // Only a taken name is worth another try, up to 101 in all.
    if (errno != EEXIST || attempt == 100) {
      vardel::Error fault = SystemFault(action, errno);
      Drop();
      return fault;
    }
  }
}

vardel::Result<bool> PendingFile::Park(const std::string& folder) {
  if (fd_ < 0) {
    return Fault("cannot keep the file", parked() ? "it was already kept" : "it is not open");
  }
  // A file that already has a temporary name keeps it, and `folder` goes unused.
  if (temp_path_.empty()) {
    if (vardel::Result<bool> linked = LinkUnderTemporaryName(folder, false, "cannot keep the file");
        !linked) {
      return linked;
    }
  }
  ::close(fd_);
  fd_ = -1;
  return true;
}

vardel::Result<bool> PendingFile::Commit() {
  // The errno read before Drop, whose calls may change it.
  const auto failed = [this] {
    vardel::Error fault = SystemFault("cannot put the file in place", errno);
    Drop();
    return fault;
  };
  if (parked()) {
    if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) return failed();
    temp_path_.clear();
    Drop();
    return true;
  }
  if (fd_ < 0) return Fault("cannot put the file in place", "it was already put there");
  if (temp_path_.empty()) {
    // A free name takes the link itself, so that no moment has the file
    // under a temporary name.
    if (LinkUnnamed(fd_, path_) == 0) {
      // temp_path_ is empty here, so Drop closes the descriptor and leaves the new link alone.
      Drop();
      return true;
    }
    if (errno != EEXIST) return failed();
    // A link cannot replace what is there: the file gets a temporary name,
    // which is renamed over the path.
    if (vardel::Result<bool> linked =
            LinkUnderTemporaryName(FolderOf(path_), true, "cannot put the file in place");
        !linked) {
      return linked;
    }
  }
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) return failed();
  // The temporary name no longer exists after the rename; cleared, it is not unlinked by Drop.
  temp_path_.clear();
  Drop();
  return true;
}

}  // namespace vardel::detail
