#include <algorithm>
#include <cstdint>
#include <cstring>

#include "emd_estimator/emd_estimator.hpp"

namespace {

// Shapes of samples from .. to-1 (each within 1 .. n-2) and the sign
// changes ending at m = from .. to-1 (each at least 1).
__attribute__((target_clones("avx2", "default"))) int32_t MarkRange(const double* p,
                                                                      int32_t from, int32_t to,
                                                                      uint8_t* shapes) {
  int32_t crossings = 0;
  for (int32_t i = from; i < to; ++i) {
    const double left = p[i - 1];
    const double v = p[i];
    const double right = p[i + 1];
    const int max_shape = (left <= v) & (v > right);
    const int min_shape = (left >= v) & (v < right);
    shapes[i] = static_cast<uint8_t>(max_shape | (min_shape << 1));
    crossings += (left * v < 0.0);
  }
  return crossings;
}

}  // namespace

int32_t MarkExtremumShapes(const double* p, int32_t n, uint8_t* shapes, int32_t chunks) {
  shapes[0] = 0;
  if (n < 2) {
    std::memset(shapes + 1, 0, 9);
    return 0;
  }
  // Interior samples 1 .. n-2; the crossing ending at n-1 is counted apart.
  const int32_t interior = n - 2;
  int32_t crossings = (p[n - 2] * p[n - 1] < 0.0) ? 1 : 0;
#pragma omp parallel for num_threads(chunks) schedule(static, 1) reduction(+ : crossings) \
    if (chunks > 1)
  for (int32_t chunk = 0; chunk < chunks; ++chunk) {
    const auto from = 1 + static_cast<int32_t>(static_cast<int64_t>(interior) * chunk / chunks);
    const auto to = 1 + static_cast<int32_t>(static_cast<int64_t>(interior) * (chunk + 1) / chunks);
    crossings += MarkRange(p, from, to, shapes);
  }
  std::memset(shapes + (n - 1), 0, 9);
  return crossings;
}
