// Higuchi's curve-length slope of a window's profile: degenerate windows,
// the exact arithmetic, and the scaling of noises with a known exponent.
#include "hig/hig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::SameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The slope with the estimator's documented operation order: profile of the
// mean-removed samples, normalised curve lengths for k = 1 .. N/15, and the
// least-squares slope with the products of sums divided by the count.
double DocumentedSlope(const double* w, int32_t N) {
  std::vector<double> p(static_cast<std::size_t>(N) + 1);
  p[0] = 0;
  double sum = 0;
  for (int32_t i = 0; i < N; ++i) {
    sum = w[i] + sum;
    p[i + 1] = w[i];
  }
  const double mean = sum / N;
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i] - mean;
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i - 1] + p[i];
  const int32_t kmax = N / 15;
  int32_t n = 0;
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (int32_t k = 1; k <= kmax; ++k) {
    double lsum = 0;
    for (int32_t m = 1; m <= k; ++m) {
      const int32_t nm = (N - m) / k;
      double lm = 0;
      for (int32_t j = 1; j <= nm; ++j) lm = std::fabs(p[m + j * k] - p[m + (j - 1) * k]) + lm;
      const double kd = k;
      lsum = lsum + (static_cast<double>(N - 1) / (static_cast<double>(nm) * (kd * kd))) * lm;
    }
    const double L = lsum / k;
    const double y = L == 0 ? 0.0 : std::log(L);
    const double x = std::log(static_cast<double>(k));
    sx = sx + x;
    sy = sy + y;
    sxy = x * y + sxy;
    sxx = x * x + sxx;
    n = n + 1;
  }
  return (sxy - (sx * sy) / n) / (sxx - (sx * sx) / n);
}

std::vector<double> WhiteNoise(int32_t n, uint64_t seed) {
  vardel_test::Random random(seed);
  std::vector<double> w(static_cast<std::size_t>(n));
  for (auto& v : w) v = random.Gaussian();
  return w;
}

// Fractional Gaussian noise of Hurst exponent H, generated exactly from its
// autocovariance gamma(k) = (|k+1|^2H - 2|k|^2H + |k-1|^2H) / 2 by the
// Durbin-Levinson recursion: each sample is its best linear prediction from
// the earlier ones plus an innovation of the prediction-error variance.
std::vector<double> FractionalGaussianNoise(int32_t n, double H, uint64_t seed) {
  std::vector<double> gamma(static_cast<std::size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const double kk = k;
    gamma[k] = 0.5 * (std::pow(kk + 1, 2 * H) - 2 * std::pow(kk, 2 * H) +
                      std::pow(std::fabs(kk - 1), 2 * H));
  }
  vardel_test::Random random(seed);
  std::vector<double> x(static_cast<std::size_t>(n));
  std::vector<double> phi, previous;
  double v = gamma[0];
  x[0] = std::sqrt(v) * random.Gaussian();
  for (int32_t t = 1; t < n; ++t) {
    // Extend the predictor from order t-1 to order t.
    double acc = gamma[t];
    for (int32_t j = 1; j < t; ++j) acc -= phi[j - 1] * gamma[t - j];
    const double reflection = acc / v;
    previous = phi;
    phi.assign(static_cast<std::size_t>(t), 0.0);
    for (int32_t j = 1; j < t; ++j) phi[j - 1] = previous[j - 1] - reflection * previous[t - j - 1];
    phi[t - 1] = reflection;
    v *= 1 - reflection * reflection;
    double prediction = 0;
    for (int32_t j = 1; j <= t; ++j) prediction += phi[j - 1] * x[t - j];
    x[t] = prediction + std::sqrt(v) * random.Gaussian();
  }
  return x;
}

