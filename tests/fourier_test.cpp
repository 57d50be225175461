// The one transform against the direct sum it computes, on small sizes
// within rounding and exactly where the sum is exact; the spectrum levels
// on sines whose amplitude is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "fourier/transform.hpp"
#include "vardel/frequency_levels.hpp"

namespace {

using vardel::detail::Transform;
using vardel::detail::Twiddles;
using Complex = std::complex<double>;

// X[k] = sum_j x[j] e^(-2 pi i j k / n) in long double, each angle from
// j k mod n so that it stays small.
std::vector<Complex> DirectSum(const std::vector<Complex>& x) {
  const std::size_t n = x.size();
  std::vector<Complex> sum(n);
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0.0L;
    long double im = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double angle = -2.0L * std::numbers::pi_v<long double> *
                                static_cast<long double>(j * k % n) / static_cast<long double>(n);
      const long double c = std::cos(angle);
      const long double s = std::sin(angle);
      re += x[j].real() * c - x[j].imag() * s;
      im += x[j].real() * s + x[j].imag() * c;
    }
    sum[k] = {static_cast<double>(re), static_cast<double>(im)};
  }
  return sum;
}

const char* Name(Twiddles twiddles) {
  return twiddles == Twiddles::each_own ? "each_own" : "by_recurrence";
}

// The first index where `actual` differs from `expected` by more than
// `tolerance` (0: exactly, 0 and -0 alike).
::testing::AssertionResult Within(const std::vector<Complex>& expected,
                                  const std::vector<Complex>& actual, double tolerance) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "lengths differ: " << expected.size() << " and " << actual.size();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const bool near = tolerance == 0.0 ? expected[k] == actual[k]
                                       : std::abs(expected[k] - actual[k]) <= tolerance;
    if (!near) {
      return ::testing::AssertionFailure() << "first difference at index " << k << ": expected "
                                           << expected[k] << ", got " << actual[k];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Transform, AgreesWithTheDirectSumOnSmallSizes) {
  std::mt19937_64 random(30);
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  for (const Twiddles twiddles : {Twiddles::each_own, Twiddles::by_recurrence}) {
    for (const std::size_t n : {1u, 2u, 4u, 8u, 16u, 32u, 128u, 512u, 1024u}) {
      SCOPED_TRACE(std::string(Name(twiddles)) + ", n = " + std::to_string(n));
      std::vector<Complex> x(n);
      for (Complex& v : x) v = {sample(random), sample(random)};
      std::vector<Complex> transformed = x;
      Transform(transformed, twiddles);
      // A factor or an index gone wrong moves some bin by about 1; the
      // rounding of log2(n) stages stays some orders of magnitude below
      // this bound.
      EXPECT_TRUE(Within(DirectSum(x), transformed, 1e-12 * static_cast<double>(n)));
    }
  }
}

// Signals whose transform every butterfly computes without rounding: only
// the factor 1 meets a value that is not zero.
TEST(Transform, IsExactWhereTheSumIsExact) {
  struct Case {
    const char* name;
    std::vector<Complex> signal;
    std::vector<Complex> transform;
  };
  constexpr std::size_t n = 256;
  const auto filled = [](Complex value) { return std::vector<Complex>(n, value); };
  std::vector<Complex> impulse = filled(0.0);
  impulse[0] = {1.0, 0.0};
  std::vector<Complex> constant_transform = filled(0.0);
  constant_transform[0] = {0.75 * n, -0.5 * n};
  std::vector<Complex> alternating(n);
  for (std::size_t i = 0; i < n; ++i) alternating[i] = i % 2 == 0 ? 1.0 : -1.0;
  std::vector<Complex> alternating_transform = filled(0.0);
  alternating_transform[n / 2] = static_cast<double>(n);
  const std::vector<Case> cases = {
      {"an impulse at 0: every bin 1", impulse, filled(1.0)},
      {"a constant: all of it at 0 Hz", filled({0.75, -0.5}), constant_transform},
      {"+1, -1, ...: all of it at half the rate", alternating, alternating_transform},
      {"two samples: their sum and difference",
       {{3.5, 1.0}, {-0.25, 2.0}},
       {{3.25, 3.0}, {3.75, -1.0}}},
      {"one sample: itself", {{-2.0, 0.5}}, {{-2.0, 0.5}}},
      {"no sample", {}, {}},
  };
  for (const Twiddles twiddles : {Twiddles::each_own, Twiddles::by_recurrence}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(twiddles)) + ": " + c.name);
      std::vector<Complex> x = c.signal;
      Transform(x, twiddles);
      EXPECT_TRUE(Within(c.transform, x, 0.0));
    }
  }
}

