// The sifting decomposer: rows without sifting, the first sifting step, the
// stop rules and the iteration limit against a step-by-step replay, the
// residue bookkeeping, repeated use and sizing.
#include "emd_estimator/emd_estimator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bits.hpp"
#include "emd_estimator/spline.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::TonesAndNoise;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Rows = std::vector<std::vector<double>>;

struct Decomposition {
  Rows rows;
  std::vector<int32_t> iterations;
};

// The estimator's current table and iteration counts, copied out.
Decomposition Snapshot(const emd_estimator& emd) {
  Decomposition d;
  const ImfTable& table = emd.table();
  for (int32_t r = 0; r < table.rows(); ++r)
    d.rows.emplace_back(table.row(r).begin(), table.row(r).end());
  d.iterations.assign(emd.iterations().begin(), emd.iterations().end());
  return d;
}

// Runs dec_emd and copies the table out; the console must stay silent.
Decomposition Decompose(const std::vector<double>& x, int32_t num_imf, int32_t max_iter) {
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  EXPECT_TRUE(emd.set_emd(max_iter, num_imf, static_cast<int32_t>(x.size())).ok());
  const ImfTable& table = emd.dec_emd(x);
  EXPECT_EQ(table.rows(), num_imf);
  Decomposition d;
  for (int32_t r = 0; r < table.rows(); ++r) {
    EXPECT_EQ(table.row(r).size(), x.size());
    d.rows.emplace_back(table.row(r).begin(), table.row(r).end());
  }
  d.iterations.assign(emd.iterations().begin(), emd.iterations().end());
  EXPECT_EQ(console.str(), "");
  return d;
}

// The envelopes' mean subtracted once from h, with the given symmetry points
// (ignored when either list has three extrema or fewer).
std::vector<double> SiftOnce(const std::vector<double>& h, int32_t a, int32_t b) {
  const auto n = static_cast<int32_t>(h.size());
  Emd e;
  e.Init(n);
  e.minmax(h.data(), n);
  const std::vector<int32_t> min_pos(e.Min_x().begin(), e.Min_x().end());
  const std::vector<int32_t> max_pos(e.Max_x().begin(), e.Max_x().end());
  const std::vector<double> min_val(e.Min_y().begin(), e.Min_y().end());
  const std::vector<double> max_val(e.Max_y().begin(), e.Max_y().end());
  const int32_t n_min = e.Min(), n_max = e.Max();
  e.Free();
  std::ostringstream console;
  const bool two = n_min > 3 && n_max > 3;
  const auto lower = two ? SplineMirror2(n_min, min_pos, min_val, n, a, b, PrintingTo(console))
                         : SplineMirror(n_min, min_pos, min_val, n, PrintingTo(console));
  const auto upper = two ? SplineMirror2(n_max, max_pos, max_val, n, a, b, PrintingTo(console))
                         : SplineMirror(n_max, max_pos, max_val, n, PrintingTo(console));
  std::vector<double> out(h);
  for (int32_t m = 0; m < n; ++m) out[m] = out[m] - 0.5 * (lower[m] + upper[m]);
  return out;
}

