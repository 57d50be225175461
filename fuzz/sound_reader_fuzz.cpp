// Any bytes as a file named *.wav: libsndfile decides the format from the
// contents. The reader either returns frames x channels values with at most
// a warning, or refuses with exactly one message; what it returns can be
// written back in the same format, and a write that fails leaves no file.
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

// A few bytes of a compressed format can stand for millions of frames, and
// the reader keeps all it is given: inputs announcing more than this are
// left out so that one run stays small and quick.
constexpr int64_t kMostValues = int64_t{1} << 18;

bool Announces(const std::string& path, int64_t most_values) {
  SF_INFO info{};
  SNDFILE* const file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return true;  // refused the same way by the reader
  sf_close(file);
  return info.channels <= 0 || info.frames <= most_values / info.channels;
}

void WriteBack(const SignalBuffer& signal) {
  const std::filesystem::path folder = vardel_fuzz::ScratchFolder() / "out";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "output.wav").string();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  const vardel::Result<bool> result = WriteSoundFile(path, signal.description, signal.samples);
  const bool written = result.ok();
  // A write that fails says why.
  VARDEL_FUZZ_CHECK(written || !WriteReason(result.error()).empty());
  // Nothing but a complete output is ever left in the folder.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    VARDEL_FUZZ_CHECK(entry.path().filename() == "output.wav");
    ++entries;
  }
  VARDEL_FUZZ_CHECK(entries == (written ? 1u : 0u));
  if (!written) return;

  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> back = ReadSignal(path, out, err);
  VARDEL_FUZZ_CHECK(back);
  VARDEL_FUZZ_CHECK(back->description.channels == signal.description.channels);
  VARDEL_FUZZ_CHECK(back->description.samplerate == signal.description.samplerate);
  std::filesystem::remove(path, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vardel_fuzz::ScratchFile input("input.wav", data, size);
  const std::string& path = input.path();
  if (!Announces(path, kMostValues)) return -1;  // not added to the corpus

  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> signal = ReadSignal(path, out, err);
  if (!signal) {
    // The input error line, or one refusal of its own (a file far shorter
    // than it announces).
    VARDEL_FUZZ_CHECK(
        (out.str() == "Not able to open input file " + path + ".\n" && err.str().empty()) ||
        (out.str().empty() && vardel_fuzz::OneLine(err.str()) &&
         err.str().rfind("Vardel: " + path + ": ", 0) == 0));
    return 0;
  }
  VARDEL_FUZZ_CHECK(out.str().empty());
  VARDEL_FUZZ_CHECK(err.str().empty() ||
                    (vardel_fuzz::OneLine(err.str()) &&
                     err.str().rfind("Vardel: warning: " + path + ": ", 0) == 0));
  const vardel::StreamInfo& d = signal->description;
  VARDEL_FUZZ_CHECK(d.channels >= 1 && d.frames >= 0);
  VARDEL_FUZZ_CHECK(static_cast<int64_t>(signal->samples.size()) == d.frames * d.channels);
  WriteBack(*signal);
  return 0;
}
