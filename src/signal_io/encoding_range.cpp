#include "signal_io/encoding_range.hpp"

#include <sndfile.h>

#include <cmath>

namespace vardel::detail {

namespace {

// Bits of the integer that libsndfile converts a double into for `format`;
// 0 for encodings that keep doubles (float, double, the lossy float codecs).
// The compressed codecs convert to 16 or 32 bits first; the companded and
// G72x ones tolerate a few codes beyond full scale, so saturating at 16 bits
// gives those the very bytes the library would write.
int ConversionBits(int32_t format) {
  const int32_t container = format & SF_FORMAT_TYPEMASK;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_DPCM_8:
      return 8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
      return 16;
    case SF_FORMAT_PCM_24:
      return container == SF_FORMAT_PAF ? 32 : 24;  // PAF converts through 32 bits
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
      return 32;
    default:
      return 0;
  }
}

// Kept below the largest double or float, by a power of two, so that the
// bound itself is exact.
constexpr int kHeadroomBits = 64;

}  // namespace

double LargestProcessableSample(int32_t format) {
  const int top = HoldsFloats(format) ? 128 : 1024;  // beyond FLT_MAX, DBL_MAX
  return std::ldexp(1.0, top - kHeadroomBits);
}

// A double beyond FLT_MAX written to these becomes an infinity.
bool HoldsFloats(int32_t format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
      return true;
    default:
      return false;
  }
}

int64_t SaturateForEncoding(int32_t format, std::span<double> samples) {
  const int bits = ConversionBits(format);
  if (bits == 0) return 0;
  const double top_code = std::ldexp(1.0, bits - 1) - 1.0;  // also the scale factor
  const double bottom_code = -top_code - 1.0;
  const double bottom = bottom_code / top_code;  // writes bottom_code exactly
  int64_t replaced = 0;
  for (double& x : samples) {
    // The library's product, rounded as lrint rounds (to nearest, ties to
    // even); NaN fails both tests and is left to the library.
    const double code = std::nearbyint(x * top_code);
    if (code > top_code) {
      x = 1.0;
      ++replaced;
    } else if (code < bottom_code) {
      x = bottom;
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace vardel::detail
