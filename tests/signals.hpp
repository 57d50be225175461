// Deterministic test signals: a portable uniform and Gaussian source, and a
// sum of tones with noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace vardel_test {

// Uniform and Gaussian draws from a fixed-seed 64-bit Mersenne Twister, built
// by hand so that the sequence does not depend on the standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

  // Uniform integer in [lo, hi].
  int32_t Int(int32_t lo, int32_t hi) {
    const auto span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1);
    return static_cast<int32_t>(lo + static_cast<int64_t>(engine_() % span));
  }

  // Standard normal (Box-Muller, one value per pair of uniforms).
  double Gaussian() {
    const double u1 = 1.0 - Uniform();  // in (0, 1]
    const double u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::mt19937_64 engine_;
};

// Three tones of different periods plus Gaussian noise of the given level.
inline std::vector<double> TonesAndNoise(int32_t n, uint64_t seed, double noise = 0.3) {
  Random random(seed);
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double t = i;
    x[i] = std::sin(2 * std::numbers::pi * t / 11.0) +
           0.7 * std::sin(2 * std::numbers::pi * t / 97.0) +
           1.5 * std::sin(2 * std::numbers::pi * t / 613.0) + noise * random.Gaussian();
  }
  return x;
}

}  // namespace vardel_test