// A replay of the decomposition, step by step, built on the extrema finder
// and the envelope builders.
Decomposition Replay(const std::vector<double>& x, int32_t K, int32_t L) {
  const auto n = static_cast<int32_t>(x.size());
  Decomposition out;
  std::vector<double> residue(x);
  Emd e;
  e.Init(n);
  std::ostringstream console;
  for (int32_t i = 0; i < K; ++i) {
    e.minmax(residue.data(), n);
    std::vector<double> h(residue);
    int32_t j = 0;
    if (e.Min() <= 2 || e.Max() <= 2) {
      if (i != K - 1) h.assign(n, 0.0);
    } else {
      while (j < L) {
        const int32_t n_min = e.Min(), n_max = e.Max();
        const std::vector<int32_t> min_pos(e.Min_x().begin(), e.Min_x().end());
        const std::vector<int32_t> max_pos(e.Max_x().begin(), e.Max_x().end());
        const std::vector<double> min_val(e.Min_y().begin(), e.Min_y().end());
        const std::vector<double> max_val(e.Max_y().begin(), e.Max_y().end());
        int32_t a, b;
        if (min_pos[0] > max_pos[0]) {
          a = h[0] > min_val[0] ? max_pos[0] : 0;
        } else {
          a = max_val[0] > h[0] ? min_pos[0] : 0;
        }
        if (min_pos[n_min - 1] > max_pos[n_max - 1]) {
          b = max_val[n_max - 1] > h[n - 1] ? min_pos[n_min - 1] : n - 1;
        } else {
          b = h[n - 1] > min_val[n_min - 1] ? max_pos[n_max - 1] : n - 1;
        }
        const bool two = n_min > 3 && n_max > 3;
        const auto lower =
            two ? SplineMirror2(n_min, min_pos, min_val, n, a, b, PrintingTo(console))
                : SplineMirror(n_min, min_pos, min_val, n, PrintingTo(console));
        const auto upper =
            two ? SplineMirror2(n_max, max_pos, max_val, n, a, b, PrintingTo(console))
                : SplineMirror(n_max, max_pos, max_val, n, PrintingTo(console));
        int32_t above_05 = 0, at_or_above_3 = 0;
        for (int32_t m = 0; m < n; ++m) {
          const double mean = 0.5 * (lower[m] + upper[m]);
          h[m] = h[m] - mean;
          const double amp = 0.5 * (upper[m] - lower[m]);
          const double r = std::fabs(mean / amp);
          if (r >= 0.3) ++at_or_above_3;
          if (r > 0.05) ++above_05;
        }
        ++j;
        e.minmax(h.data(), n);
        int32_t crossings = 0;
        for (int32_t m = 1; m < n; ++m) {
          if (h[m - 1] * h[m] < 0) ++crossings;
        }
        if (0.05 * n > above_05 && at_or_above_3 == 0 &&
            std::abs(e.Min() + e.Max() - crossings) <= 1) {
          break;
        }
        if (e.Min() + e.Max() <= 3) break;
      }
    }
    for (int32_t m = 0; m < n; ++m) residue[m] = residue[m] - h[m];
    out.rows.push_back(h);
    out.iterations.push_back(j);
  }
  e.Free();
  return out;
}

void ExpectSameDecomposition(const Decomposition& want, const Decomposition& got) {
  ASSERT_EQ(want.rows.size(), got.rows.size());
  EXPECT_EQ(want.iterations, got.iterations);
  for (std::size_t r = 0; r < want.rows.size(); ++r) {
    EXPECT_TRUE(BitsEqual(want.rows[r], got.rows[r])) << "row " << r;
  }
}

// The input minus every row, in ascending row order.
std::vector<double> CallerResidue(const std::vector<double>& x, const Rows& rows) {
  std::vector<double> residue(x);
  for (const auto& row : rows) {
    for (std::size_t m = 0; m < residue.size(); ++m) residue[m] = residue[m] - row[m];
  }
  return residue;
}

// ---------------------------------------------------------------------------
// Rows that are not sifted.

struct UnsiftedCase {
  std::string name;
  std::vector<double> signal;
  int32_t num_imf;
  int32_t max_iter;
};

// Test names carry the case; print only that.
void PrintTo(const UnsiftedCase& c, std::ostream* os) { *os << c.name; }

class Unsifted : public ::testing::TestWithParam<UnsiftedCase> {};

