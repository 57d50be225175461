// The processing stage in-process: the windows it visits, the row each one
// cuts, its totals and the rebuilt signal, against a replay of the walk
// written out sample by sample from the decomposer's table and the
// estimator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver/stage_texts.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "hig/hig.hpp"
#include "programs/diagnostics.hpp"
#include "stage/rebuild.hpp"
#include "stage_run.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;

// Tones over a random walk, so that the slow rows' exponents vary from
// window to window: about 0.3 to 0.96, so that 0.58 cuts some windows at
// row 3 and others at row 5, and 0.95 leaves most without a hit.
std::vector<double> WalkAndTones(int32_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> step(-1.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(count));
  double level = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i);
    level += 0.05 * step(random);
    x[i] = level + 0.5 * std::sin(0.05 * t) + 0.2 * std::sin(0.37 * t) + 0.1 * step(random);
  }
  return x;
}

struct Walk {
  std::vector<double> output;
  std::vector<int32_t> starts;
  std::vector<int32_t> cut_rows;
  int32_t hit_count = 0;
  double hit_sum = 0.0;
};

// The walk as the method describes it: the whole residue first, then each
// window's rows before its cut row added back over its first 1024 samples,
// and the last window's over the tail.
Walk Replay(const std::vector<double>& x, int32_t num_IMF, double threshold) {
  const auto count = static_cast<int32_t>(x.size());
  std::ostringstream diagnostics;
  emd_estimator decomposer(PrintingTo(diagnostics));
  EXPECT_TRUE(decomposer.set_emd(600, num_IMF, count).ok());
  const ImfTable& imfs = decomposer.dec_emd(x);
  hig_estimator estimator;
  Walk walk;
  walk.output = x;
  for (int32_t s = 0; s < count; ++s) {
    for (int32_t r = 0; r < num_IMF; ++r) walk.output[s] = walk.output[s] - imfs.row(r)[s];
  }
  const auto add_back = [&](int32_t cut_row, int32_t from, int32_t to) {
    for (int32_t s = from; s < to; ++s) {
      for (int32_t r = 0; r < cut_row; ++r) walk.output[s] = walk.output[s] + imfs.row(r)[s];
    }
  };
  int32_t cut_row = num_IMF - 1;
  int32_t w = 0;
  for (; w < count - 2047; w += 1024) {
    cut_row = num_IMF - 1;
    for (int32_t k = 3; k < num_IMF; ++k) {
      double H = 2.0 + estimator.gen_hig(imfs.row(k).data() + w, 2048);
      if (std::isnan(H)) H = 1.0;
      if (H > threshold) {
        cut_row = k;
        ++walk.hit_count;
        walk.hit_sum += k + 1;
        break;
      }
    }
    add_back(cut_row, w, w + 1024);
    walk.starts.push_back(w);
    walk.cut_rows.push_back(cut_row);
  }
  add_back(cut_row, w, count);
  return walk;
}

