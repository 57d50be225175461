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

// Noise from a multiplicative hash of the index, which numpy reproduces bit
// for bit: ((i * 2654435761) mod 2^32) / 2^32 - 0.5.
inline std::vector<double> HashNoise(int32_t n) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t hashed = (static_cast<uint64_t>(i) * 2654435761u) % 4294967296u;
    x[i] = static_cast<double>(hashed) / 4294967296.0 - 0.5;
  }
  return x;
}

}  // namespace vardel_bench
