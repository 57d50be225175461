// The extrema finder: alternating minima and maxima, plateaus, NaN samples,
// short signals and repeated searches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bits.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<int32_t> ToVector(std::span<const int32_t> s) { return {s.begin(), s.end()}; }

struct ExtremaCase {
  std::string name;
  std::vector<double> signal;
  std::vector<int32_t> min_x;
  std::vector<double> min_y;
  std::vector<int32_t> max_x;
  std::vector<double> max_y;
};

// Test names carry the case; print only that.
void PrintTo(const ExtremaCase& c, std::ostream* os) { *os << c.name; }

class ExtremaTable : public ::testing::TestWithParam<ExtremaCase> {};

TEST_P(ExtremaTable, FindsExactlyTheseExtrema) {
  const ExtremaCase& c = GetParam();
  const auto n = static_cast<int32_t>(c.signal.size());
  Emd emd;
  emd.Init(n);
  emd.minmax(c.signal.data(), n);

  EXPECT_EQ(emd.Min(), static_cast<int32_t>(c.min_x.size()));
  EXPECT_EQ(emd.Max(), static_cast<int32_t>(c.max_x.size()));
  EXPECT_EQ(ToVector(emd.Min_x()), c.min_x);
  EXPECT_EQ(ToVector(emd.Max_x()), c.max_x);
  EXPECT_TRUE(BitsEqual(c.min_y, emd.Min_y())) << "minima values";
  EXPECT_TRUE(BitsEqual(c.max_y, emd.Max_y())) << "maxima values";
  emd.Free();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremaTable,
    ::testing::Values(
        ExtremaCase{"Empty", {}, {}, {}, {}, {}}, ExtremaCase{"OneSample", {3.0}, {}, {}, {}, {}},
        ExtremaCase{"TwoSamples", {0.0, 1.0}, {}, {}, {}, {}},
        ExtremaCase{"Rising", {-2, -1, 0, 1.5, 7}, {}, {}, {}, {}},
        ExtremaCase{"Falling", {9, 4, 1, 0, -3, -8}, {}, {}, {}, {}},
        ExtremaCase{"Constant", {2, 2, 2, 2, 2, 2}, {}, {}, {}, {}},
        ExtremaCase{"FlatTopIsItsLastSample", {0, 1, 1, 0}, {}, {}, {2}, {1}},
        ExtremaCase{"FlatBottomIsItsLastSample", {1, 0, 0, 1}, {2}, {0}, {}, {}},
        ExtremaCase{"FlatStartAwaitsMinimum", {1, 1, 2, 1}, {1}, {1}, {2}, {2}},
        ExtremaCase{"MaximumSkippedWhileMinimumAwaited", {1, 1, 1, 0, 2}, {3}, {0}, {}, {}},
        ExtremaCase{"SecondMaximumSkipped", {0, 2, 1, 1, 0}, {}, {}, {1}, {2}},
        ExtremaCase{"SecondMinimumSkipped", {2, 0, 1, 1, 2}, {1}, {0}, {}, {}},
        ExtremaCase{
            "AlternatingStartingHigh", {0, 1, 0, 1, 0, 1, 0}, {2, 4}, {0, 0}, {1, 3, 5}, {1, 1, 1}},
        ExtremaCase{
            "AlternatingStartingLow", {1, 0, 1, 0, 1, 0, 1}, {1, 3, 5}, {0, 0, 0}, {2, 4}, {1, 1}},
        ExtremaCase{"NaNDefeatsItsNeighbours", {0, 1, kNaN, 2, 0.5, 0, 3}, {}, {}, {}, {}},
        ExtremaCase{"NaNFirstAwaitsMinimum", {kNaN, 1, 0, 1}, {2}, {0}, {}, {}},
        ExtremaCase{"NaNSecondAwaitsMinimum", {0, kNaN, 1, 0, 1}, {3}, {0}, {}, {}},
        ExtremaCase{
            "NaNIsNeverAnExtremum", {0, 2, 0, 1, kNaN, 1, 0, 1, 0}, {2}, {0}, {1, 7}, {2, 1}},
        // Values are stored as read: the sign of a zero at the bottom survives.
        ExtremaCase{"PlateauKeepsSignOfZero", {1, 0.0, -0.0, 1}, {2}, {-0.0}, {}, {}},
        ExtremaCase{"PlateauKeepsPositiveZero", {1, -0.0, 0.0, 1}, {2}, {0.0}, {}, {}},
        ExtremaCase{"InfinitiesAreOrdinaryValues",
                    {0, std::numeric_limits<double>::infinity(), 0,
                     -std::numeric_limits<double>::infinity(), 0},
                    {3},
                    {-std::numeric_limits<double>::infinity()},
                    {1},
                    {std::numeric_limits<double>::infinity()}},
        ExtremaCase{"EndsAreNeverExtrema", {5, 0, 5, 0, 5}, {1, 3}, {0, 0}, {2}, {5}}),
    [](const auto& info) { return info.param.name; });

