// The whole processing stage on short signals built from the bytes: any
// IMF count from 0 to 6, any threshold (NaN and infinities included), NaN
// and infinite samples. It must always give back exactly one output sample
// per input sample, and with no IMF the input itself.
//
// Layout of an input: byte 0 the IMF count (mod 7); bytes 1-8 the threshold
// as a raw double; bytes 9-10 the length, 2048 + (little-endian value mod
// 6145); byte 11 flags (bit 0: samples are raw doubles, else a walk; bit 1:
// progress text on); the rest the samples' material, repeated as needed.
// In a walk each byte is a step (byte - 126) / 32, except 0xfd, 0xfe and
// 0xff, which give the samples -inf, +inf and NaN.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "driver/stage_texts.hpp"
#include "fuzz_support.hpp"
#include "signal_io/encoding_range.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

struct Case {
  int32_t num_IMF = 0;
  double threshold = 0.0;
  bool verbose = false;
  std::vector<double> signal;
};

Case Decode(const uint8_t* data, size_t size) {
  uint8_t head[12] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  const uint8_t* material = data + std::min(size, sizeof head);
  const size_t material_size = size - std::min(size, sizeof head);

  Case c;
  c.num_IMF = head[0] % 7;
  std::memcpy(&c.threshold, head + 1, sizeof c.threshold);
  const unsigned length = 2048 + (head[9] | unsigned{head[10]} << 8) % 6145;
  const bool raw = head[11] & 1;
  c.verbose = head[11] & 2;

  c.signal.assign(length, 0.0);
  if (raw) {
    const size_t values = material_size / sizeof(double);
    for (size_t i = 0; values != 0 && i < length; ++i) {
      std::memcpy(&c.signal[i], material + (i % values) * sizeof(double), sizeof(double));
    }
  } else if (material_size != 0) {
    double walk = 0.0;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t b = material[i % material_size];
      if (b == 0xfd) {
        c.signal[i] = -std::numeric_limits<double>::infinity();
      } else if (b == 0xfe) {
        c.signal[i] = std::numeric_limits<double>::infinity();
      } else if (b == 0xff) {
        c.signal[i] = std::numeric_limits<double>::quiet_NaN();
      } else {
        walk += (static_cast<double>(b) - 126.0) / 32.0;
        c.signal[i] = walk;
      }
    }
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Case c = Decode(data, size);
  // The spline reports every NaN sample on the console: thousands of lines
  // for a NaN input, formatted and dropped here.
  vardel_fuzz::NullBuffer dropped;
  std::ostream console(&dropped);
  const vardel::Result<std::vector<double>> outcome =
      RebuildSignal(c.signal, c.num_IMF, c.threshold, c.verbose, console);
  // An infinite sample is refused, as every program refuses it, and so is
  // a finite one too large for the decomposition's arithmetic; anything
  // else is rebuilt.
  const bool infinite =
      std::any_of(c.signal.begin(), c.signal.end(), [](double v) { return std::isinf(v); });
  if (infinite) {
    VARDEL_FUZZ_CHECK(!outcome && outcome.error().kind == vardel::ErrorKind::infinite_sample);
    return 0;
  }
  const double largest = LargestProcessableSample(0);
  const bool too_large = std::any_of(c.signal.begin(), c.signal.end(),
                                     [largest](double v) { return std::fabs(v) > largest; });
  if (too_large) {
    VARDEL_FUZZ_CHECK(!outcome && outcome.error().kind == vardel::ErrorKind::sample_too_large);
    return 0;
  }
  VARDEL_FUZZ_CHECK(outcome.ok());
  VARDEL_FUZZ_CHECK(outcome->size() == c.signal.size());
  if (c.num_IMF == 0) {
    for (size_t i = 0; i < c.signal.size(); ++i) {
      VARDEL_FUZZ_CHECK(std::bit_cast<uint64_t>((*outcome)[i]) ==
                        std::bit_cast<uint64_t>(c.signal[i]));
    }
  }
  return 0;
}
