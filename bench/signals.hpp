// Deterministic test signals for the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vardel_bench {

inline std::vector<double> WhiteNoise(int32_t n, uint32_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  std::vector<double> x(static_cast<std::size_t>(n));
  for (auto& v : x) v = gauss(rng);
  return x;
}

// Three well-separated tones.
inline std::vector<double> Tones(int32_t n) {
  std::vector<double> x(static_cast<std::size_t>(n));
  const double pi = 3.14159265358979323846;
  for (int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    x[i] = std::sin(2 * pi * t / 8.0) + 0.5 * std::sin(2 * pi * t / 64.0) +
           0.25 * std::sin(2 * pi * t / 512.0);
  }
  return x;
}

}  // namespace vardel_bench