struct StageCase {
  std::string name;
  int32_t count;
  int32_t num_IMF;
  double threshold;
  std::vector<int32_t> starts;  // the windows the walk must visit
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class Stage : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stage, WalksTheWindowsAndRebuildsAsTheReplay) {
  const StageCase& c = GetParam();
  const std::vector<double> x = WalkAndTones(c.count);
  Walk seen;
  WalkTotals totals;
  StageEvents events;
  events.window = [&](const WindowVisit& visit) {
    EXPECT_EQ(visit.index, static_cast<int32_t>(seen.starts.size()));
    EXPECT_EQ(visit.count, c.count);
    seen.starts.push_back(visit.start);
    seen.cut_rows.push_back(visit.choice.cut_row);
  };
  events.finished = [&](const WalkTotals& t) { totals = t; };
  std::ostringstream diagnostics;
  const vardel::Result<std::vector<double>> outcome =
      RunStage(x, c.num_IMF, c.threshold, PrintingTo(diagnostics), events);
  ASSERT_TRUE(outcome.ok());

  const Walk replay = Replay(x, c.num_IMF, c.threshold);
  EXPECT_EQ(seen.starts, c.starts);
  EXPECT_EQ(replay.starts, c.starts);
  EXPECT_EQ(seen.cut_rows, replay.cut_rows);
  EXPECT_EQ(totals.windows, static_cast<int32_t>(c.starts.size()));
  EXPECT_EQ(totals.hit_count, replay.hit_count);
  EXPECT_TRUE(vardel_test::SameBits(totals.hit_sum, replay.hit_sum));
  EXPECT_TRUE(BitsEqual(replay.output, *outcome));
  if (c.num_IMF == 0) {
    EXPECT_TRUE(BitsEqual(x, *outcome));
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const std::vector<int32_t> kNineWindows{0,        1024,     2 * 1024, 3 * 1024, 4 * 1024,
                                        5 * 1024, 6 * 1024, 7 * 1024, 8 * 1024};

INSTANTIATE_TEST_SUITE_P(
    , Stage,
    ::testing::Values(StageCase{"one_window", 2048, 6, 0.58, {0}},
                      StageCase{"one_window_and_a_long_tail", 3 * 1024 - 1, 6, 0.58, {0}},
                      StageCase{"two_windows", 3 * 1024, 6, 0.58, {0, 1024}},
                      StageCase{"nine_windows", 10 * 1024, 6, 0.58, kNineWindows},
                      StageCase{"nine_windows_low_threshold", 10 * 1024, 6, 0.5, kNineWindows},
                      StageCase{"some_windows_without_a_hit", 10 * 1024, 6, 0.95, kNineWindows},
                      StageCase{"nine_windows_no_hit", 10 * 1024, 6, 10.0, kNineWindows},
                      StageCase{"nan_threshold", 3 * 1024, 6, kNan, {0, 1024}},
                      StageCase{"one_candidate", 3 * 1024, 4, 0.58, {0, 1024}},
                      StageCase{"no_candidate", 3 * 1024, 3, 0.0, {0, 1024}},
                      StageCase{"one_imf", 3 * 1024, 1, 0.5, {0, 1024}},
                      StageCase{"no_imf", 3 * 1024, 0, 0.5, {0, 1024}}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return info.param.name; });

// What only the texts of the stage say: the average over the hit windows
// (two of the nine here) and the closing line.
TEST(StageTexts, TheAverageIsOverTheWindowsWithAHit) {
  const std::vector<double> x = WalkAndTones(10 * 1024);
  const Walk replay = Replay(x, 6, 0.95);
  ASSERT_GT(replay.hit_count, 0);
  ASSERT_LT(replay.hit_count, 9);
  std::ostringstream expected;
  expected << "Valor medio da primeira IMF extraida: "
           << replay.hit_sum / static_cast<double>(replay.hit_count) << "\n";
  std::ostringstream console;
  ASSERT_TRUE(RebuildSignal(x, 6, 0.95, true, console).ok());
  EXPECT_TRUE(console.str().ends_with(expected.str())) << console.str();

  std::ostringstream quiet;
  ASSERT_TRUE(RebuildSignal(x, 6, 0.95, false, quiet).ok());
  EXPECT_EQ(quiet.str(), "### FIM ###\n");
}

TEST(StageRefusal, ASignalShorterThanOneWindowIsRefusedWithItsSize) {
  std::ostringstream diagnostics;
  const vardel::Result<std::vector<double>> outcome =
      RunStage(std::vector<double>(2047, 0.5), 4, 0.5, PrintingTo(diagnostics), StageEvents{});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, vardel::ErrorKind::too_short);
  EXPECT_EQ(vardel::Describe(outcome.error()),
            "signal has 2047 samples; at least 2048 are needed for one window");
  EXPECT_EQ(WindowCount(2047), 0);
  EXPECT_EQ(WindowCount(2048), 1);
  EXPECT_EQ(WindowCount(3 * 1024 - 1), 1);
  EXPECT_EQ(WindowCount(3 * 1024), 2);
}

}  // namespace
