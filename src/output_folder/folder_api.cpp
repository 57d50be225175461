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

Error FolderFault(const std::string& path, const Error& fault) {
  Error error = MakeError(ErrorKind::cannot_write, path);
  error.error_number = fault.error_number;
  error.detail = detail::WriteReason(fault);
  return error;
}

}  // namespace

int64_t Saturate(std::span<double> samples, int32_t format) {
  return detail::SaturateForEncoding(format, samples);
}

struct OutputFolder::Staged {
  detail::StagedFolder folder;
};

struct FolderSound::Open {
  detail::StagedFolder* folder = nullptr;
  std::string name;
  std::string final_path;
  int32_t format = 0;
  std::optional<detail::OutputSoundFile> file;
};

FolderSound::FolderSound(std::unique_ptr<Open> open) : open_(std::move(open)) {}
FolderSound::FolderSound(FolderSound&&) noexcept = default;
FolderSound& FolderSound::operator=(FolderSound&&) noexcept = default;
FolderSound::~FolderSound() = default;

Result<Saturation> FolderSound::Write(std::span<double> interleaved, int64_t tail_frame) {
  Error fault;
  const std::optional<detail::SaturatedSamples> saturated =
      detail::ValueOr(detail::WriteSignal(*open_->file, interleaved, tail_frame), fault);
  // Once written, the file waits closed: a folder of any size holds one open.
  if (!saturated || !open_->folder->Finished(open_->name, fault)) {
    return FolderFault(open_->final_path, fault);
  }
  return Saturation{saturated->total, saturated->in_tail};
}

Result<int64_t> FolderSound::WriteInChunks(int64_t frames, const FrameSource& fill) {
  int64_t saturated = 0;
  // Saturated here to be counted; the writer's own saturation then finds
  // nothing left to replace.
  const detail::FrameSource counted = [&](int64_t first, std::span<double> chunk) {
    fill(first, chunk);
    saturated += detail::SaturateForEncoding(open_->format, chunk);
  };
  Error fault;
  if (!detail::Passed(detail::WriteSignalInChunks(*open_->file, frames, counted), fault)) {
    if (detail::WriteReason(fault).empty()) fault = detail::Fault("", "cannot write the file");
    return FolderFault(open_->final_path, fault);
  }
  if (!open_->folder->Finished(open_->name, fault)) return FolderFault(open_->final_path, fault);
  return saturated;
}

OutputFolder::OutputFolder(std::unique_ptr<Staged> staged) : staged_(std::move(staged)) {}
OutputFolder::OutputFolder(OutputFolder&&) noexcept = default;
OutputFolder& OutputFolder::operator=(OutputFolder&&) noexcept = default;
OutputFolder::~OutputFolder() = default;

Result<OutputFolder> OutputFolder::Create(const std::string& folder,
                                          const std::vector<std::string>& names, Holding holding) {
  Error fault;
  std::optional<detail::StagedFolder> staged = detail::StagedFolder::Create(
      folder, names, fault,
      holding == Holding::hidden_folder ? detail::StagedFolder::Holding::hidden_folder
                                        : detail::StagedFolder::Holding::automatic);
  if (!staged) return FolderFault(folder, fault);
  return OutputFolder(std::make_unique<Staged>(Staged{std::move(*staged)}));
}

Result<FolderSound> OutputFolder::OpenSound(const std::string& name, const StreamInfo& info) {
  Error fault;
  const detail::PendingFile* pending = staged_->folder.Open(name, fault);
  std::optional<detail::OutputSoundFile> file =
      pending == nullptr
          ? std::nullopt
          : detail::ValueOr(detail::OutputSoundFile::Into(*pending, name, info), fault);
  if (!file) return FolderFault(Final(name), fault);
  return FolderSound(std::make_unique<FolderSound::Open>(
      FolderSound::Open{&staged_->folder, name, Final(name), info.format, std::move(file)}));
}

Result<int64_t> OutputFolder::WriteSound(const std::string& name, const StreamInfo& info,
                                         std::span<const double> interleaved) {
  Error fault;
  const auto width = static_cast<std::size_t>(std::max(info.channels, 1));
  const auto frames = static_cast<int64_t>(interleaved.size() / width);
  int64_t saturated = 0;
  const detail::FrameSource source = [&](int64_t first, std::span<double> chunk) {
    std::copy_n(interleaved.begin() +
                    static_cast<std::ptrdiff_t>(first) * static_cast<std::ptrdiff_t>(width),
                chunk.size(), chunk.begin());
    saturated += detail::SaturateForEncoding(info.format, chunk);
  };
  // A file that cannot be made gives one without a descriptor, whose
  // opening as a sound file then fails.
  std::optional<detail::OutputSoundFile> file =
      detail::ValueOr(detail::OutputSoundFile::Into(staged_->folder.File(name), name, info), fault);
  bool written = file && detail::Passed(detail::WriteSignalInChunks(*file, frames, source), fault);
  if (file && !written && detail::WriteReason(fault).empty()) {
    fault = detail::Fault("", "cannot write the file");
  }
  written = written && staged_->folder.Finished(name, fault);
  if (!written) {
    fault.action = "cannot write " + name;
    return FolderFault(Final(name), fault);
  }
  return saturated;
}

Result<bool> OutputFolder::WriteText(const std::string& name, std::string_view text) {
  Error fault;
  if (!detail::WriteTextFile(staged_->folder.File(name), text, fault) ||
      !staged_->folder.Finished(name, fault)) {
    return FolderFault(Final(name), fault);
  }
  return true;
}

Result<std::string> OutputFolder::PathToWrite(const std::string& name) {
  Error fault;
  const detail::PendingFile* file = staged_->folder.Open(name, fault);
  if (file == nullptr) return FolderFault(Final(name), fault);
  return file->PathToWrite();
}

Result<bool> OutputFolder::Finished(const std::string& name) {
  Error fault;
  if (!staged_->folder.Finished(name, fault)) return FolderFault(Final(name), fault);
  return true;
}

void OutputFolder::Leave(const std::string& name) { staged_->folder.Leave(name); }

std::optional<std::string> OutputFolder::Replaces(const std::string& path) const {
  return staged_->folder.Replaces(path);
}

std::string OutputFolder::Final(const std::string& name) const {
  return staged_->folder.Final(name).string();
}

Result<bool> OutputFolder::Commit() {
  Error fault;
  if (!staged_->folder.Commit(fault)) return FolderFault(staged_->folder.Target(), fault);
  return true;
}

void OutputFolder::Discard() noexcept {
  if (staged_) staged_->folder.Discard();
}

}  // namespace vardel
