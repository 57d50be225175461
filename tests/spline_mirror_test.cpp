// The envelope builders: knot lists with mirrored boundary knots, and the
// envelopes evaluated through them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "emd_estimator/spline.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;

// One row of the knot table. It holds the extrema handed to a builder and the complete knot list
// expected back, with the boundary knots included. That list is two entries longer than pos for
// SplineMirror and four longer for SplineMirror2.
struct MirrorCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores, as GoogleTest requires.
  std::string name;
  bool two_per_side;  // SplineMirror2 (true) or SplineMirror (false)
  // Extrema positions, strictly increasing and inside the signal; val[i] is the value at pos[i].
  std::vector<int32_t> pos;
  std::vector<double> val;
  // Signal length: the envelope has samples 0 to N-1, and the right-hand mirroring works about N
  // itself.
  int32_t N;
  int32_t a, b;  // symmetry points, SplineMirror2 only
  std::vector<int32_t> knot_x;
  std::vector<double> knot_y;
};

// Test names carry the case; print only that.
void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

// A knot list as the builder left it, trimmed to the count it returned.
struct Built {
  std::vector<int32_t> x;
  std::vector<double> y;
};

// Runs the knot builder of either form on its own, without evaluating a spline. The symmetry
// points a and b are ignored when two_per_side is false.
Built BuildKnots(bool two_per_side, const std::vector<int32_t>& pos, const std::vector<double>& val,
                 int32_t N, int32_t a, int32_t b) {
  const auto k = static_cast<int32_t>(pos.size());
  // Room for the larger form, two knots beyond each end. The filler -999 lies below every position
  // these inputs can give, so a slot the builder skipped shows up as a wrong knot.
  Built built{std::vector<int32_t>(k + 4, -999), std::vector<double>(k + 4, -999.0)};
  const int32_t K =
      two_per_side
          ? Mirror2Knots(k, pos.data(), val.data(), N, a, b, built.x.data(), built.y.data())
          : MirrorKnots(k, pos.data(), val.data(), N, built.x.data(), built.y.data());
  // The count depends only on the form. When a is pos[0], that extremum is not repeated: the two
  // after it are reflected instead, so there are still two new knots on that side.
  EXPECT_EQ(K, two_per_side ? k + 4 : k + 2);
  built.x.resize(K);
  built.y.resize(K);
  return built;
}

// Each row of the table runs through both tests below: first the knots alone, then the envelope
// drawn through them.
class MirrorTable : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorTable, BuildsTheseKnots) {
  const MirrorCase& c = GetParam();
  const Built built = BuildKnots(c.two_per_side, c.pos, c.val, c.N, c.a, c.b);
  EXPECT_EQ(built.x, c.knot_x);
  // Boundary values are copies of extrema values, not results of arithmetic, so they must match to
  // the bit.
  EXPECT_TRUE(BitsEqual(c.knot_y, built.y));
}

// The envelope is the spline through exactly that knot list, and the
// workspace form agrees with the owning form.
TEST_P(MirrorTable, EnvelopeIsTheSplineThroughTheKnots) {
  const MirrorCase& c = GetParam();
  const auto k = static_cast<int32_t>(c.pos.size());
  std::ostringstream console;
  // The reference uses the row's written knots, not those from BuildKnots, so the envelope is
  // checked against the table independently of the builder.
  const auto want =
      Spline(static_cast<int32_t>(c.knot_x.size()), c.knot_x, c.knot_y, c.N, PrintingTo(console));
  const auto envelope = c.two_per_side
                            ? SplineMirror2(k, c.pos, c.val, c.N, c.a, c.b, PrintingTo(console))
                            : SplineMirror(k, c.pos, c.val, c.N, PrintingTo(console));
  EXPECT_TRUE(BitsEqual(want, envelope));

  SplineWorkspace ws;
  // Filled with -1.0 so that a sample the workspace form fails to write does not pass for a zero.
  std::vector<double> into(c.N, -1.0);
  if (c.two_per_side) {
    SplineMirror2Into(ws, k, c.pos.data(), c.val.data(), c.N, c.a, c.b, into.data(),
                      PrintingTo(console));
  } else {
    SplineMirrorInto(ws, k, c.pos.data(), c.val.data(), c.N, into.data(), PrintingTo(console));
  }
  EXPECT_TRUE(BitsEqual(want, into));
  // All three calls print to the same stream, so one check shows that none of them reported
  // anything.
  EXPECT_EQ(console.str(), "");
}