TEST(Extrema, SecondSearchDescribesOnlyTheSecondSignal) {
  const std::vector<double> first{0, 3, -1, 4, -2, 5, -3, 6, -4, 0};
  const std::vector<double> second{0, 1, 2, 3, 4, 9, 4, 3, 2, 1};
  Emd emd;
  emd.Init(10);
  emd.minmax(first.data(), 10);
  ASSERT_EQ(emd.Max(), 4);
  ASSERT_EQ(emd.Min(), 4);

  emd.minmax(second.data(), 10);
  EXPECT_EQ(emd.Min(), 0);
  EXPECT_EQ(emd.Max(), 1);
  EXPECT_EQ(ToVector(emd.Max_x()), std::vector<int32_t>{5});
  EXPECT_TRUE(BitsEqual(std::vector<double>{9}, emd.Max_y()));
  EXPECT_TRUE(emd.Min_x().empty());
  EXPECT_TRUE(emd.Min_y().empty());

  // And back: the first signal's lists are rebuilt from index 0.
  emd.minmax(first.data(), 10);
  EXPECT_EQ(ToVector(emd.Max_x()), (std::vector<int32_t>{1, 3, 5, 7}));
  EXPECT_EQ(ToVector(emd.Min_x()), (std::vector<int32_t>{2, 4, 6, 8}));
  emd.Free();
}

TEST(Extrema, ShorterSignalThanCapacity) {
  const std::vector<double> signal{0, 1, 0, 1, 0};
  Emd emd;
  emd.Init(100);
  emd.minmax(signal.data(), 3);  // only 0, 1, 0 is scanned
  EXPECT_EQ(emd.Max(), 1);
  EXPECT_EQ(emd.Min(), 0);
  emd.Free();
}

