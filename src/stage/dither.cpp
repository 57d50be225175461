#include "stage/dither.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "system/threads.hpp"

namespace vardel::detail {

namespace {

// SplitMix64's increment, the odd 64-bit word nearest 2^64 / φ. The sums
// below are meant to run modulo 2^64, as unsigned arithmetic does.
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

// Each sample has 2^13 words of its own: two per attempt of the polar
// method, whose attempts each succeed with probability π/4, so that 4096 of
// them never all fail (0.215^4096); if they did, the value would be 0.
constexpr int kWordsPerSampleBits = 13;
constexpr uint64_t kAttempts = uint64_t{1} << (kWordsPerSampleBits - 1);

// A word's top 53 bits as a double in [-1, 1), a multiple of 2^-52: exact.
double Uniform(uint64_t word) { return static_cast<double>(word >> 11) * 0x1.0p-52 - 1.0; }

template <typename Body>
void Split(std::size_t count, int32_t threads, Body&& body) {
  constexpr std::size_t kPerThread = 1 << 14;  // fewer samples are not worth a thread
  const int32_t wanted = ThreadCount(threads);
  const auto lanes = static_cast<int32_t>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(wanted), count / kPerThread)));
  if (lanes <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  Team team;
  team.run(lanes, [&](int32_t me, int32_t total) {
    const auto t = static_cast<std::size_t>(total);
    const auto m = static_cast<std::size_t>(me);
    body(count / t * m + std::min(m, count % t), count / t * (m + 1) + std::min(m + 1, count % t));
  });
}

}  // namespace

uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t SplitMixWord(uint64_t state, uint64_t n) { return Mix64(state + (n + 1) * kGamma); }

double LogOfNormal(double s) {
  const auto bits = std::bit_cast<uint64_t>(s);
  int64_t exponent = static_cast<int64_t>((bits >> 52) & 0x7ff) - 1023;
  // s = m 2^exponent with m in [1, 2), then in (sqrt(1/2), sqrt(2)].
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  if (m > 0x1.6a09e667f3bcdp+0) {
    m = m * 0.5;
    ++exponent;
  }
  // ln m = 2 atanh t = 2 (t + t^3/3 + t^5/5 + ...), t = (m - 1) / (m + 1),
  // |t| < 0.1716: the 11th term is below 2^-53 of the first.
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  double series = 1.0 / 23.0;
  for (int k = 10; k >= 0; --k) series = series * t2 + 1.0 / static_cast<double>(2 * k + 1);
  constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  return static_cast<double>(exponent) * kLn2 + 2.0 * t * series;
}

double DitherNormal(uint64_t seed, int32_t stream, uint64_t index) {
  // The stream's own SplitMix64 state: distinct streams of one seed start
  // at distinct states (Mix64 is a bijection).
  const uint64_t state =
      Mix64(seed + (static_cast<uint64_t>(static_cast<uint32_t>(stream)) + 1) * kGamma);
  const uint64_t base = index << kWordsPerSampleBits;
  for (uint64_t attempt = 0; attempt < kAttempts; ++attempt) {
    const double u = Uniform(SplitMixWord(state, base + 2 * attempt));
    const double v = Uniform(SplitMixWord(state, base + 2 * attempt + 1));
    const double s = u * u + v * v;
    // u and v are multiples of 2^-52: a nonzero s is at least 2^-104, normal.
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * LogOfNormal(s) / s);
  }
  return 0.0;
}

void FillDitherNormals(std::span<double> values, uint64_t seed, int32_t stream, uint64_t first,
                       int32_t threads) {
  Split(values.size(), threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) values[k] = DitherNormal(seed, stream, first + k);
  });
}

void AddDither(std::span<double> signal, double rms, uint64_t seed, int32_t stream,
               int32_t threads) {
  Split(signal.size(), threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      signal[k] = signal[k] + rms * DitherNormal(seed, stream, k);
    }
  });
}

}  // namespace vardel::detail