// SplineMirror reflects the first extremum about 0 and the last about N: with N = 16, 3 gives -3
// and 14 gives 32 - 14 = 18. SplineMirror2 reflects two extrema about a and two about b, then
// reflects the outer knot again if it falls short of the signal's end. With b = 80 and N = 100, 78
// gives 82 and 70 gives 90, which is below 100 and so moves to 110. Each knot keeps the value of
// the extremum it came from.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTable,
    ::testing::Values(
        MirrorCase{"OneExtremum", false, {5}, {3.0}, 20, 0, 0, {-5, 5, 35}, {3.0, 3.0, 3.0}},
        MirrorCase{"OneKnotEachSideAboutTheEnds",
                   false,
                   {3, 9, 14},
                   {1.0, -2.0, 4.0},
                   16,
                   0,
                   0,
                   {-3, 3, 9, 14, 18},
                   {1.0, 1.0, -2.0, 4.0, 4.0}},
        MirrorCase{"ExtremaNextToTheEnds",
                   false,
                   {1, 6, 10},
                   {0.5, 0.25, -0.75},
                   12,
                   0,
                   0,
                   {-1, 1, 6, 10, 14},
                   {0.5, 0.5, 0.25, -0.75, -0.75}},
        // a = pos[0]: the next two are reflected, knot 0 (at 5) is then
        // reflected about 0. b = N-1 is not an extremum of the list.
        MirrorCase{"LeftAboutOwnFirstExtremum",
                   true,
                   {10, 12, 15, 18},
                   {1.0, 2.0, 3.0, 4.0},
                   22,
                   10,
                   21,
                   {-5, 8, 10, 12, 15, 18, 24, 27},
                   {3.0, 2.0, 1.0, 2.0, 3.0, 4.0, 4.0, 3.0}},
        MirrorCase{"LeftAboutZero",
                   true,
                   {4, 9, 13},
                   {1.0, 2.0, 3.0},
                   16,
                   0,
                   15,
                   {-9, -4, 4, 9, 13, 17, 21},
                   {2.0, 1.0, 1.0, 2.0, 3.0, 3.0, 2.0}},
        MirrorCase{"LeftKnotExactlyAtZeroStays",
                   true,
                   {5, 7, 10, 14},
                   {-1.0, -2.0, -3.0, -4.0},
                   18,
                   5,
                   17,
                   {0, 3, 5, 7, 10, 14, 20, 24},
                   {-3.0, -2.0, -1.0, -2.0, -3.0, -4.0, -4.0, -3.0}},
        // a is the other kind's first extremum, before this list's first.
        MirrorCase{"LeftAboutOtherKindKnotZeroReflected",
                   true,
                   {12, 15, 20},
                   {1.5, 2.5, 3.5},
                   25,
                   10,
                   24,
                   {-5, 8, 12, 15, 20, 28, 33},
                   {2.5, 1.5, 1.5, 2.5, 3.5, 3.5, 2.5}},
        MirrorCase{"LeftAboutOtherKindKnotOneAtZero",
                   true,
                   {6, 11, 16, 21},
                   {0.1, 0.2, 0.3, 0.4},
                   24,
                   3,
                   23,
                   {-5, 0, 6, 11, 16, 21, 25, 30},
                   {0.2, 0.1, 0.1, 0.2, 0.3, 0.4, 0.4, 0.3}},
        // b = pos[k-1] = 90: knots at 95 and 98, and 98 is reflected about N.
        MirrorCase{"RightAboutOwnLastExtremum",
                   true,
                   {10, 30, 50, 82, 85, 90},
                   {1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
                   100,
                   0,
                   90,
                   {-30, -10, 10, 30, 50, 82, 85, 90, 95, 102},
                   {2.0, 1.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 5.0, 4.0}},
        MirrorCase{"RightKnotExactlyAtNStays",
                   true,
                   {10, 30, 80, 85, 90},
                   {1.0, 2.0, 3.0, 4.0, 5.0},
                   100,
                   0,
                   90,
                   {-30, -10, 10, 30, 80, 85, 90, 95, 100},
                   {2.0, 1.0, 1.0, 2.0, 3.0, 4.0, 5.0, 4.0, 3.0}},
        MirrorCase{"RightAboutOtherKind",
                   true,
                   {10, 30, 50, 70},
                   {1.0, 2.0, 3.0, 4.0},
                   100,
                   0,
                   80,
                   {-30, -10, 10, 30, 50, 70, 90, 110},
                   {2.0, 1.0, 1.0, 2.0, 3.0, 4.0, 4.0, 3.0}},
        MirrorCase{"RightAboutOtherKindLastKnotReflected",
                   true,
                   {10, 30, 70, 78},
                   {1.0, 2.0, 3.0, 4.0},
                   100,
                   0,
                   80,
                   {-30, -10, 10, 30, 70, 78, 82, 110},
                   {2.0, 1.0, 1.0, 2.0, 3.0, 4.0, 4.0, 3.0}},
        MirrorCase{"BothSidesAboutOwnExtremaThreeExtrema",
                   true,
                   {4, 6, 9},
                   {7.0, 8.0, 9.0},
                   12,
                   4,
                   9,
                   {-1, 2, 4, 6, 9, 12, 14},
                   {9.0, 8.0, 7.0, 8.0, 9.0, 8.0, 7.0}}),
    [](const auto& info) { return info.param.name; });