TEST(SpectrumSegment, APowerOfTwoFrom2048To65536AtMostAQuarterOfTheSignal) {
  const struct {
    std::size_t samples;
    std::size_t length;
  } cases[] = {
      {0, 2048},     {100, 2048},     {16383, 2048},   {16384, 4096},       {20480, 4096},
      {32768, 8192}, {262143, 32768}, {262144, 65536}, {10'000'000, 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vardel::SpectrumSegment(c.samples), c.length) << c.samples << " samples";
  }
}

// A sine at a bin's frequency reads its amplitude in dB there (0 dB for
// amplitude 1), whatever its phase, and two sines at different bins read
// apart; silence reads far below both.
TEST(SpectrumLevels, ReadASinesAmplitudeAtItsBin) {
  constexpr std::size_t kLength = 4096;
  const std::size_t samples = 5 * kLength;
  std::vector<double> x(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(kLength);
    x[i] = 0.5 * std::sin(2 * std::numbers::pi * 100.0 * t + 0.3) +
           0.01 * std::cos(2 * std::numbers::pi * 700.0 * t);
  }
  const std::vector<double> levels = vardel::SpectrumLevels(x, kLength);
  ASSERT_EQ(levels.size(), kLength / 2 + 1);
  EXPECT_NEAR(levels[100], 20.0 * std::log10(0.5), 0.01);
  EXPECT_NEAR(levels[700], 20.0 * std::log10(0.01), 0.05);
  EXPECT_LT(levels[400], -100.0);  // far from both, beyond the window's leakage
  const std::vector<double> silence =
      vardel::SpectrumLevels(std::vector<double>(samples, 0.0), kLength);
  EXPECT_LT(*std::max_element(silence.begin(), silence.end()), -2000.0);
  // The same reading at any magnitude a double holds: squared, 1e200 would
  // overflow (a blank panel) and 1e-200 vanish (a flat line at the floor).
  for (const double scale : {1e200, 1e-200, 1e300, 1e-300}) {
    SCOPED_TRACE(scale);
    std::vector<double> scaled = x;
    for (double& v : scaled) v *= scale;
    const std::vector<double> at = vardel::SpectrumLevels(scaled, kLength);
    EXPECT_NEAR(at[100], 20.0 * std::log10(0.5 * scale), 0.01);
    EXPECT_NEAR(at[700], 20.0 * std::log10(0.01 * scale), 0.05);
    EXPECT_LT(at[400], at[700] - 50.0);
  }
  // Samples that are not finite count as 0, and a signal shorter than a
  // segment is one segment padded with zeros.
  std::vector<double> holes(x.begin(), x.begin() + 3000);
  std::vector<double> zeros = holes;
  for (const std::size_t at : {10u, 500u, 2999u}) {
    holes[at] = at == 500 ? INFINITY : NAN;
    zeros[at] = 0.0;
  }
  const std::vector<double> with_holes = vardel::SpectrumLevels(holes, kLength);
  const std::vector<double> with_zeros = vardel::SpectrumLevels(zeros, kLength);
  ASSERT_EQ(with_holes.size(), kLength / 2 + 1);
  EXPECT_EQ(with_holes, with_zeros);
}

}  // namespace
