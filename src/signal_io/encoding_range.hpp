// Keeps samples inside the codes of an integer sound encoding, and inside
// the range the processing and a float encoding can carry.
#pragma once

#include <cstdint>
#include <span>

namespace vardel::detail {

// libsndfile writes a double x to an integer encoding as the code
// lrint(x * (2^(b-1) - 1)) cut to b bits, so a sample beyond full scale wraps
// around (1.2 lands near -0.8 in 16 bits) or, for mu-law and A-law, indexes
// past the end of the library's code tables. This replaces each such sample
// by the one that writes the encoding's extreme code (1.0, or
// -2^(b-1) / (2^(b-1) - 1)); every other sample, every NaN and every sample
// of a float, double or unknown encoding stays as it is. `format` is the
// container and encoding word of the stream description. Returns how many
// samples it replaced.
int64_t SaturateForEncoding(int32_t format, std::span<double> samples);

// The largest magnitude a sample may have for the decomposition and the
// rebuilt signal to stay finite, written under `format` (0: no file, as
// for the library's arrays). The sifting's spline multiplies a knot value
// by up to six times the knot span (three times the channel's length, so
// below 2^34) before it divides, and the envelopes overshoot their knots,
// so 2^64 of headroom is kept below the largest double: 2^960, about
// 9.7e288. An encoding of 32-bit floats (float, and the lossy codecs,
// which hold floats) takes the same headroom below the largest float,
// 2^64: its rebuilt samples must still be finite floats. Integer
// encodings are saturated when written, so only the arithmetic counts.
double LargestProcessableSample(int32_t format);

// Whether `format` stores 32-bit floats (float, and the lossy codecs).
bool HoldsFloats(int32_t format);

}  // namespace vardel::detail
