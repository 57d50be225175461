// Keeps samples inside the codes of an integer sound encoding.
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

}  // namespace vardel::detail