// The mirrored knots at -5 and 35 carry the same 3.0 as the extremum, so the curve must be
// constant, with no rounding in any sample.
TEST(SplineMirror, OneExtremumGivesItsValueEverywhere) {
  std::ostringstream console;
  const std::vector<int32_t> pos{5};
  const std::vector<double> val{3.0};
  EXPECT_TRUE(
      BitsEqual(std::vector<double>(20, 3.0), SplineMirror(1, pos, val, 20, PrintingTo(console))));
  EXPECT_EQ(console.str(), "");
}

// For any extrema list inside the signal and any symmetry points the
// decomposer may choose, the knots increase strictly, start at or below 0,
// end at or above N, carry the extrema in the middle, and the spline through
// them reports nothing.
TEST(MirrorKnots, RandomListsGiveWellFormedKnots) {
  // One generator serves all trials, so each trial depends on the draws before it. Adding,
  // removing or reordering a draw changes every later list.
  vardel_test::Random random(314159);
  for (int trial = 0; trial < 2000; ++trial) {
    const bool two = trial % 2 == 1;
    // The smallest N that can hold enough extrema at positions 1 to N-2: three positions when N =
    // 5, one when N = 3.
    const int32_t N = random.Int(two ? 5 : 3, 300);
    std::vector<int32_t> pos;
    for (int32_t p = 1; p <= N - 2; ++p) {
      if (random.Uniform() < 0.2) pos.push_back(p);
    }
    // The two-per-side form needs three extrema because, with a at pos[0], it reflects pos[1] and
    // pos[2]; the right end is alike. Short lists are skipped, not drawn again.
    if (static_cast<int32_t>(pos.size()) < (two ? 3 : 1)) continue;
    const auto k = static_cast<int32_t>(pos.size());
    std::vector<double> val(k);
    for (auto& v : val) v = random.Gaussian();
    // a: 0, the list's first extremum, or an earlier one of the other kind;
    // b likewise at the right end.
    const int choice = random.Int(0, 2);
    // The last range includes pos[0], so it may repeat the second choice; it is never empty
    // because positions start at 1.
    const int32_t a = choice == 0 ? 0 : choice == 1 ? pos[0] : random.Int(1, pos[0]);
    const int choice_b = random.Int(0, 2);
    const int32_t b = choice_b == 0   ? N - 1
                      : choice_b == 1 ? pos[k - 1]
                                      : random.Int(pos[k - 1], N - 2);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", N = " + std::to_string(N) +
                 ", a = " + std::to_string(a) + ", b = " + std::to_string(b));

    const Built built = BuildKnots(two, pos, val, N, a, b);
    const auto K = static_cast<int32_t>(built.x.size());
    // Fatal checks end the test at the first bad list, before a spline is drawn through unordered
    // knots.
    for (int32_t i = 1; i < K; ++i) ASSERT_LT(built.x[i - 1], built.x[i]) << "knot " << i;
    // The one-knot form has exact bounds: pos[0] is at least 1, so its mirror is at most -1, and
    // the last extremum is at most N-2, so its mirror is at least 2N - (N-2) = N+2.
    ASSERT_LE(built.x.front(), two ? 0 : -1);
    ASSERT_GE(built.x.back(), two ? N : N + 2);
    // The extrema sit after the left boundary knots, so extremum m is knot m + side.
    const int32_t side = two ? 2 : 1;
    for (int32_t m = 0; m < k; ++m) {
      ASSERT_EQ(built.x[m + side], pos[m]);
      ASSERT_TRUE(vardel_test::SameBits(built.y[m + side], val[m]));
    }

    std::ostringstream console;
    const auto envelope = two ? SplineMirror2(k, pos, val, N, a, b, PrintingTo(console))
                              : SplineMirror(k, pos, val, N, PrintingTo(console));
    ASSERT_EQ(envelope.size(), static_cast<std::size_t>(N));
    ASSERT_EQ(console.str(), "");
  }
}

}  // namespace