TEST(Higuchi, TooFewLagsGiveNaN) {
  hig_estimator hig;
  // Below 15 samples there is no lag; up to 29 only k = 1, with ln k = 0.
  for (const int32_t N : {0, 1, 2, 14, 15, 16, 29}) {
    const auto w = WhiteNoise(std::max(N, 1), 100 + N);
    EXPECT_TRUE(std::isnan(hig.gen_hig(w.data(), N))) << "N = " << N;
  }
  for (const int32_t N : {30, 31, 44, 45, 2048}) {
    const auto w = WhiteNoise(N, 200 + N);
    EXPECT_TRUE(std::isfinite(hig.gen_hig(w.data(), N))) << "N = " << N;
  }
}

TEST(Higuchi, AllZeroWindowGivesExactlyZero) {
  hig_estimator hig;
  for (const int32_t N : {30, 31, 100, 2048}) {
    const std::vector<double> w(N, 0.0);
    const double slope = hig.gen_hig(w.data(), N);
    EXPECT_TRUE(SameBits(slope, 0.0)) << "N = " << N << ": " << slope;
  }
}

// A constant window whose computed mean is off in the last bits leaves a
// straight-line profile and a slope of -1; an exactly representable mean
// leaves a zero profile and a slope of exactly 0.
TEST(Higuchi, ConstantWindowsDependOnTheComputedMean) {
  hig_estimator hig;
  const std::vector<double> tenths(2048, 0.1);
  double sum = 0;
  for (double v : tenths) sum = v + sum;
  ASSERT_NE(sum / 2048, 0.1) << "the running sum must miss 204.8 for this case";
  const double slope = hig.gen_hig(tenths.data(), 2048);
  EXPECT_NEAR(slope, -1.0, 1e-13);
  EXPECT_TRUE(SameBits(slope, DocumentedSlope(tenths.data(), 2048)));

  for (const int32_t N : {30, 777, 2048}) {
    const std::vector<double> ones(N, 1.0);
    EXPECT_TRUE(SameBits(hig.gen_hig(ones.data(), N), 0.0)) << "N = " << N;
  }
}

struct NonFiniteCase {
  std::string name;
  int32_t N;
  int32_t at;
  double value;
};

// Test names carry the case; print only that.
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class HiguchiNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(HiguchiNonFinite, GivesNaN) {
  const NonFiniteCase& c = GetParam();
  auto w = WhiteNoise(c.N, 300);
  w[c.at] = c.value;
  hig_estimator hig;
  EXPECT_TRUE(std::isnan(hig.gen_hig(w.data(), c.N)));
}

INSTANTIATE_TEST_SUITE_P(Cases, HiguchiNonFinite,
                         ::testing::Values(NonFiniteCase{"NaNFirst", 2048, 0, kNaN},
                                           NonFiniteCase{"NaNMiddle", 2048, 1000, kNaN},
                                           NonFiniteCase{"NaNLast", 2048, 2047, kNaN},
                                           NonFiniteCase{"InfFirst", 2048, 0, kInf},
                                           NonFiniteCase{"InfMiddle", 2048, 1333, kInf},
                                           NonFiniteCase{"MinusInfLast", 2048, 2047, -kInf},
                                           NonFiniteCase{"NaNShortWindow", 30, 17, kNaN},
                                           NonFiniteCase{"InfShortWindow", 30, 29, -kInf}),
                         [](const auto& info) { return info.param.name; });

// Only w[0] .. w[N-1] is read, and none of it is written.
TEST(Higuchi, ReadsOnlyTheWindowAndLeavesItUnchanged) {
  const auto window = WhiteNoise(2048, 400);
  std::vector<double> buffer(3000, kNaN);
  std::copy(window.begin(), window.end(), buffer.begin() + 500);
  const std::vector<double> before = buffer;
  hig_estimator hig;
  const double slope = hig.gen_hig(buffer.data() + 500, 2048);
  EXPECT_TRUE(std::isfinite(slope));
  EXPECT_TRUE(BitsEqual(before, buffer));
  EXPECT_TRUE(SameBits(slope, hig.gen_hig(window.data(), 2048)));
}

