// Summary statistics and the IMF-variance Hurst estimator.
#include "emd_estimator/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bits.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::SameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The routines' documented operation order, for bit-for-bit comparison.
double DocumentedMean(const std::vector<double>& v) {
  double sum = 0;
  for (double e : v) sum = e + sum;
  return sum / static_cast<double>(v.size());
}

double DocumentedVariance(const std::vector<double>& v) {
  const double m = DocumentedMean(v);
  double s = 0;
  for (double e : v) s = e * e + s;
  return s / static_cast<double>(v.size()) - m * m;
}

double DocumentedSlope(const std::vector<double>& x, const std::vector<double>& y) {
  double sxy = 0, sx = 0, sy = 0, sxx = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy = x[i] * y[i] + sxy;
    sx = x[i] + sx;
    sy = y[i] + sy;
    sxx = x[i] * x[i] + sxx;
  }
  const double n = static_cast<double>(x.size());
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// H from the base-2 logarithms of the variances of the given rows, numbered
// from `first`, composed from the library's Variance and LinReg.
double ComposedHurst(const std::vector<std::vector<double>>& rows, int32_t first) {
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xs.push_back(first + static_cast<int32_t>(i));
    ys.push_back(std::log(Variance(rows[i].data(), static_cast<int32_t>(rows[i].size()))) /
                 std::log(2.0));
  }
  return 0.5 * LinReg(xs.data(), ys.data(), static_cast<int32_t>(xs.size())) + 1;
}

std::vector<double> Noise(int32_t n, uint64_t seed, double offset = 0, double scale = 1) {
  vardel_test::Random random(seed);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (auto& e : v) e = offset + scale * random.Gaussian();
  return v;
}

TEST(Statistics, EmptyInputGivesNaN) {
  const double none[1] = {5.0};
  EXPECT_TRUE(std::isnan(Mean(none, 0)));
  EXPECT_TRUE(std::isnan(Variance(none, 0)));
  EXPECT_TRUE(std::isnan(LinReg(none, none, 0)));
}

TEST(Statistics, OnePoint) {
  const double x[1] = {2.0}, y[1] = {-7.5};
  EXPECT_TRUE(std::isnan(LinReg(x, y, 1)));
  EXPECT_TRUE(SameBits(Mean(y, 1), -7.5));
  EXPECT_TRUE(SameBits(Variance(y, 1), 0.0));
}

struct ExtremeCase {
  std::string name;
  std::vector<double> v;
  double max, min, max_abs;
};

// Test names carry the case; print only that.
void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.name; }

class Extremes : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(Extremes, MaxMinMaxAbs) {
  const ExtremeCase& c = GetParam();
  const auto n = static_cast<int32_t>(c.v.size());
  EXPECT_TRUE(SameBits(Max(c.v.data(), n), c.max)) << Max(c.v.data(), n);
  EXPECT_TRUE(SameBits(Min(c.v.data(), n), c.min)) << Min(c.v.data(), n);
  EXPECT_TRUE(SameBits(MaxAbs(c.v.data(), n), c.max_abs)) << MaxAbs(c.v.data(), n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Extremes,
    ::testing::Values(ExtremeCase{"OneElement", {-2.5}, -2.5, -2.5, 2.5},
                      ExtremeCase{"OneNegativeZero", {-0.0}, -0.0, -0.0, 0.0},
                      // Equal values keep the earlier one.
                      ExtremeCase{"NegativeZeroFirst", {-0.0, 0.0}, -0.0, -0.0, 0.0},
                      ExtremeCase{"PositiveZeroFirst", {0.0, -0.0}, 0.0, 0.0, 0.0},
                      ExtremeCase{"OppositeSignsSameMagnitude", {-3.0, 1.0, 3.0}, 3.0, -3.0, 3.0},
                      ExtremeCase{"NaNFirstWins", {kNaN, 1.0, -4.0}, kNaN, kNaN, kNaN},
                      ExtremeCase{
                          "NaNLaterPassedOver", {1.0, kNaN, -4.0, kNaN, 2.0}, 2.0, -4.0, 4.0},
                      ExtremeCase{"Infinities",
                                  {0.0, -std::numeric_limits<double>::infinity(), 5.0},
                                  5.0,
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity()},
                      ExtremeCase{"Ordinary", {0.5, 7.25, -9.5, 3.0, 7.0}, 7.25, -9.5, 9.5}),
    [](const auto& info) { return info.param.name; });

// The variance is the mean square minus the squared mean and is not clamped:
// three samples of 0.1 come out slightly negative.
TEST(Statistics, NearlyConstantVarianceCanBeNegative) {
  const std::vector<double> v{0.1, 0.1, 0.1};
  const double sum = ((0.1 + 0.0) + 0.1) + 0.1;
  const double m = sum / 3.0;
  const double squares = (0.1 * 0.1 + (0.1 * 0.1 + (0.1 * 0.1 + 0.0)));
  const double want = squares / 3.0 - m * m;
  ASSERT_LT(want, 0.0);
  EXPECT_NEAR(want, -1.7e-18, 0.1e-18);
  const double got = Variance(v.data(), 3);
  EXPECT_TRUE(SameBits(want, got)) << got;
  EXPECT_TRUE(std::isnan(std::log(got) / std::log(2.0)));
}

// Bit-for-bit agreement with the documented order, and closeness to the
// exact values computed in long double (relative 1e-12 for data of unit
// size; the variance's cancellation is kept mild by the offsets chosen).
TEST(Statistics, RandomDataMatchTheDocumentedArithmetic) {
  vardel_test::Random random(42);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t n = random.Int(1, 3000);
    const double offset = random.Uniform() < 0.5 ? 0.0 : 3.0 * random.Gaussian();
    const auto v = Noise(n, 1000 + trial, offset, std::pow(10.0, random.Int(-3, 3)));
    const auto x = Noise(n, 5000 + trial, 10.0);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", n = " + std::to_string(n));

