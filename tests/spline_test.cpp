// The natural cubic spline on the sample grid: exact small cases, the
// interval walk, agreement with an independently solved spline, and the
// zero-width and NaN reports.
#include "emd_estimator/spline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::SameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The coefficients of the spline, formed in double precision with the
// operation order the tool uses, so that single samples evaluated on a chosen
// interval can be compared bit for bit.
struct Coefficients {
  std::vector<int32_t> x;
  std::vector<double> y, b, c, d;

  Coefficients(std::vector<int32_t> xs, std::vector<double> ys)
      : x(std::move(xs)), y(std::move(ys)) {
    const auto K = static_cast<int32_t>(x.size());
    std::vector<double> h(K, 0.0), alpha(K, 0.0), mu(K, 0.0), z(K, 0.0);
    b.assign(K, 0.0);
    c.assign(K, 0.0);
    d.assign(K, 0.0);
    h[0] = x[1] - x[0];
    for (int32_t i = 1; i <= K - 2; ++i) {
      h[i] = x[i + 1] - x[i];
      const double s = x[i + 1] - x[i - 1];
      alpha[i] = (3 * (h[i] * y[i - 1] + (h[i - 1] * y[i + 1] - s * y[i]))) / (h[i - 1] * h[i]);
    }
    for (int32_t i = 1; i <= K - 2; ++i) {
      const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - mu[i - 1] * h[i - 1];
      mu[i] = h[i] / l;
      z[i] = (alpha[i] - z[i - 1] * h[i - 1]) / l;
    }
    for (int32_t i = K - 2; i >= 0; --i) {
      c[i] = z[i] - mu[i] * c[i + 1];
      b[i] = (y[i + 1] - y[i]) / h[i] - ((2 * c[i] + c[i + 1]) * h[i]) / 3;
      d[i] = (c[i + 1] - c[i]) / (3 * h[i]);
    }
  }

  // Sample j evaluated on interval i.
  double Eval(int32_t i, int32_t j) const {
    const double dx = j - x[i];
    return ((y[i] + b[i] * dx) + (c[i] * dx) * dx) + ((d[i] * dx) * dx) * dx;
  }

  // The interval each sample 0 .. N-1 is evaluated on: the start search
  // moves on while the right knot is negative, at most N times; the walk
  // moves on after a sample that falls on the right knot, never beyond the
  // last interval.
  std::vector<int32_t> Walk(int32_t N) const {
    const auto K = static_cast<int32_t>(x.size());
    int32_t i = 0;
    for (int32_t moves = 0; moves < N && x[i + 1] < 0; ++moves) ++i;
    std::vector<int32_t> intervals(N);
    for (int32_t j = 0; j < N; ++j) {
      intervals[j] = i;
      if (j == x[i + 1] && i < K - 2) ++i;
    }
    return intervals;
  }
};