// The slope follows the documented arithmetic bit for bit, for any length
// and whatever the same estimator computed before.
TEST(Higuchi, MatchesTheDocumentedArithmeticBitForBit) {
  struct Window {
    std::string name;
    std::vector<double> w;
  };
  std::vector<Window> windows;
  for (const int32_t N : {30, 31, 44, 45, 100, 257, 1000, 2048, 2049, 3001}) {
    windows.push_back({"noise " + std::to_string(N), WhiteNoise(N, 500 + N)});
  }
  windows.push_back({"tones", vardel_test::TonesAndNoise(2048, 501)});
  auto offset = WhiteNoise(2048, 502);
  for (auto& v : offset) v = 1e6 + 1e-3 * v;
  windows.push_back({"large offset", offset});
  std::vector<double> ramp(2048);
  for (int32_t i = 0; i < 2048; ++i) ramp[i] = 0.01 * i;
  windows.push_back({"ramp", ramp});
  std::vector<double> steps(2048);
  for (int32_t i = 0; i < 2048; ++i) steps[i] = (i / 100) % 2 == 0 ? 1.0 : -3.0;
  windows.push_back({"steps", steps});

  hig_estimator shared;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, w] : windows) {
      SCOPED_TRACE(name);
      const auto N = static_cast<int32_t>(w.size());
      const double want = DocumentedSlope(w.data(), N);
      EXPECT_TRUE(SameBits(want, shared.gen_hig(w.data(), N)))
          << vardel_test::Hex(want) << " vs " << vardel_test::Hex(shared.gen_hig(w.data(), N));
      hig_estimator fresh;
      EXPECT_TRUE(SameBits(want, fresh.gen_hig(w.data(), N)));
    }
  }
}

// The profile of white noise is a random walk, of fractal dimension 1.5.
// Over 2048 samples the slope of one window scatters with a standard
// deviation of about 0.05 around a mean of about -1.51 (lags up to N/15 bias
// it slightly). The mean of sixteen windows therefore lies within 0.05 of
// -1.5 (bias plus three standard deviations of the mean); a single window
// within 0.2 (four standard deviations).
TEST(Higuchi, WhiteNoiseSlopeIsNearMinusOneAndAHalf) {
  hig_estimator hig;
  double total = 0;
  constexpr int kSeeds = 16;
  for (int s = 0; s < kSeeds; ++s) {
    const auto w = WhiteNoise(2048, 600 + s);
    const double slope = hig.gen_hig(w.data(), 2048);
    EXPECT_NEAR(slope, -1.5, 0.2) << "seed " << s;
    total += slope;
  }
  EXPECT_NEAR(total / kSeeds, -1.5, 0.05);
}

// The profile of fractional Gaussian noise of exponent H is fractional
// Brownian motion, of fractal dimension 2 - H, so 2 + slope estimates H.
//
// Tolerance: for 2048 samples one window's estimate has a standard deviation
// of about 0.045 (H = 0.3) and 0.065 (H = 0.7), and the estimator runs low by
// about 0.015 and 0.04 respectively (the mean removal and the long lags flatten
// the curve of a persistent profile). The mean of sixteen windows thus has a
// standard deviation near 0.016 at most, and 0.1 leaves the bias plus about
// four standard deviations while still telling 0.3, 0.5 and 0.7 apart. Single
// windows only have to stay within 0.3.
class HiguchiKnownExponent : public ::testing::TestWithParam<double> {};

TEST_P(HiguchiKnownExponent, TwoPlusSlopeIsNearH) {
  const double H = GetParam();
  hig_estimator hig;
  constexpr int kSeeds = 16;
  double total = 0;
  for (int s = 0; s < kSeeds; ++s) {
    const auto w = FractionalGaussianNoise(2048, H, 700 + s);
    const double estimate = 2 + hig.gen_hig(w.data(), 2048);
    EXPECT_NEAR(estimate, H, 0.3) << "seed " << s;
    total += estimate;
  }
  EXPECT_NEAR(total / kSeeds, H, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Exponents, HiguchiKnownExponent, ::testing::Values(0.3, 0.7),
                         [](const auto& info) {
                           return info.param < 0.5 ? "Antipersistent" : "Persistent";
                         });

}  // namespace
