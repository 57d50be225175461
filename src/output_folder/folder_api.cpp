// vardel::OutputFolder over the staged folder and the sound files of the
// internal parts: their faults become cannot_write errors, each naming the
// folder or the file as the caller gave it.
#include <algorithm>
#include <optional>
#include <utility>

#include "file_safety/pending_file.hpp"
#include "output_folder/output_folder.hpp"
#include "signal_io/encoding_range.hpp"
#include "signal_io/signal_files.hpp"
#include "vardel/output_folder.hpp"

namespace vardel {

namespace {

// Builds a new error rather than passing the internal one on: number, action and detail are
// carried over, while the kind and the path are set afresh.
Error FolderFault(const std::string& path, const Error& fault) {
  Error error = MakeError(ErrorKind::cannot_write, path);
  error.error_number = fault.error_number;
  error.action = fault.action;
  error.detail = fault.detail;
  return error;
}

// A sound writer's fault with its cause said: one that gave none (the
// sound library wrote fewer frames without a reason) is "cannot write the
// file".
Error WithCause(Error fault) {
  if (detail::WriteReason(fault).empty()) return detail::Fault("", "cannot write the file");
  return fault;
}

}  // namespace

// Works in place; the result is the count that the chunked writers below add up.
int64_t Saturate(std::span<double> samples, int32_t format) {
  return detail::SaturateForEncoding(format, samples);
}

struct OutputFolder::Staged {
  detail::StagedFolder folder;
};

// `folder` points into the OutputFolder's heap-held Staged, so it survives a move of the
// OutputFolder but not its destruction: the sound must be written before that.
struct FolderSound::Open {
  detail::StagedFolder* folder = nullptr;
  std::string name;
  std::string final_path;
  int32_t format = 0;
  std::optional<detail::OutputSoundFile> file;
};

FolderSound::FolderSound(std::unique_ptr<Open> open) : open_(std::move(open)) {}
// The moves and the destructor stand after Open's definition because a unique_ptr needs the
// complete type to delete it.
FolderSound::FolderSound(FolderSound&&) noexcept = default;
FolderSound& FolderSound::operator=(FolderSound&&) noexcept = default;
FolderSound::~FolderSound() = default;

Result<Saturation> FolderSound::Write(std::span<double> interleaved, int64_t tail_frame) {
  const Result<detail::SaturatedSamples> saturated =
      detail::WriteSignal(*open_->file, interleaved, tail_frame);
  if (!saturated) return FolderFault(open_->final_path, saturated.error());
  // Once written, the file waits closed: a folder of any size holds one open.
  if (Result<bool> finished = open_->folder->Finished(open_->name); !finished) {
    return FolderFault(open_->final_path, finished.error());
  }
  return Saturation{saturated->total, saturated->in_tail};
}

Result<int64_t> FolderSound::WriteInChunks(int64_t frames, const FrameSource& fill) {
  int64_t saturated = 0;
  // Saturated here to be counted; the writer's own saturation then finds
  // nothing left to replace.
  const detail::FrameSource counted = [&](int64_t first, std::span<double> chunk) {
    // Filling comes first, since the count is taken from the samples the caller has just put
    // there. Chunks with 2 and 3 replaced samples give 5.
    fill(first, chunk);
    saturated += detail::SaturateForEncoding(open_->format, chunk);
  };
  if (Result<bool> written = detail::WriteSignalInChunks(*open_->file, frames, counted); !written) {
    return FolderFault(open_->final_path, WithCause(written.error()));
  }
  if (Result<bool> finished = open_->folder->Finished(open_->name); !finished) {
    return FolderFault(open_->final_path, finished.error());
  }
  return saturated;
}

OutputFolder::OutputFolder(std::unique_ptr<Staged> staged) : staged_(std::move(staged)) {}
OutputFolder::OutputFolder(OutputFolder&&) noexcept = default;
OutputFolder& OutputFolder::operator=(OutputFolder&&) noexcept = default;
// Destroying Staged runs the staged folder's Discard, so a folder that was never committed drops
// its files here.
OutputFolder::~OutputFolder() = default;

// The names given here are the only ones later calls may use: the staged folder aborts on an
// unknown one.
Result<OutputFolder> OutputFolder::Create(const std::string& folder,
                                          const std::vector<std::string>& names, Holding holding) {
  Result<detail::StagedFolder> staged = detail::StagedFolder::Create(
      folder, names,
      holding == Holding::hidden_folder ? detail::StagedFolder::Holding::hidden_folder
                                        : detail::StagedFolder::Holding::automatic);
  if (!staged) return FolderFault(folder, staged.error());
  return OutputFolder(std::make_unique<Staged>(Staged{std::move(staged).value()}));
}

Result<FolderSound> OutputFolder::OpenSound(const std::string& name, const StreamInfo& info) {
  // Refuses a name whose file was already finished, as well as one whose file cannot be made.
  const Result<const detail::PendingFile*> pending = staged_->folder.Open(name);
  if (!pending) return FolderFault(Final(name), pending.error());
  Result<detail::OutputSoundFile> file = detail::OutputSoundFile::Into(**pending, name, info);
  if (!file) return FolderFault(Final(name), file.error());
  return FolderSound(std::make_unique<FolderSound::Open>(FolderSound::Open{
      &staged_->folder, name, Final(name), info.format, std::move(file).value()}));
}

Result<int64_t> OutputFolder::WriteSound(const std::string& name, const StreamInfo& info,
                                         std::span<const double> interleaved) {
  // A channel count below 1 is taken as 1, which keeps the division defined. Seven values in two
  // channels make 3 frames.
  const auto width = static_cast<std::size_t>(std::max(info.channels, 1));
  const auto frames = static_cast<int64_t>(interleaved.size() / width);
  int64_t saturated = 0;
  const detail::FrameSource source = [&](int64_t first, std::span<double> chunk) {
    // The input is const, so saturation acts on this copy in the chunk. `first` counts frames:
    // with two channels, frame 1000 starts at value 2000.
    std::copy_n(interleaved.begin() +
                    static_cast<std::ptrdiff_t>(first) * static_cast<std::ptrdiff_t>(width),
                chunk.size(), chunk.begin());
    saturated += detail::SaturateForEncoding(info.format, chunk);
  };
  // A file that cannot be made gives one without a descriptor, whose
  // opening as a sound file then fails.
  const auto refused = [&](Error fault) {
    // Overwrites the action, so that a failure in opening, writing or finishing reads the same;
    // the number and detail still tell them apart.
    fault.action = "cannot write " + name;
    return FolderFault(Final(name), fault);
  };
  Result<detail::OutputSoundFile> file =
      detail::OutputSoundFile::Into(staged_->folder.File(name), name, info);
  if (!file) return refused(file.error());
  if (Result<bool> written = detail::WriteSignalInChunks(*file, frames, source); !written) {
    return refused(WithCause(written.error()));
  }
  if (Result<bool> finished = staged_->folder.Finished(name); !finished) {
    return refused(finished.error());
  }
  return saturated;
}

Result<bool> OutputFolder::WriteText(const std::string& name, std::string_view text) {
  // An empty text makes no write call, so a file that could not be made is then noticed only by
  // Finished.
  if (Result<bool> written = detail::WriteTextFile(staged_->folder.File(name), text); !written) {
    return FolderFault(Final(name), written.error());
  }
  if (Result<bool> finished = staged_->folder.Finished(name); !finished) {
    return FolderFault(Final(name), finished.error());
  }
  return true;
}

// Serves writers that want a path instead of a descriptor. The file is opened here, and
// Finished(name) parks it once the writing is done.
Result<std::string> OutputFolder::PathToWrite(const std::string& name) {
  const Result<const detail::PendingFile*> file = staged_->folder.Open(name);
  if (!file) return FolderFault(Final(name), file.error());
  return (*file)->PathToWrite();
}

// Parks an opened file; a name that was never opened is a fault. Afterwards the name cannot be
// opened again.
Result<bool> OutputFolder::Finished(const std::string& name) {
  if (Result<bool> finished = staged_->folder.Finished(name); !finished) {
    return FolderFault(Final(name), finished.error());
  }
  return true;
}

// Drops the name's file and any fault from opening it, so Commit passes over the name and leaves
// what the target folder has under it.
void OutputFolder::Leave(const std::string& name) { staged_->folder.Leave(name); }

// Compares device and inode, not text, so a link or another spelling of the path is recognised
// too. Gives the matching output name, or nothing when `path` does not exist.
std::optional<std::string> OutputFolder::Replaces(const std::string& path) const {
  return staged_->folder.Replaces(path);
}

std::string OutputFolder::Final(const std::string& name) const {
  return staged_->folder.Final(name).string();
}

// Places the files in the order of Create's names, with an empty file for a name no one opened or
// left. The first failure ends the loop, and a second call after success is a fault.
Result<bool> OutputFolder::Commit() {
  if (Result<bool> committed = staged_->folder.Commit(); !committed) {
    return FolderFault(staged_->folder.Target(), committed.error());
  }
  return true;
}

void OutputFolder::Discard() noexcept {
  // A moved-from object has no Staged, hence the check. After a successful Commit this does
  // nothing, so the placed files stay.
  if (staged_) staged_->folder.Discard();
}

}  // namespace vardel