// An independent natural cubic spline: the second derivatives M solve the
// full K x K system (M[0] = M[K-1] = 0 and the continuity equations) by
// Gaussian elimination with partial pivoting in long double, and the spline
// is evaluated in its symmetric two-sided form.
std::vector<long double> IndependentSpline(const std::vector<int32_t>& x,
                                           const std::vector<double>& y, int32_t N) {
  const auto K = static_cast<int32_t>(x.size());
  std::vector<std::vector<long double>> A(K, std::vector<long double>(K + 1, 0.0L));
  A[0][0] = 1;
  A[K - 1][K - 1] = 1;
  for (int32_t i = 1; i < K - 1; ++i) {
    const long double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    A[i][i - 1] = h0;
    A[i][i] = 2 * (h0 + h1);
    A[i][i + 1] = h1;
    A[i][K] = 6 * ((static_cast<long double>(y[i + 1]) - y[i]) / h1 -
                   (static_cast<long double>(y[i]) - y[i - 1]) / h0);
  }
  for (int32_t col = 0; col < K; ++col) {
    int32_t pivot = col;
    for (int32_t r = col + 1; r < K; ++r) {
      if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) pivot = r;
    }
    std::swap(A[col], A[pivot]);
    for (int32_t r = col + 1; r < K; ++r) {
      const long double f = A[r][col] / A[col][col];
      if (f == 0) continue;
      for (int32_t k = col; k <= K; ++k) A[r][k] -= f * A[col][k];
    }
  }
  std::vector<long double> M(K);
  for (int32_t r = K - 1; r >= 0; --r) {
    long double s = A[r][K];
    for (int32_t k = r + 1; k < K; ++k) s -= A[r][k] * M[k];
    M[r] = s / A[r][r];
  }
  std::vector<long double> out(N);
  for (int32_t j = 0; j < N; ++j) {
    int32_t i = 0;
    while (i < K - 2 && x[i + 1] < j) ++i;
    const long double h = x[i + 1] - x[i];
    const long double left = x[i + 1] - j, right = j - x[i];
    out[j] = M[i] * left * left * left / (6 * h) + M[i + 1] * right * right * right / (6 * h) +
             (y[i] / h - M[i] * h / 6) * left + (y[i + 1] / h - M[i + 1] * h / 6) * right;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string KnotText(const std::vector<int32_t>& x, int32_t i) {
  if (i < 0 || i >= static_cast<int32_t>(x.size())) return "(none)";
  return std::to_string(x[i]);
}

struct RandomKnots {
  std::vector<int32_t> x;
  std::vector<double> y;
  int32_t N;
};

// Strictly increasing knots beginning at or below 0 and ending at or above N,
// at least two of them and gaps of at most 25. With `deep` the first knot
// may lie further left than -N.
RandomKnots MakeRandomKnots(vardel_test::Random& random, bool deep = false) {
  RandomKnots k;
  k.N = random.Int(1, random.Uniform() < 0.3 ? 12 : 300);
  const int32_t min_knots = random.Int(2, 12);
  const int32_t max_gap = random.Int(1, 25);
  const double scale = std::pow(10.0, random.Int(-3, 3));
  int32_t pos = random.Int(deep ? -12 : -std::min(k.N, 12), 0);
  while (static_cast<int32_t>(k.x.size()) < min_knots || k.x.back() < k.N) {
    k.x.push_back(pos);
    k.y.push_back(scale * random.Gaussian());
    pos += random.Int(1, max_gap);
  }
  // Sometimes the last knot lands exactly on N.
  const auto K = k.x.size();
  if (random.Uniform() < 0.3 && k.x[K - 1] > k.N && k.x[K - 2] < k.N) k.x[K - 1] = k.N;
  return k;
}

TEST(Spline, TwoKnotsGiveTheStraightLine) {
  const std::vector<int32_t> x{-3, 60};
  const std::vector<double> y{1.0, 2.0};
  std::ostringstream console;
  const auto out = Spline(2, x, y, 50, PrintingTo(console));
  ASSERT_EQ(out.size(), 50u);
  // With c and d zero, each sample is y[0] + b[0]·dx with b[0] = 1/63.
  std::vector<double> want(50);
  for (int32_t j = 0; j < 50; ++j) want[j] = 1.0 + (1.0 / 63.0) * (j + 3);
  EXPECT_TRUE(BitsEqual(want, out));
  for (int32_t j = 0; j < 50; ++j) EXPECT_NEAR(out[j], 1.0 + (j + 3) / 63.0, 4e-16) << j;
  EXPECT_EQ(console.str(), "");
}

TEST(Spline, ThreeEqualValuesGiveExactlyThatValue) {
  const std::vector<int32_t> x{-4, 3, 20};
  const std::vector<double> y{2.0, 2.0, 2.0};
  std::ostringstream console;
  const auto out = Spline(3, x, y, 10, PrintingTo(console));
  EXPECT_TRUE(BitsEqual(std::vector<double>(10, 2.0), out));
  EXPECT_EQ(console.str(), "");
}

TEST(Spline, FirstKnotAtZeroReturnsItsValueAtSampleZero) {
  vardel_test::Random random(7);
  for (int trial = 0; trial < 50; ++trial) {
    RandomKnots k = MakeRandomKnots(random);
    const int32_t shift = k.x[0];
    for (auto& p : k.x) p -= shift;  // first knot now at 0
    std::ostringstream console;
    const auto out = Spline(static_cast<int32_t>(k.x.size()), k.x, k.y, k.N, PrintingTo(console));
    EXPECT_TRUE(SameBits(out[0], k.y[0]))
        << "trial " << trial << ": " << out[0] << " vs " << k.y[0];
  }
}

TEST(Spline, LeadingNegativeKnotsStartOnTheIntervalEndingAtZero) {
  const std::vector<int32_t> x{-7, -2, 0, 5, 9, 14};
  const std::vector<double> y{0.3, -1.1, 0.7123, 2.9, -0.4, 1.3};
  const Coefficients coefficients(x, y);
  // Sample 0 on interval 1 (dx = 2) and on interval 2 (dx = 0) differ, so
  // the comparison below tells which interval was used.
  ASSERT_FALSE(SameBits(coefficients.Eval(1, 0), coefficients.Eval(2, 0)));
  std::ostringstream console;
  const auto out = Spline(6, x, y, 12, PrintingTo(console));
  EXPECT_TRUE(SameBits(out[0], coefficients.Eval(1, 0)));
  EXPECT_NEAR(out[0], 0.7123, 1e-14);
  EXPECT_TRUE(SameBits(out[1], coefficients.Eval(2, 1)));
  EXPECT_EQ(console.str(), "");
}

// The start search makes at most N moves: with more negative right knots
// than samples, the samples are extrapolated from the interval it stops on.
TEST(Spline, StartSearchMakesAtMostNMoves) {
  const std::vector<int32_t> x{-10, -9, -8, -7, -6, 5};
  const std::vector<double> y{1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  const Coefficients coefficients(x, y);
  std::ostringstream console;
  const auto out = Spline(6, x, y, 2, PrintingTo(console));
  EXPECT_TRUE(
      BitsEqual(std::vector<double>{coefficients.Eval(2, 0), coefficients.Eval(2, 1)}, out));
  EXPECT_EQ(console.str(), "");
}

TEST(Spline, SampleOnInteriorKnotUsesTheIntervalEndingThere) {
  const std::vector<int32_t> x{-3, 4, 10, 17, 25};
  const std::vector<double> y{1.5, -0.25, 3.75, 0.125, -2.0};
  const Coefficients coefficients(x, y);
  std::ostringstream console;
  const auto out = Spline(5, x, y, 22, PrintingTo(console));
  for (int32_t i = 1; i <= 3; ++i) {
    const int32_t knot = x[i];
    SCOPED_TRACE("knot " + std::to_string(knot));
    EXPECT_TRUE(SameBits(out[knot], coefficients.Eval(i - 1, knot)));
    EXPECT_NEAR(out[knot], y[i], 1e-14 * 4);
    EXPECT_TRUE(SameBits(out[knot + 1], coefficients.Eval(i, knot + 1)));
  }
  EXPECT_EQ(console.str(), "");
}

// Every sample follows the documented coefficient formulas, evaluation
// grouping and interval walk.
TEST(Spline, RandomKnotsMatchTheDocumentedArithmeticBitForBit) {
  vardel_test::Random random(11);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomKnots k = MakeRandomKnots(random, /*deep=*/true);
    const Coefficients coefficients(k.x, k.y);
    const auto walk = coefficients.Walk(k.N);
    std::vector<double> want(k.N);
    for (int32_t j = 0; j < k.N; ++j) want[j] = coefficients.Eval(walk[j], j);
    std::ostringstream console;
    const auto out = Spline(static_cast<int32_t>(k.x.size()), k.x, k.y, k.N, PrintingTo(console));
    ASSERT_TRUE(BitsEqual(want, out))
        << "trial " << trial << ", K = " << k.x.size() << ", N = " << k.N;
    EXPECT_EQ(console.str(), "");
  }
}

// Agreement with an independently solved natural spline. The tolerance is
// about 450 ulps of the largest knot value: the double solve is a diagonally
// dominant tridiagonal sweep and the cubic's terms stay within a small
// multiple of the knot values, so errors stay near 1e-14 of that value.
TEST(Spline, RandomKnotsMatchAnIndependentNaturalSpline) {
  vardel_test::Random random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    const RandomKnots k = MakeRandomKnots(random);
    std::ostringstream console;
    const auto out = Spline(static_cast<int32_t>(k.x.size()), k.x, k.y, k.N, PrintingTo(console));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(k.N));
    const auto want = IndependentSpline(k.x, k.y, k.N);
    double scale = 0;
    for (double v : k.y) scale = std::max(scale, std::fabs(v));
    for (int32_t j = 0; j < k.N; ++j) {
      ASSERT_NEAR(out[j], static_cast<double>(want[j]), 1e-13 * scale)
          << "trial " << trial << ", sample " << j << ", K = " << k.x.size();
    }
    EXPECT_EQ(console.str(), "");
  }
}