    EXPECT_TRUE(SameBits(DocumentedMean(v), Mean(v.data(), n)));
    EXPECT_TRUE(SameBits(DocumentedVariance(v), Variance(v.data(), n)));
    if (n >= 2) {
      EXPECT_TRUE(SameBits(DocumentedSlope(x, v), LinReg(x.data(), v.data(), n)));
    }

    long double sum = 0, sq = 0;
    for (double e : v) sum += e;
    const long double mean = sum / n;
    for (double e : v) sq += (e - mean) * (e - mean);
    const long double variance = sq / n;
    double scale = 0;
    for (double e : v) scale = std::max(scale, std::fabs(e));
    EXPECT_NEAR(Mean(v.data(), n), static_cast<double>(mean), 1e-13 * scale);
    EXPECT_NEAR(Variance(v.data(), n), static_cast<double>(variance), 1e-12 * scale * scale);
  }
}

TEST(Statistics, LinRegOfAnExactLine) {
  std::vector<double> x, y;
  for (int i = -5; i <= 20; ++i) {
    x.push_back(i);
    y.push_back(2.0 * i + 1.0);
  }
  EXPECT_TRUE(SameBits(LinReg(x.data(), y.data(), static_cast<int32_t>(x.size())), 2.0));
  // All abscissae equal: zero over zero.
  const std::vector<double> same{3, 3, 3};
  EXPECT_TRUE(std::isnan(LinReg(same.data(), y.data(), 3)));
}

// Rows whose variances halve, double or stay equal from one IMF number to
// the next give H of 0.5, 1.5 and 1.
TEST(Statistics, VarianceRatiosGiveKnownExponents) {
  struct Ratio {
    double variance_factor;
    double H;
  };
  for (const Ratio r : {Ratio{0.5, 0.5}, Ratio{2.0, 1.5}, Ratio{1.0, 1.0}}) {
    SCOPED_TRACE("factor " + std::to_string(r.variance_factor));
    std::vector<std::vector<double>> rows;
    double amplitude = 1.0;
    for (int q = 0; q < 6; ++q) {
      std::vector<double> row(1000);
      for (std::size_t m = 0; m < row.size(); ++m) row[m] = m % 2 == 0 ? amplitude : -amplitude;
      rows.push_back(row);
      amplitude *= std::sqrt(r.variance_factor);
    }
    EXPECT_NEAR(ComposedHurst(rows, 2), r.H, 1e-14);
  }
}

class HurstOfDecomposition : public ::testing::Test {
 protected:
  void Decompose(const std::vector<double>& x, int32_t rows, int32_t max_iter) {
    ASSERT_TRUE(emd.set_emd(max_iter, rows, static_cast<int32_t>(x.size())).ok());
    emd.dec_emd(x);
  }
  std::vector<std::vector<double>> Rows(int32_t first, int32_t last) const {
    std::vector<std::vector<double>> rows;
    for (int32_t q = first; q <= last; ++q) {
      const auto row = emd.table().row(q - 1);
      rows.emplace_back(row.begin(), row.end());
    }
    return rows;
  }
  std::ostringstream console;
  emd_estimator emd{PrintingTo(console)};
};

// hurst_emd is the composition of Variance, the base-2 logarithm as a
// quotient of natural logarithms, LinReg and 0.5·slope + 1.
TEST_F(HurstOfDecomposition, IsTheVarianceSlopeComposition) {
  Decompose(vardel_test::TonesAndNoise(4000, 31), 7, 600);
  for (const auto& [first, last] :
       std::vector<std::pair<int32_t, int32_t>>{{1, 7}, {2, 6}, {3, 4}, {1, 2}}) {
    SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
    const auto h = emd.hurst_emd(first, last);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(SameBits(ComposedHurst(Rows(first, last), first), *h))
        << *h << " vs " << ComposedHurst(Rows(first, last), first);
  }
  EXPECT_EQ(console.str(), "");
}

// For white noise the variances of successive IMFs roughly halve, so H comes
// out near 0.5. On 8192 samples, IMFs 2 to 7 give about 0.58 with a standard
// deviation of about 0.035 per signal (EMD of white noise halves the
// variances a little less than exactly), so the mean of four signals lies
// within 0.15 of 0.5 with a wide margin.
TEST_F(HurstOfDecomposition, WhiteNoiseIsNearOneHalf) {
  double total = 0;
  for (uint64_t seed = 32; seed < 36; ++seed) {
    Decompose(Noise(8192, seed), 8, 600);
    const auto h = emd.hurst_emd(2, 7);
    ASSERT_TRUE(h.ok());
    total += *h;
  }
  EXPECT_NEAR(total / 4, 0.5, 0.15);
}

TEST_F(HurstOfDecomposition, SinglePointGivesNaN) {
  Decompose(vardel_test::TonesAndNoise(2000, 33), 4, 600);
  for (int32_t q = 1; q <= 4; ++q) {
    const auto h = emd.hurst_emd(q, q);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(std::isnan(*h)) << "IMF " << q;
  }
}

// With sifting disabled row 0 takes the whole input and the other rows are
// zero, whose logarithm of variance is -infinity.
TEST_F(HurstOfDecomposition, ZeroRowGivesNaN) {
  Decompose(vardel_test::TonesAndNoise(2000, 34), 4, 0);
  for (const auto& [first, last] :
       std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {1, 4}, {2, 4}}) {
    const auto h = emd.hurst_emd(first, last);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(std::isnan(*h)) << first << ".." << last;
  }
}

}  // namespace
