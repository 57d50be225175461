// Sound inputs for the tests, written through the program's own writer
// (so at full scale as Vardel saturates), in one call per file.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace vardel_test {

struct SoundLayout {
  int32_t format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
  int32_t samplerate = 8000;
  int32_t channels = 1;
};

// `interleaved` holds frames × layout.channels samples. A file that cannot
// be written fails the test that asked for it.
inline void WriteSoundFixture(const std::filesystem::path& path,
                              std::span<const double> interleaved, const SoundLayout& layout = {}) {
  vardel::StreamInfo description = DoubleWavDescription(layout.samplerate, layout.channels);
  description.format = layout.format;
  if (const vardel::Result<bool> written = WriteSoundFile(path.string(), description, interleaved);
      !written) {
    ADD_FAILURE() << path << ": " << written.error();
  }
}

}  // namespace vardel_test