// The workspace form gives the same samples as the owning form, whatever
// the workspace held from earlier, larger or smaller calls.
TEST(Spline, WorkspaceFormMatchesOwningForm) {
  vardel_test::Random random(99);
  SplineWorkspace ws;
  for (int trial = 0; trial < 100; ++trial) {
    const RandomKnots k = MakeRandomKnots(random);
    const auto K = static_cast<int32_t>(k.x.size());
    std::ostringstream console;
    const auto want = Spline(K, k.x, k.y, k.N, PrintingTo(console));
    std::vector<double> out(k.N, kNaN);
    SplineInto(ws, K, k.x.data(), k.y.data(), k.N, out.data(), PrintingTo(console));
    ASSERT_TRUE(BitsEqual(want, out)) << "trial " << trial;
    EXPECT_EQ(console.str(), "");
  }
}

struct ZeroWidthCase {
  std::string name;
  std::vector<int32_t> x;
  int32_t N;
  std::vector<std::string> report;  // empty: no zero-width lines at all
};

// Test names carry the case; print only that.
void PrintTo(const ZeroWidthCase& c, std::ostream* os) { *os << c.name; }

class ZeroWidthReport : public ::testing::TestWithParam<ZeroWidthCase> {};

// A zero-width report comes while the widths are formed, before any sample
// is evaluated; every further line belongs to a NaN report of a NaN sample.
TEST_P(ZeroWidthReport, WritesOnePairForEachEmptyInteriorInterval) {
  const ZeroWidthCase& c = GetParam();
  const auto K = static_cast<int32_t>(c.x.size());
  std::vector<double> y(K);
  for (int32_t i = 0; i < K; ++i) y[i] = 0.5 * i - (i % 2);
  std::ostringstream console;
  const auto out = Spline(K, c.x, y, c.N, PrintingTo(console));
  EXPECT_EQ(out.size(), static_cast<std::size_t>(c.N));

  const auto lines = Lines(console.str());
  ASSERT_GE(lines.size(), c.report.size());
  for (std::size_t l = 0; l < c.report.size(); ++l) EXPECT_EQ(lines[l], c.report[l]);
  const auto nan_samples =
      std::count_if(out.begin(), out.end(), [](double v) { return std::isnan(v); });
  EXPECT_EQ(lines.size() - c.report.size(), 2 * static_cast<std::size_t>(nan_samples));
  for (std::size_t l = c.report.size(); l < lines.size(); l += 2) {
    EXPECT_EQ(lines[l].rfind(" Erro no output[", 0), 0u) << lines[l];
  }
  EXPECT_EQ(console.str().find("Deu zebra", c.report.empty() ? 0 : 1), std::string::npos)
      << console.str();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroWidthReport,
    ::testing::Values(ZeroWidthCase{"KnotsTwoAndThreeEqual",
                                    {-3, 1, 4, 4, 9, 15},
                                    12,
                                    {"Deu zebra no h para x[i] = 4 / i = 3 / fim = 12",
                                     "x[i-2] = -3, x[i-1] = 1, x[i] = 4, x[i+1] = 4"}},
                      ZeroWidthCase{"KnotsOneAndTwoEqual",
                                    {-3, 4, 4, 9, 15},
                                    12,
                                    {"Deu zebra no h para x[i] = 4 / i = 2 / fim = 12",
                                     "x[i-2] = (none), x[i-1] = -3, x[i] = 4, x[i+1] = 4"}},
                      ZeroWidthCase{"KnotsZeroAndOneEqual", {-2, -2, 5, 12}, 10, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Spline, ZeroWidthAtTheStartWritesNoZeroWidthLine) {
  std::ostringstream console;
  const std::vector<int32_t> x{-2, -2, 5, 12};
  const std::vector<double> y{1, 2, 3, 4};
  const auto out = Spline(4, x, y, 10, PrintingTo(console));
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(console.str().find("Deu zebra"), std::string::npos);
}

struct NaNReportCase {
  std::string name;
  std::vector<int32_t> x;
  std::vector<double> y;
  int32_t N;
};

// Test names carry the case; print only that.
void PrintTo(const NaNReportCase& c, std::ostream* os) { *os << c.name; }

class NaNReport : public ::testing::TestWithParam<NaNReportCase> {};

TEST_P(NaNReport, WritesOnePairPerNaNSampleAndNothingElse) {
  const NaNReportCase& c = GetParam();
  const auto K = static_cast<int32_t>(c.x.size());
  const Coefficients coefficients(c.x, c.y);
  std::ostringstream console;
  const auto out = Spline(K, c.x, c.y, c.N, PrintingTo(console));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(c.N));

  std::vector<int32_t> nan_samples;
  for (int32_t j = 0; j < c.N; ++j) {
    if (std::isnan(out[j])) nan_samples.push_back(j);
  }
  ASSERT_FALSE(nan_samples.empty());
  const auto lines = Lines(console.str());
  ASSERT_EQ(lines.size(), 2 * nan_samples.size()) << console.str();

  const std::regex first(
      R"(^ Erro no output\[(\d+)\]\. / d\[i\] = (\S+)\. i = (\d+)\. n = (\d+)$)");
  for (std::size_t r = 0; r < nan_samples.size(); ++r) {
    const int32_t j = nan_samples[r];
    SCOPED_TRACE("sample " + std::to_string(j));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2 * r], m, first)) << lines[2 * r];
    EXPECT_EQ(std::stoi(m[1]), j);
    const int32_t i = coefficients.Walk(c.N)[j];
    EXPECT_EQ(std::stoi(m[3]), i);
    EXPECT_EQ(std::stoi(m[4]), K);
    if (std::isnan(coefficients.d[i])) {
      EXPECT_NE(m[2].str().find("nan"), std::string::npos) << m[2];
    } else {
      std::ostringstream d;
      d << coefficients.d[i];
      EXPECT_EQ(m[2].str(), d.str());
    }
    const std::string second = KnotText(c.x, i - 2) + " / " + KnotText(c.x, i - 1) + " / " +
                               KnotText(c.x, i) + " / " + KnotText(c.x, i + 1) + " / " +
                               KnotText(c.x, i + 2) + " / " + std::to_string(c.N);
    EXPECT_EQ(lines[2 * r + 1], second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NaNReport,
    ::testing::Values(
        NaNReportCase{"InteriorValue", {-4, 2, 6, 11, 15, 23}, {1, -1, kNaN, 2, 0, 1}, 20},
        NaNReportCase{"FirstValue", {-1, 3, 8, 12}, {kNaN, 0.5, 1, 2}, 10},
        NaNReportCase{"TwoKnots", {0, 5}, {1, kNaN}, 5},
        NaNReportCase{"LastValue", {-3, 0, 4, 9, 16}, {1, 2, 3, 4, kNaN}, 16}),
    [](const auto& info) { return info.param.name; });

TEST(Spline, InfiniteSamplesAreNotReported) {
  // b[0] is +inf and dx is at least 1, so every sample is +inf.
  const std::vector<int32_t> x{-1, 9};
  const std::vector<double> y{0.0, kInf};
  std::ostringstream console;
  const auto out = Spline(2, x, y, 8, PrintingTo(console));
  EXPECT_TRUE(BitsEqual(std::vector<double>(8, kInf), out));
  EXPECT_EQ(console.str(), "");
}

}  // namespace
