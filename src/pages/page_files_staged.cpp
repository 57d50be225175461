// The listening pages' two writers on the internal staged folder, for
// vardel-inspect until it writes through vardel::OutputFolder.
#include <algorithm>
#include <optional>

#include "pages/page_files.hpp"
#include "signal_io/signal_files.hpp"

namespace vardel::detail {

bool WriteListeningCopy(const PendingFile& file, const std::string& name,
                        std::span<const double> interleaved, int32_t samplerate, int32_t channels,
                        FileFault& error) {
  std::optional<OutputSoundFile> sound =
      OutputSoundFile::Into(file, name, vardel::ListeningInfo(samplerate, channels), error);
  if (!sound) return false;
  const auto frames = static_cast<int64_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const auto width = static_cast<std::size_t>(channels);
  const FrameSource source = [interleaved, width](int64_t first, std::span<double> chunk) {
    std::copy_n(interleaved.begin() + static_cast<std::ptrdiff_t>(first * width), chunk.size(),
                chunk.begin());
  };
  if (!WriteSignalInChunks(*sound, frames, source, error)) {
    if (error.Reason().empty()) error = Fault("", "cannot write the file");
    return false;
  }
  return true;
}

bool WritePage(StagedFolder& folder, std::string_view title, const JsonText& data,
               FileFault& error) {
  const std::string page = PageText(title, data.text());
  // Each file waits closed once written, so that the page holds open
  // only the file it writes.
  if (!WriteTextFile(folder.File(kPageFile), page, error) || !folder.Finished(kPageFile, error)) {
    return false;
  }
  for (const std::string& name : PageAssetNames()) {
    if (!WriteTextFile(folder.File(name), PageAsset(name), error) ||
        !folder.Finished(name, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace vardel::detail