// Too few extrema (or no sifting allowed and too few extrema): every row is
// zero except the last, which holds the input; the final residue is zero.
TEST_P(Unsifted, LastRowHoldsTheInputAndTheOthersAreZero) {
  const UnsiftedCase& c = GetParam();
  const Decomposition d = Decompose(c.signal, c.num_imf, c.max_iter);
  ASSERT_EQ(d.rows.size(), static_cast<std::size_t>(c.num_imf));
  for (int32_t r = 0; r + 1 < c.num_imf; ++r) {
    EXPECT_TRUE(BitsEqual(std::vector<double>(c.signal.size(), 0.0), d.rows[r])) << "row " << r;
  }
  EXPECT_TRUE(BitsEqual(c.signal, d.rows.back()));
  EXPECT_EQ(d.iterations, std::vector<int32_t>(c.num_imf, 0));
  EXPECT_TRUE(
      BitsEqual(std::vector<double>(c.signal.size(), 0.0), CallerResidue(c.signal, d.rows)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unsifted,
    ::testing::Values(
        UnsiftedCase{"Constant", std::vector<double>(40, 1.25), 4, 600},
        UnsiftedCase{"Rising", {-3, -1, 0, 0.5, 2, 7, 7.5, 11}, 4, 600},
        UnsiftedCase{"Falling", {11, 9, 2, 0, -0.5, -4, -9}, 3, 600},
        UnsiftedCase{"NoSamples", {}, 3, 600}, UnsiftedCase{"OneSample", {2.5}, 3, 600},
        UnsiftedCase{"TwoSamples", {1.0, -1.0}, 3, 600},
        UnsiftedCase{"SingleRow", {0, 1, 0, 1, 0}, 1, 600},
        UnsiftedCase{"ThreeMinimaTwoMaxima", {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0}, 3, 600},
        UnsiftedCase{"TwoMinimaThreeMaxima", {0, 1, 0, -1, 0, 1, 0, -1, 0, 1, 0}, 3, 600},
        UnsiftedCase{"LimitZeroTooFewExtrema", {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0}, 3, 0},
        UnsiftedCase{"NegativeLimitTooFewExtrema", {0, 1, 0, -1, 0, 1, 0, -1, 0, 1, 0}, 2, -4}),
    [](const auto& info) { return info.param.name; });

TEST(Decomposer, NoRows) {
  const auto x = TonesAndNoise(500, 1);
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_TRUE(emd.set_emd(600, 0, 500).ok());
  const ImfTable& table = emd.dec_emd(x);
  EXPECT_EQ(table.rows(), 0);
  EXPECT_TRUE(emd.iterations().empty());
  EXPECT_EQ(console.str(), "");
}

// With no sifting allowed, a first row that passes the exhaustion test takes
// the whole input; the residue is then zero and every later row is zero.
TEST(Decomposer, IterationLimitZeroMovesTheInputIntoRowZero) {
  const auto x = TonesAndNoise(1500, 2);
  for (const int32_t limit : {0, -1, -600}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const Decomposition d = Decompose(x, 4, limit);
    ASSERT_EQ(d.rows.size(), 4u);
    EXPECT_TRUE(BitsEqual(x, d.rows[0]));
    for (int r = 1; r < 4; ++r) {
      EXPECT_TRUE(BitsEqual(std::vector<double>(x.size(), 0.0), d.rows[r])) << "row " << r;
    }
    EXPECT_EQ(d.iterations, std::vector<int32_t>(4, 0));
  }
}

// ---------------------------------------------------------------------------
// The first sifting step.

// Three maxima and three minima: row 0 is sifted, and its first iteration
// uses one mirrored knot per side for both envelopes.
TEST(Decomposer, ThirteenSamplesSiftWithOneMirroredKnotPerSide) {
  const std::vector<double> x{0, 1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0};
  {
    const Decomposition one_step = Decompose(x, 1, 1);
    EXPECT_EQ(one_step.iterations, std::vector<int32_t>{1});
    EXPECT_TRUE(BitsEqual(SiftOnce(x, -1, -1), one_step.rows[0]));
  }
  const Decomposition d = Decompose(x, 3, 600);
  EXPECT_GE(d.iterations[0], 1);
  ExpectSameDecomposition(Replay(x, 3, 600), d);
}

// Stop rule 1: 0, 1, 0, 1, ... has flat envelopes at 1 and 0. The first step
// leaves h = -0.5, 0.5, ... but its mean-to-spread ratio is 1 everywhere,
// so sifting goes on; the second step's envelopes are +-0.5 with zero mean,
// no sample counts, six extrema against seven crossings, and the row ends.
// The residue 0.5 has no extrema and moves into the last row.
TEST(Decomposer, StopRuleOneAfterTwoSteps) {
  const std::vector<double> x{0, 1, 0, 1, 0, 1, 0, 1};
  const Decomposition d = Decompose(x, 2, 600);
  EXPECT_EQ(d.iterations, (std::vector<int32_t>{2, 0}));
  EXPECT_TRUE(
      BitsEqual(std::vector<double>{-0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5}, d.rows[0]));
  EXPECT_TRUE(BitsEqual(std::vector<double>(8, 0.5), d.rows[1]));
}

// Stop rule 2: after one step these short signals keep three extrema or
// fewer, so the row ends after that step even with a limit of 600.
TEST(Decomposer, StopRuleTwoWhenThreeExtremaOrFewerRemain) {
  const std::vector<std::vector<double>> signals{
      {-2.596473297192277, 0.5603785207308849, 0.49703264834766736, 0.89620885936583061,
       -1.3304946116818737, 1.275624658449876, -0.32167115064618618, -0.11759824672917774},
      {-1.5416821505437712, 0.57061652468985513, -0.5965087108174747, 1.1565882247095947,
       -6.2489120274676022, 6.0738054024694446, 3.6442241877240331, 4.7717722614197431,
       -0.057727607879606069}};
  for (const auto& x : signals) {
    SCOPED_TRACE("n = " + std::to_string(x.size()));
    const auto n = static_cast<int32_t>(x.size());
    const auto once = SiftOnce(x, -1, -1);
    Emd e;
    e.Init(n);
    e.minmax(x.data(), n);
    ASSERT_GE(e.Min(), 3);
    ASSERT_GE(e.Max(), 3);
    e.minmax(once.data(), n);
    ASSERT_LE(e.Min() + e.Max(), 3) << "the case must leave three extrema or fewer";
    e.Free();
    const Decomposition d = Decompose(x, 1, 600);
    EXPECT_EQ(d.iterations, std::vector<int32_t>{1});
    EXPECT_TRUE(BitsEqual(once, d.rows[0]));
    ExpectSameDecomposition(Replay(x, 3, 600), Decompose(x, 3, 600));
  }
}

struct FirstStepCase {
  std::string name;
  std::vector<double> signal;
  int32_t a, b;  // the symmetry points the first step must use
};

// Test names carry the case; print only that.
void PrintTo(const FirstStepCase& c, std::ostream* os) { *os << c.name; }

class FirstStep : public ::testing::TestWithParam<FirstStepCase> {};

// With four or more extrema of each kind the first step mirrors two knots
// per side about the symmetry points; the cases cover each choice at each
// end. A limit of 1 leaves row 0 as h after exactly that step.
TEST_P(FirstStep, UsesTheseSymmetryPoints) {
  const FirstStepCase& c = GetParam();
  const Decomposition d = Decompose(c.signal, 1, 1);
  EXPECT_EQ(d.iterations, std::vector<int32_t>{1});
  EXPECT_TRUE(BitsEqual(SiftOnce(c.signal, c.a, c.b), d.rows[0]));
}

// Interior: maxima at 1, 3, 5, 7, 9 and minima at 2, 4, 6, 8, 10; the first
// and last samples decide the symmetry points.
std::vector<double> Framed(double first, double last, double sign = 1.0) {
  std::vector<double> x{first, 2, -1, 2.2, -1.1, 1.9, -0.9, 2.1, -1.2, 2, -1, last};
  for (std::size_t m = 1; m + 1 < x.size(); ++m) x[m] *= sign;
  return x;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstStep,
    ::testing::Values(
        // First a maximum, h[0] above the first minimum: a = first maximum.
        // Last a minimum, h[n-1] below the last maximum: b = last minimum.
        FirstStepCase{"MaxFirstAboveMinMinLastBelowMax", Framed(0.5, 0.5), 1, 10},
        // h[0] equal to the first minimum, h[n-1] equal to the last maximum:
        // both comparisons fail and the ends are used.
        FirstStepCase{"MaxFirstAtMinMinLastAtMax", Framed(-1, 2), 0, 11},
        FirstStepCase{"MaxFirstBelowMinMinLastAboveMax", Framed(-3, 5), 0, 11},
        // Mirror images: first a minimum, last a maximum.
        FirstStepCase{"MinFirstBelowMaxMaxLastAboveMin", Framed(-0.5, -0.5, -1), 1, 10},
        FirstStepCase{"MinFirstAtMaxMaxLastAtMin", Framed(1, -2, -1), 0, 11},
        FirstStepCase{"MinFirstAboveMaxMaxLastBelowMin", Framed(3, -5, -1), 0, 11},
        // A NaN first sample awaits a minimum first (now at 2) and fails the
        // comparison, so a is 0; the last sample is ordinary.
        FirstStepCase{"NaNFirstSample", Framed(kNaN, 0.5), 0, 10}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Whole decompositions against the replay: stop rules, the iteration limit,
// the exhaustion test at later rows.

struct ReplayCase {
  std::string name;
  int32_t samples;
  int32_t num_imf;
  int32_t max_iter;
  uint64_t seed;
  double noise;
};

// Test names carry the case; print only that.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class AgainstReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(AgainstReplay, RowsAndIterationsMatch) {
  const ReplayCase& c = GetParam();
  const auto x = TonesAndNoise(c.samples, c.seed, c.noise);
  const Decomposition d = Decompose(x, c.num_imf, c.max_iter);
  ExpectSameDecomposition(Replay(x, c.num_imf, c.max_iter), d);
  for (const int32_t it : d.iterations) {
    EXPECT_GE(it, 0);
    EXPECT_LE(it, std::max(c.max_iter, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgainstReplay,
                         ::testing::Values(ReplayCase{"Short", 60, 3, 600, 3, 0.3},
                                           ReplayCase{"Medium", 700, 5, 600, 4, 0.3},
                                           ReplayCase{"Long", 3000, 7, 600, 5, 0.3},
                                           ReplayCase{"NoiseOnly", 2000, 6, 600, 6, 50.0},
                                           ReplayCase{"ToneOnly", 1000, 3, 600, 7, 0.0},
                                           ReplayCase{"ManyRowsExhaustLate", 400, 12, 600, 8, 0.3},
                                           ReplayCase{"LimitOne", 2000, 5, 1, 9, 0.3},
                                           ReplayCase{"LimitTwo", 2000, 5, 2, 10, 0.3},
                                           ReplayCase{"LimitFive", 800, 4, 5, 11, 0.3}),
                         [](const auto& info) { return info.param.name; });

// A small limit is reached: the row is h after exactly that many steps.
TEST(Decomposer, RowStopsAtTheIterationLimit) {
  const auto x = TonesAndNoise(3000, 12);
  const Decomposition full = Decompose(x, 1, 600);
  ASSERT_GT(full.iterations[0], 2) << "row 0 must need more than two steps for this test";
  for (const int32_t limit : {1, 2}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const Decomposition d = Decompose(x, 3, limit);
    EXPECT_EQ(d.iterations[0], limit);
    const Decomposition one_row = Decompose(x, 1, limit);
    EXPECT_TRUE(BitsEqual(one_row.rows[0], d.rows[0]));
  }
  // One step is the envelope mean subtracted once (symmetry points from the
  // replay's rule, checked in FirstStep).
  EXPECT_TRUE(BitsEqual(Replay(x, 1, 1).rows[0], Decompose(x, 1, 1).rows[0]));
}

// ---------------------------------------------------------------------------
// A realistic signal: the table, the residue, repeated use.

class RealisticSignal : public ::testing::Test {
 protected:
  const std::vector<double> x = TonesAndNoise(3000, 2024);
  static constexpr int32_t kRows = 6;
};

TEST_F(RealisticSignal, TableShapeAndIterations) {
  const std::vector<double> copy = x;
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_TRUE(emd.set_emd(600, kRows, 3000).ok());
  const ImfTable& table = emd.dec_emd(x);
  EXPECT_EQ(table.rows(), kRows);
  EXPECT_EQ(table.samples(), 3000);
  EXPECT_EQ(&table, &emd.table());
  ASSERT_EQ(emd.iterations().size(), static_cast<std::size_t>(kRows));
  EXPECT_GE(emd.iterations()[0], 1);
  for (const int32_t it : emd.iterations()) {
    EXPECT_GE(it, 0);
    EXPECT_LE(it, 600);
  }
  EXPECT_TRUE(BitsEqual(copy, x)) << "the input changed";
  EXPECT_EQ(console.str(), "");
}

// The rows of a decomposition do not depend on how many follow, and the next
// row starts from the residue left by the previous ones: a caller that
// subtracts the rows in ascending order from the input and decomposes that
// into one row gets what the decomposer put in the following row.
TEST_F(RealisticSignal, CallerResidueIsTheDecomposersResidue) {
  for (int32_t rows = 1; rows <= kRows; ++rows) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    const Decomposition d = Decompose(x, rows, 600);
    ASSERT_GT(d.iterations.back(), 0) << "the last row must be sifted for this test";
    const Decomposition longer = Decompose(x, rows + 1, 600);
    for (int32_t r = 0; r < rows; ++r) {
      EXPECT_TRUE(BitsEqual(d.rows[r], longer.rows[r])) << "row " << r;
    }
    const Decomposition next = Decompose(CallerResidue(x, d.rows), 1, 600);
    EXPECT_TRUE(BitsEqual(next.rows[0], longer.rows[rows]));
    EXPECT_EQ(next.iterations[0], longer.iterations[rows]);
  }
}

// Once the residue runs out of extrema, the remaining rows but the last are
// zero, the last holds the residue, and input minus all rows is zero.
TEST(Decomposer, ExhaustedResidueMovesIntoTheLastRow) {
  const auto x = TonesAndNoise(300, 13);
  const Decomposition d = Decompose(x, 14, 600);
  std::size_t first_unsifted = d.rows.size();
  for (std::size_t r = 0; r < d.rows.size(); ++r) {
    if (d.iterations[r] == 0) {
      first_unsifted = r;
      break;
    }
  }
  ASSERT_LT(first_unsifted + 1, d.rows.size()) << "the residue must run out before the last row";
  for (std::size_t r = first_unsifted; r + 1 < d.rows.size(); ++r) {
    EXPECT_TRUE(BitsEqual(std::vector<double>(x.size(), 0.0), d.rows[r])) << "row " << r;
    EXPECT_EQ(d.iterations[r], 0);
  }
  Rows before(d.rows.begin(), d.rows.begin() + static_cast<std::ptrdiff_t>(first_unsifted));
  EXPECT_TRUE(BitsEqual(CallerResidue(x, before), d.rows.back()));
  EXPECT_TRUE(BitsEqual(std::vector<double>(x.size(), 0.0), CallerResidue(x, d.rows)));
}

TEST_F(RealisticSignal, RepeatedDecompositionsAreIdentical) {
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_TRUE(emd.set_emd(600, kRows, 3000).ok());
  const ImfTable& first_table = emd.dec_emd(x);
  const Decomposition first = Snapshot(emd);
  const ImfTable& second_table = emd.dec_emd(x);
  EXPECT_EQ(&first_table, &second_table);
  ExpectSameDecomposition(first, Snapshot(emd));

  // A different signal in between leaves nothing behind.
  const auto other = TonesAndNoise(3000, 77, 2.0);
  emd.dec_emd(other);
  ExpectSameDecomposition(Decompose(other, kRows, 600), Snapshot(emd));
  emd.dec_emd(x);
  ExpectSameDecomposition(first, Snapshot(emd));
  EXPECT_EQ(console.str(), "");
}

TEST_F(RealisticSignal, SizingAgainReplacesTheFirstSizing) {
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_TRUE(emd.set_emd(600, 2, 500).ok());
  const std::vector<double> head(x.begin(), x.begin() + 500);
  emd.dec_emd(head);
  ExpectSameDecomposition(Decompose(head, 2, 600), Snapshot(emd));

  // Larger, then smaller again, with other limits.
  for (const auto& [limit, rows, samples] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
           {600, kRows, 3000}, {3, 4, 800}, {600, 1, 40}}) {
    SCOPED_TRACE("rows " + std::to_string(rows) + ", samples " + std::to_string(samples));
    ASSERT_TRUE(emd.set_emd(limit, rows, samples).ok());
    const std::vector<double> prefix(x.begin(), x.begin() + samples);
    const ImfTable& t = emd.dec_emd(prefix);
    ASSERT_EQ(t.rows(), rows);
    ASSERT_EQ(t.samples(), samples);
    ExpectSameDecomposition(Decompose(prefix, rows, limit), Snapshot(emd));
  }
  EXPECT_EQ(console.str(), "");
}

TEST(Decomposer, NegativeCountsAreRefused) {
  for (const auto& [rows, samples] :
       std::vector<std::pair<int32_t, int32_t>>{{-1, 100}, {3, -1}, {-5, -5}, {INT32_MIN, 10}}) {
    SCOPED_TRACE("rows " + std::to_string(rows) + ", samples " + std::to_string(samples));
    emd_estimator emd;
    for (int twice = 0; twice < 2; ++twice) {
      const vardel::Result<bool> sized = emd.set_emd(600, rows, samples);
      ASSERT_FALSE(sized.ok());
      EXPECT_EQ(sized.error().kind, vardel::ErrorKind::invalid_argument);
      EXPECT_EQ(sized.error().num_imf, rows);
      EXPECT_EQ(sized.error().count, samples);
    }
  }
}

// Longer signals would overflow the 32-bit knot arithmetic of the envelopes.
TEST(Decomposer, TooLongSignalIsRefused) {
  emd_estimator emd;
  for (const int32_t samples : {kMaxEmdSamples + 1, INT32_MAX}) {
    const vardel::Result<bool> sized = emd.set_emd(600, 3, samples);
    ASSERT_FALSE(sized.ok());
    EXPECT_EQ(sized.error().kind, vardel::ErrorKind::too_long);
    EXPECT_EQ(sized.error().count, samples);
    EXPECT_EQ(sized.error().needed, kMaxEmdSamples);
  }
}

TEST(Decomposer, RefusedSizingLeavesAnUsableEstimator) {
  const auto x = TonesAndNoise(400, 14);
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_FALSE(emd.set_emd(600, -2, 400).ok());
  ASSERT_TRUE(emd.set_emd(600, 3, 400).ok());
  const ImfTable& t = emd.dec_emd(x);
  ASSERT_EQ(t.rows(), 3);
  const Decomposition want = Decompose(x, 3, 600);
  for (int32_t r = 0; r < 3; ++r) EXPECT_TRUE(BitsEqual(want.rows[r], t.row(r))) << "row " << r;
}

TEST(Decomposer, NeverSizedEstimatorIsSafeToDestroy) {
  emd_estimator emd;
  EXPECT_EQ(emd.table().rows(), 0);
  EXPECT_TRUE(emd.iterations().empty());
}

TEST(Decomposer, HurstRefusesOutOfRangeImfNumbers) {
  const auto x = TonesAndNoise(2000, 15);
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  ASSERT_TRUE(emd.set_emd(600, 5, 2000).ok());
  emd.dec_emd(x);
  for (const auto& [first, last] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 3}, {-1, 2}, {1, 6}, {4, 3}, {6, 6}, {0, 0}, {INT32_MIN, INT32_MAX}, {5, 1}}) {
    EXPECT_FALSE(emd.hurst_emd(first, last).ok()) << first << ".." << last;
  }
  for (const auto& [first, last] :
       std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {2, 4}, {5, 5}}) {
    EXPECT_TRUE(emd.hurst_emd(first, last).ok()) << first << ".." << last;
  }
}

}  // namespace

