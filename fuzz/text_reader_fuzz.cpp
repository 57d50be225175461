// Any bytes as a text input: the reader either returns every number with
// the description of a mono double WAV, or refuses with exactly one message.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vardel_fuzz::ScratchFile input("input.txt", data, size);
  const std::string& path = input.path();
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> signal = ReadSignal(path, out, err);

  if (!signal) {
    const bool cannot_open =
        out.str() == "Not able to open input file " + path + ".\n" && err.str().empty();
    const bool refused = out.str().empty() && vardel_fuzz::OneLine(err.str()) &&
                         err.str().rfind("Vardel: " + path + ": ", 0) == 0;
    VARDEL_FUZZ_CHECK(cannot_open || refused);
    // A refused token is on a line the file has.
    const std::string line_tag = "Vardel: " + path + ": line ";
    if (err.str().rfind(line_tag, 0) == 0) {
      const long line = std::strtol(err.str().c_str() + line_tag.size(), nullptr, 10);
      const auto lines = std::count(data, data + size, '\n') + 1;
      VARDEL_FUZZ_CHECK(line >= 1 && line <= lines);
    }
    return 0;
  }

  VARDEL_FUZZ_CHECK(out.str().empty() && err.str().empty());
  // Every number takes one byte at the least ("1-2" is two).
  VARDEL_FUZZ_CHECK(signal->samples.size() <= size);
  const vardel::StreamInfo& d = signal->description;
  VARDEL_FUZZ_CHECK(d.frames == static_cast<int64_t>(signal->samples.size()));
  VARDEL_FUZZ_CHECK(d.channels == 1 && d.samplerate == kTextSampleRate &&
                    d.format == DoubleWavDescription(kTextSampleRate, 1).format);

  // The same file reads the same way twice.
  std::ostringstream again_out;
  std::ostringstream again_err;
  const std::optional<SignalBuffer> again = ReadSignal(path, again_out, again_err);
  VARDEL_FUZZ_CHECK(again && SameBits(again->samples, signal->samples));
  return 0;
}
