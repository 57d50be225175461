// Where a decomposition's finished rows live when the table would not fit
// in memory: a scratch file that no folder ever names, written a row at a
// time and then mapped read-only for the walk and the rebuild.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "vardel/error.hpp"

namespace vardel::detail {

// An unnamed file in a folder: opened with O_TMPFILE where the filesystem
// has it, else made with mkstemp and unlinked at once, so that nothing is
// left by a crash or a signal. Closed and unmapped by the destructor.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Opens one in `folder`; fails as ScratchError says.
  vardel::Result<bool> Open(const std::string& folder);
  bool is_open() const { return fd_ >= 0 || map_ != nullptr; }

  // Writes `values` at byte `offset`, retrying short writes: 0, or the
  // errno (ENOSPC when the file system took fewer bytes and said nothing).
  int Write(std::size_t offset, std::span<const double> values);
  // Maps the first `bytes` read-only, hinting a sequential read, and closes
  // the file, which lives on in the mapping: 0, or the errno.
  int Map(std::size_t bytes);
  // The mapping (null until Map, or when it mapped no byte).
  const double* data() const { return static_cast<const double*>(map_); }

 private:
  void Close() noexcept;
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
};

// The folder a scratch file goes to: VARDEL_SCRATCH when it is set and not
// empty, else `preferred` (the output's folder, where a program knows it),
// else the system's temporary folder (TMPDIR, or /tmp).
std::string ScratchFolder(const std::string& preferred);

// The folder of a file or folder at `path` ("." for a bare name): the
// scratch folder a program gives for its output.
std::string ScratchFolderOf(const std::string& path);

// Why no scratch file could be had in `folder`: out_of_memory (the table
// goes to a file for want of memory) with the folder and the errno; the
// caller adds the sizes.
vardel::Error ScratchError(const std::string& folder, int error_number);

// Bytes free to an unprivileged writer in the file system of `folder`
// (statvfs); fails as ScratchError says when they cannot be read.
vardel::Result<double> ScratchRoom(const std::string& folder);

}  // namespace vardel::detail