// Characterises the result without replaying the pass: every recorded sample
// passes its test, the kinds alternate starting with the kind the first two
// samples call for, and between two recorded extrema no sample passes the
// test of the kind that was awaited there.
TEST(Extrema, RandomSignalsWithPlateausAndNaNs) {
  vardel_test::Random random(20240611);
  Emd emd;
  emd.Init(400);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t n = random.Int(0, 400);
    std::vector<double> p(static_cast<std::size_t>(n));
    const int32_t levels = random.Int(2, 6);  // few levels make many plateaus
    for (auto& v : p) {
      v = random.Int(0, levels);
      if (trial % 5 == 0 && random.Uniform() < 0.02) v = kNaN;
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", n = " + std::to_string(n));
    emd.minmax(p.data(), n);

    const auto is_max = [&](int32_t i) { return p[i - 1] <= p[i] && p[i] > p[i + 1]; };
    const auto is_min = [&](int32_t i) { return p[i - 1] >= p[i] && p[i] < p[i + 1]; };

    // Merge the two lists by position.
    struct Found {
      int32_t x;
      bool max;
    };
    std::vector<Found> merged;
    std::size_t a = 0, b = 0;
    const auto min_x = emd.Min_x(), max_x = emd.Max_x();
    while (a < min_x.size() || b < max_x.size()) {
      if (b == max_x.size() || (a < min_x.size() && min_x[a] < max_x[b])) {
        ASSERT_TRUE(b == max_x.size() || min_x[a] != max_x[b]);
        merged.push_back({min_x[a++], false});
      } else {
        merged.push_back({max_x[b++], true});
      }
    }
    for (std::size_t m = 0; m < min_x.size(); ++m) {
      ASSERT_TRUE(vardel_test::SameBits(emd.Min_y()[m], p[min_x[m]]));
    }
    for (std::size_t m = 0; m < max_x.size(); ++m) {
      ASSERT_TRUE(vardel_test::SameBits(emd.Max_y()[m], p[max_x[m]]));
    }

    bool await_max = n >= 2 && p[1] > p[0];
    int32_t next = 1;  // first index not yet accounted for
    for (const Found& f : merged) {
      ASSERT_GE(f.x, next);
      ASSERT_LE(f.x, n - 2);
      ASSERT_EQ(f.max, await_max) << "kinds do not alternate at " << f.x;
      ASSERT_TRUE(f.max ? is_max(f.x) : is_min(f.x)) << "position " << f.x;
      for (int32_t i = next; i < f.x; ++i) {
        ASSERT_FALSE(await_max ? is_max(i) : is_min(i)) << "missed extremum at " << i;
      }
      next = f.x + 1;
      await_max = !await_max;
    }
    for (int32_t i = next; i <= n - 2; ++i) {
      ASSERT_FALSE(await_max ? is_max(i) : is_min(i)) << "missed extremum at " << i;
    }
  }
  emd.Free();
}

// The walk split into pieces of whole words, each starting from the kind of
// the last marked sample before it, must give the serial walk's lists and
// sign changes for any number of pieces and any kernel's marks: plateaus make marked samples that
// are skipped, and flat stretches longer than a word leave pieces with nothing marked before them.
TEST(Extrema, SplitWalkEqualsSerialWalk) {
  vardel_test::Random random(20261224);
  constexpr int32_t kMost = 3000;
  Emd serial;
  Emd split;
  serial.Init(kMost);
  split.Init(kMost);
  for (int trial = 0; trial < 80; ++trial) {
    const int32_t n = random.Int(0, kMost);
    std::vector<double> p(static_cast<std::size_t>(n));
    const int32_t levels = random.Int(1, 4);
    for (int32_t i = 0; i < n;) {
      // Runs of one level, some far longer than a word of 64 samples.
      const int32_t run = random.Uniform() < 0.05 ? random.Int(64, 400) : random.Int(1, 3);
      const double v = (trial % 7 == 0 && random.Uniform() < 0.03) ? kNaN : random.Int(0, levels);
      for (int32_t k = 0; k < run && i < n; ++k) p[i++] = v;
    }
    serial.minmax(p.data(), n);
    int32_t crossings = 0;
    for (int32_t m = 1; m < n; ++m) crossings += (p[m - 1] * p[m] < 0.0) ? 1 : 0;
    Team team;
    // Each kernel marks the shapes with its own code (one sample at a time,
    // SSE2 or AVX2 words).
    for (const auto& [pieces, kernel] :
         {std::pair{1, Kernel::baseline}, std::pair{2, Kernel::vector},
          std::pair{3, Kernel::baseline}, std::pair{7, Kernel::vector},
          std::pair{40, Kernel::baseline}, std::pair{1, Kernel::plain}}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", n = " + std::to_string(n) + ", " +
                   std::to_string(pieces) + " pieces, " + std::string(KernelName(kernel)));
      ASSERT_EQ(split.minmax_crossings(p.data(), n, team, pieces, Supported(kernel)), crossings);
      ASSERT_EQ(ToVector(split.Min_x()), ToVector(serial.Min_x()));
      ASSERT_EQ(ToVector(split.Max_x()), ToVector(serial.Max_x()));
      ASSERT_TRUE(BitsEqual(serial.Min_y(), split.Min_y()));
      ASSERT_TRUE(BitsEqual(serial.Max_y(), split.Max_y()));
    }
  }
  serial.Free();
  split.Free();
}

}  // namespace
