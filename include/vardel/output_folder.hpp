// An output folder whose files appear together, once every one of them is
// whole: what vardel-inspect and vardel-sweep write a run into, for any
// program of many files. Sound files go in whole or a chunk at a time, with
// the samples an integer encoding would wrap saturated and counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vardel/error.hpp"
#include "vardel/stream_info.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

// Replaces each of `samples` that `format`'s integer encoding would wrap
// around (1.2 lands near -0.8 in 16 bits) by the sample that writes the
// encoding's extreme code (1.0, or -2^(b-1) / (2^(b-1) - 1)), as every
// written sound file has it; every other sample, every NaN and every sample
// of a float, double or unknown encoding stays. `format` is a StreamInfo's.
// Returns how many it replaced.
int64_t Saturate(std::span<double> samples, int32_t format);

// Fills `chunk` with the interleaved values of the frames from `first` on
// (chunk.size() / channels of them).
using FrameSource = std::function<void(int64_t first, std::span<double> chunk)>;

class OutputFolder;

// A sound file of an OutputFolder, opened before the work so that a format
// or a folder that cannot be written is known first. Written once, whole or
// in chunks, it is then complete and waits closed for the folder's Commit.
// Its errors are cannot_write, about the file as the folder names it. It
// lives no longer than its folder.
class FolderSound {
 public:
  FolderSound(FolderSound&&) noexcept;
  FolderSound& operator=(FolderSound&&) noexcept;
  ~FolderSound();

  // Every frame in one call, as OutputFile::Write: for a lossy encoder,
  // whose bytes depend on how the samples are handed over.
  Result<Saturation> Write(std::span<double> interleaved, int64_t tail_frame = INT64_MAX);
  // `frames` frames made a chunk at a time by `fill`, so that no interleaved
  // copy of the whole signal is needed: for PCM and float encodings, whose
  // bytes do not depend on the chunks. Returns the samples saturated.
  Result<int64_t> WriteInChunks(int64_t frames, const FrameSource& fill);

  struct Open;

 private:
  friend class OutputFolder;
  explicit FolderSound(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
};

// Every file of a run is held unnamed (or, where the file system has no
// unnamed files, in a hidden folder beside it) until Commit puts them all in
// place together; a missing folder is made only then. A run that fails, or
// that a signal ends, even SIGKILL, leaves the folder as it found it (or not
// there at all). The folder is locked while a run writes into it. A file
// written whole waits closed, so that a run of thousands of files holds
// open only those it is writing. Every error is cannot_write: path is the
// folder as given or the file in it (Final), action what could not be done
// ("cannot create the folder"; empty when the cause says it all), detail
// the cause, and error_number the errno when a system call gave it.
class OutputFolder {
 public:
  // How the files wait: unnamed where the file system and /proc allow,
  // else in a hidden folder; or in a hidden folder in any case.
  enum class Holding { automatic, hidden_folder };

  // The folder `folder` (resolved on the file system, ".." and links as
  // the kernel resolves them) for the files `names`, which are the only
  // names the other calls take. Refuses a target that is not a folder or
  // cannot be made or written, one another run holds, and a name taken
  // there by a folder. Nothing is made at the target before Commit.
  static Result<OutputFolder> Create(const std::string& folder,
                                     const std::vector<std::string>& names,
                                     Holding holding = Holding::automatic);
  OutputFolder(OutputFolder&&) noexcept;
  OutputFolder& operator=(OutputFolder&&) noexcept;
  // Discard.
  ~OutputFolder();

  // The sound file `name` under `info`, to be written once.
  Result<FolderSound> OpenSound(const std::string& name, const StreamInfo& info);
  // OpenSound and WriteInChunks of the frames of `interleaved` (info's
  // channels a frame) in one: any failure is "cannot write NAME: " and why.
  Result<int64_t> WriteSound(const std::string& name, const StreamInfo& info,
                             std::span<const double> interleaved);
  // `text` as the whole file `name`, then Finished.
  Result<bool> WriteText(const std::string& name, std::string_view text);
  // A path that opens the file `name`, for a library that writes by name
  // (/proc/self/fd/N for an unnamed file); Finished when it is whole.
  Result<std::string> PathToWrite(const std::string& name);
  // `name` is whole: it is closed and waits for Commit.
  Result<bool> Finished(const std::string& name);
  // `name` is not put in place: what was written of it is dropped, and
  // whatever is at its path stays.
  void Leave(const std::string& name);

  // The first of the names whose file the run would replace is the file at
  // `path` (the same device and inode, links followed): an input there would
  // be lost. Nothing when none is.
  std::optional<std::string> Replaces(const std::string& path) const;
  // Where `name` ends up, as Create was given the folder.
  std::string Final(const std::string& name) const;

  // Makes the folders still missing and puts every file in place (a name
  // never written as an empty file), replacing what was there.
  Result<bool> Commit();
  // Drops every file not yet in place and removes the folders Commit made
  // when they stayed empty.
  void Discard() noexcept;

  struct Staged;

 private:
  explicit OutputFolder(std::unique_ptr<Staged> staged);
  std::unique_ptr<Staged> staged_;
};

}  // namespace vardel