// The decomposition that keeps its residue in the input's storage: the same
// rows, and the input ends as the input minus the rows in row order, which is
// what a caller computes; for sifted rows, rows left zero by an exhausted
// residue, a NaN that spreads, and no rows at all.
TEST(Decomposer, InPlaceResidueIsTheInputMinusTheRowsInRowOrder) {
  std::vector<double> with_nan = TonesAndNoise(3000, 4);
  with_nan[1700] = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<double> signal;
    int32_t num_imf;
  } cases[] = {
      {"sifted", TonesAndNoise(5000, 3), 6},
      {"exhausted_early", TonesAndNoise(400, 5, 0.0), 12},
      {"too_few_extrema", {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0}, 3},
      {"nan", with_nan, 4},
      {"no_rows", TonesAndNoise(500, 6), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<int32_t>(c.signal.size());
    std::ostringstream console;
    emd_estimator copying(PrintingTo(console));
    emd_estimator in_place(PrintingTo(console));
    ASSERT_TRUE(copying.set_emd(600, c.num_imf, n).ok());
    ASSERT_TRUE(in_place.set_emd(600, c.num_imf, n).ok());
    const ImfTable& rows = copying.dec_emd(c.signal);
    std::vector<double> storage = c.signal;
    const ImfTable& same = in_place.dec_emd_in_place(storage);
    std::vector<std::vector<double>> row_copies;
    for (int32_t r = 0; r < c.num_imf; ++r) {
      EXPECT_TRUE(BitsEqual(rows.row(r), same.row(r))) << "row " << r;
      row_copies.emplace_back(rows.row(r).begin(), rows.row(r).end());
    }
    EXPECT_TRUE(BitsEqual(CallerResidue(c.signal, row_copies), storage));
  }
}
