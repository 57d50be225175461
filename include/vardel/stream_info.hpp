// The one record of how a sound stream is stored, used by the library, the
// programs and the Python module alike; the signal files convert it to and
// from libsndfile's SF_INFO in one place.
#pragma once

#include <cstdint>

namespace vardel {

// libsndfile's SF_INFO, field for field: what a sound file was read with and
// what an output written "as the input" takes.
struct StreamInfo {
  int64_t frames = 0;
  int32_t samplerate = 0;
  int32_t channels = 0;
  int32_t format = 0;  // container and encoding bits as libsndfile numbers them
  int32_t sections = 0;
  int32_t seekable = 0;
};

}  // namespace vardel
