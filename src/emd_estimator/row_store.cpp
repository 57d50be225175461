/*
 * Holds rows of doubles in a scratch file on disk and gives them back through a read-only mapping.
 * An object goes through Open, Write and Map in that order; Map gives up the descriptor, so every
 * row has to be written before it. Descriptor and mapping belong to one object at a time, and
 * Close releases whichever of them it holds. Open reports failure as an error with folder and
 * errno, while Write and Map return the bare errno. The free functions pick the folder and measure
 * its free space.
 */
#include "emd_estimator/row_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace vardel::detail {

// The source is left with fd -1 and a null mapping, so its destructor releases nothing.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ScratchFile::~ScratchFile() { Close(); }

// Resetting the fields makes a second call harmless, which Open and the destructor rely on.
void ScratchFile::Close() noexcept {
  if (map_ != nullptr) (void)::munmap(map_, mapped_);
  if (fd_ >= 0) (void)::close(fd_);
  map_ = nullptr;
  mapped_ = 0;
  fd_ = -1;
}

vardel::Error ScratchError(const std::string& folder, int error_number) {
  vardel::Error error = vardel::MakeError(vardel::ErrorKind::out_of_memory);
  error.folder = folder;
  error.error_number = error_number;
  return error;
}

vardel::Result<bool> ScratchFile::Open(const std::string& folder) {
  Close();
  // An unnamed file: nothing to remove, whatever ends the process.
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  const int unnamed_error = errno;
  // These three errnos lead to the named file; others, such as ENOENT for a missing folder, are
  // final.
  if (unnamed_error != EOPNOTSUPP && unnamed_error != EISDIR && unnamed_error != EINVAL) {
    return ScratchError(folder, unnamed_error);
  }
  // A file system without O_TMPFILE: a named file, unlinked before any
  // row is written (a kill between the two calls is all that could leave it).
  std::string name = folder + "/.vardel-scratch-XXXXXX";
  // mkostemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) return ScratchError(folder, errno);
  if (::unlink(path.data()) != 0) {
    // Saved first, because the calls inside Close may change errno.
    const int error = errno;
    Close();
    return ScratchError(folder, error);
  }
  return true;
}

int ScratchFile::Write(std::size_t offset, std::span<const double> values) {
  const auto* bytes = reinterpret_cast<const char*>(values.data());
  std::size_t left = values.size_bytes();
  while (left > 0) {
    const ssize_t wrote = ::pwrite(fd_, bytes, left, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return ENOSPC;
    // After 50 of 80 bytes, the next round writes the remaining 30 at offset + 50.
    bytes += wrote;
    offset += static_cast<std::size_t>(wrote);
    left -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

int ScratchFile::Map(std::size_t bytes) {
  // mmap rejects a length of zero, so an empty table skips it and still succeeds, with data()
  // null.
  if (bytes > 0) {
    void* const map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return errno;
    map_ = map;
    mapped_ = bytes;
    // The walk reads each row from its start to its end.
    (void)::madvise(map_, mapped_, MADV_SEQUENTIAL);
  }
  (void)::close(fd_);
  fd_ = -1;
  return 0;
}

std::string ScratchFolder(const std::string& preferred) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once per decomposition, never set
  if (const char* chosen = std::getenv("VARDEL_SCRATCH"); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  if (!preferred.empty()) return preferred;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
  if (const char* temporary = std::getenv("TMPDIR"); temporary != nullptr && *temporary != '\0') {
    return temporary;
  }
  return "/tmp";
}

std::string ScratchFolderOf(const std::string& path) {
  std::filesystem::path file(path);
  // "out/" becomes "out", whose parent is empty, so the result is ".".
  if (!file.has_filename()) file = file.parent_path();  // "out/" names the folder out
  const std::string folder = file.parent_path().string();
  return folder.empty() ? "." : folder;
}

vardel::Result<double> ScratchRoom(const std::string& folder) {
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return ScratchError(folder, errno);
  return static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize);
}

}  // namespace vardel::detail
