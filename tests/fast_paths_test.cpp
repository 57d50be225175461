// The fused and vectorised kernels against the plain loops they replace:
// every result bit for bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>

#include "bits.hpp"
#include "driver/stage_texts.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "hig/hig.hpp"
#include "kernel/kernel.hpp"
#include "programs/diagnostics.hpp"
#include "stage/rebuild.hpp"
#include "vardel/events.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;

int DefaultThreadsAtStart() {
  static const int threads = omp_get_max_threads();
  return threads;
}

std::vector<double> Noise(std::size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  std::vector<double> x(n);
  for (auto& v : x) v = gauss(rng);
  return x;
}

// Tones, a random walk and plain noise: few, medium and many extrema.
std::vector<std::vector<double>> Signals(std::size_t n) {
  std::vector<std::vector<double>> signals;
  std::vector<double> tones(n);
  std::vector<double> walk = Noise(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    tones[i] = std::sin(t * 0.7) + 0.3 * std::sin(t * 0.05) + 0.01 * std::cos(t * 0.001);
    if (i > 0) walk[i] += walk[i - 1];
  }
  signals.push_back(tones);
  signals.push_back(walk);
  signals.push_back(Noise(n, 11));
  return signals;
}

// Each fast choice, the baseline one included wherever the processor has
// AVX2 too, against the plain loops.
class FastKernel : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (Supported(GetParam()) != GetParam()) GTEST_SKIP() << "the processor has no AVX2";
  }
};

INSTANTIATE_TEST_SUITE_P(, FastKernel, ::testing::Values(Kernel::baseline, Kernel::vector),
                         [](const ::testing::TestParamInfo<Kernel>& info) {
                           return std::string(KernelName(info.param));
                         });

TEST(KernelChoice, NamesReadBackAndOnlyTheVectorKernelNeedsAvx2) {
  for (const Kernel kernel : {Kernel::plain, Kernel::baseline, Kernel::vector}) {
    EXPECT_EQ(KernelFromName(KernelName(kernel)), kernel);
  }
  EXPECT_EQ(KernelFromName("Vector"), std::nullopt);
  EXPECT_EQ(KernelFromName(""), std::nullopt);
  EXPECT_EQ(Supported(Kernel::plain), Kernel::plain);
  EXPECT_EQ(Supported(Kernel::baseline), Kernel::baseline);
  EXPECT_EQ(Supported(Kernel::vector), HasVectorUnit() ? Kernel::vector : Kernel::baseline);
}

// The choice of the run, which the suite also runs under VARDEL_KERNEL=plain
// and =baseline (tests/CMakeLists.txt), reaches every new estimator.
TEST(KernelChoice, NewEstimatorsTakeTheRunsChoice) {
  const char* const name = std::getenv("VARDEL_KERNEL");
  const Kernel expected =
      Supported(name != nullptr ? KernelFromName(name).value_or(Kernel::vector) : Kernel::vector);
  EXPECT_EQ(DefaultKernel(), expected);
  EXPECT_EQ(hig_estimator().kernel(), expected);
  EXPECT_EQ(emd_estimator().kernel(), expected);
}

hig_estimator Higuchi(Kernel kernel) {
  hig_estimator estimator;
  estimator.set_kernel(kernel);
  return estimator;
}

TEST_P(FastKernel, HiguchiEqualsPlainLoopsForEveryLengthUpTo300) {
  const auto x = Noise(300, 5);
  hig_estimator fast = Higuchi(GetParam());
  hig_estimator plain = Higuchi(Kernel::plain);
  for (int32_t n = 0; n <= 300; ++n) {
    const double a = fast.gen_hig(x.data(), n);
    const double b = plain.gen_hig(x.data(), n);
    if (std::isnan(b)) {
      EXPECT_TRUE(std::isnan(a)) << "length " << n;
    } else {
      EXPECT_TRUE(BitsEqual(std::span(&b, 1), std::span(&a, 1))) << "length " << n;
    }
  }
}

TEST_P(FastKernel, HiguchiEqualsPlainLoopsOnManyWindows) {
  hig_estimator fast = Higuchi(GetParam());
  hig_estimator plain = Higuchi(Kernel::plain);
  uint32_t seed = 100;
  for (const auto& signal : Signals(8192)) {
    for (std::size_t start = 0; start + 2048 <= signal.size(); start += 1024) {
      for (const int32_t n : {2048, 2047, 1500}) {
        const double a = fast.gen_hig(signal.data() + start, n);
        const double b = plain.gen_hig(signal.data() + start, n);
        EXPECT_TRUE(BitsEqual(std::span(&b, 1), std::span(&a, 1)))
            << "window at " << start << ", length " << n;
      }
    }
    // Windows with an infinity or a NaN inside stay NaN on both paths.
    auto bad = Noise(2048, ++seed);
    bad[700] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(fast.gen_hig(bad.data(), 2048)));
    EXPECT_TRUE(std::isnan(plain.gen_hig(bad.data(), 2048)));
  }
}

// Whole decompositions with a fast kernel and the plain one.
// Returns the console text, the same on both paths.
std::string ExpectSameDecomposition(const std::vector<double>& x, int32_t num_imf, int32_t max_iter,
                                    Kernel kernel) {
  std::ostringstream fast_console;
  std::ostringstream plain_console;
  emd_estimator fast(PrintingTo(fast_console));
  emd_estimator plain(PrintingTo(plain_console));
  fast.set_kernel(kernel);
  plain.set_kernel(Kernel::plain);
  const auto n = static_cast<int32_t>(x.size());
  EXPECT_TRUE(fast.set_emd(max_iter, num_imf, n).ok());
  EXPECT_TRUE(plain.set_emd(max_iter, num_imf, n).ok());
  const ImfTable& a = fast.dec_emd(x);
  const ImfTable& b = plain.dec_emd(x);
  for (int32_t r = 0; r < num_imf; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(fast.iterations()[r], plain.iterations()[r]);
    EXPECT_TRUE(BitsEqual(b.row(r), a.row(r)));
  }
  EXPECT_EQ(fast_console.str(), plain_console.str());
  return fast_console.str();
}

TEST_P(FastKernel, SiftingEqualsPlainKernelOnSignalsWithFewAndManyExtrema) {
  for (const auto& x : Signals(5000)) ExpectSameDecomposition(x, 6, 600, GetParam());
}

TEST_P(FastKernel, SiftingEqualsPlainKernelWithNonFiniteSamples) {
  // A NaN and an infinity in the signal: the spline's reports and the NaN
  // rules of the stop tests must come out the same.
  auto x = Noise(600, 21);
  x[100] = std::numeric_limits<double>::quiet_NaN();
  x[400] = std::numeric_limits<double>::infinity();
  const std::string reports = ExpectSameDecomposition(x, 3, 5, GetParam());
  EXPECT_NE(reports.find(" Erro no output["), std::string::npos);
}

// The events of a whole decomposition, as the sink receives them.
std::vector<vardel::DecomposeEvent> DecompositionEvents(const std::vector<double>& x,
                                                        int32_t num_imf, int32_t max_iter,
                                                        Kernel kernel, int32_t threads) {
  std::vector<vardel::DecomposeEvent> events;
  emd_estimator emd([&](const vardel::DecomposeEvent& e) { events.push_back(e); });
  emd.set_kernel(kernel);
  emd.set_threads(threads);
  emd.set_timed_split(false);
  const auto n = static_cast<int32_t>(x.size());
  EXPECT_TRUE(emd.set_emd(max_iter, num_imf, n).ok());
  emd.dec_emd(x);
  return events;
}

// Every field, the coefficient d by its bits (a NaN's sign is printed);
// names the first event that differs.
void ExpectSameEvents(const std::vector<vardel::DecomposeEvent>& want,
                      const std::vector<vardel::DecomposeEvent>& got) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < want.size(); ++e) {
    const vardel::DecomposeEvent& a = want[e];
    const vardel::DecomposeEvent& b = got[e];
    bool same = a.kind == b.kind && a.interval == b.interval && a.sample == b.sample &&
                std::bit_cast<uint64_t>(a.cubic) == std::bit_cast<uint64_t>(b.cubic) &&
                a.knot_count == b.knot_count && a.samples == b.samples;
    for (int k = 0; k < 5; ++k) {
      same = same && a.has_knot[k] == b.has_knot[k] && (!a.has_knot[k] || a.knots[k] == b.knots[k]);
    }
    ASSERT_TRUE(same) << "first differing event " << e << ": sample " << b.sample << " against "
                      << a.sample << ", interval " << b.interval << " against " << a.interval
                      << " of " << b.knot_count << " against " << a.knot_count << " knots, d "
                      << b.cubic << " against " << a.cubic;
  }
}

struct NaNEventCase {
  std::string name;
  std::vector<double> x;
  int32_t num_imf;
  int32_t max_iter;
};

std::vector<NaNEventCase> NaNEventCases() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<NaNEventCase> cases;
  // An infinite extremum makes its envelope NaN from its knot on; the NaN
  // sample itself is never a knot.
  auto x = Noise(600, 21);
  x[100] = kNaN;
  x[400] = kInf;
  cases.push_back({"NaNAndInfinity", x, 3, 5});
  // Both signs of NaN and of infinity: the reported d keeps its sign.
  x = Noise(3000, 5);
  x[7] = -kNaN;
  x[1200] = -kInf;
  x[2500] = kInf;
  cases.push_back({"SignedNaNAndInfinities", x, 2, 4});
  // Near the end, where the mirrored knots carry the infinity.
  x = Noise(900, 8);
  x[897] = kInf;
  cases.push_back({"InfinityAmongTheMirroredKnots", x, 2, 3});
  // Finite samples whose spline arithmetic overflows.
  x = Noise(2500, 13);
  for (double& v : x) v *= 1e307;
  cases.push_back({"Overflow", x, 3, 6});
  return cases;
}

// The NaN reports come from the fast kernels' own solve: the same events,
// field for field and in the same order, as the plain spline's.
TEST_P(FastKernel, NaNReportsEqualThePlainKernelsEvents) {
  for (const NaNEventCase& c : NaNEventCases()) {
    SCOPED_TRACE(c.name);
    const auto want = DecompositionEvents(c.x, c.num_imf, c.max_iter, Kernel::plain, 1);
    EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const vardel::DecomposeEvent& e) {
      return e.kind == vardel::DecomposeEvent::Kind::nan_value;
    }));
    ExpectSameEvents(want, DecompositionEvents(c.x, c.num_imf, c.max_iter, GetParam(), 1));
  }
}

// The same on a signal long enough for seven threads.
TEST_P(FastKernel, NaNReportsEqualThePlainKernelsEventsOnOneTwoAndSevenThreads) {
  constexpr int32_t n = 7 * 32768 + 123;
  auto x = Noise(n, 92);
  // Both envelopes reach NaN, the lower one's reports first.
  x[60000] = -std::numeric_limits<double>::infinity();
  x[150000] = std::numeric_limits<double>::infinity();
  const auto want = DecompositionEvents(x, 1, 2, Kernel::plain, 1);
  ASSERT_FALSE(want.empty());
  for (const int32_t threads : {1, 2, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ExpectSameEvents(want, DecompositionEvents(x, 1, 2, GetParam(), threads));
  }
}

TEST_P(FastKernel, SiftingEqualsPlainKernelOnShortSignals) {
  for (std::size_t n = 1; n <= 40; ++n) {
    ExpectSameDecomposition(Noise(n, 40 + n), 4, 50, GetParam());
  }
}

// Long enough for seven threads: the envelopes are evaluated in fixed blocks
// shared among however many threads there are, and the rows must still be
// the plain kernel's, bit for bit, with the same iteration counts.
TEST_P(FastKernel, LongSignalEqualsPlainKernelOnOneTwoAndSevenThreads) {
  constexpr int32_t n = 7 * 32768 + 123;
  auto x = Noise(n, 91);
  for (int32_t i = 0; i < n; ++i) x[i] += 2.0 * std::sin(static_cast<double>(i) * 0.003);
  std::ostringstream plain_console;
  emd_estimator plain(PrintingTo(plain_console));
  plain.set_kernel(Kernel::plain);
  ASSERT_TRUE(plain.set_emd(6, 3, n).ok());
  const ImfTable& expected = plain.dec_emd(x);
  for (const int32_t threads : {1, 2, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::ostringstream console;
    emd_estimator fast(PrintingTo(console));
    fast.set_kernel(GetParam());
    fast.set_threads(threads);
    fast.set_timed_split(false);
    ASSERT_TRUE(fast.set_emd(6, 3, n).ok());
    const ImfTable& got = fast.dec_emd(x);
    for (int32_t r = 0; r < 3; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      EXPECT_EQ(fast.iterations()[r], plain.iterations()[r]);
      EXPECT_TRUE(BitsEqual(expected.row(r), got.row(r)));
    }
    EXPECT_EQ(console.str(), plain_console.str());
  }
}

// One long channel, every iteration split (the timed choice off), on 1, 2,
// 3 and 8 threads: from four threads the envelopes are evaluated behind the
// back substitutions in runs whose sizes follow the threads' timing, so
// each iteration can cut the signal differently; every row must still be
// the one-thread row bit for bit, with the same iteration counts and
// texts, and the one-thread rows the plain kernel's. Noise over a slow
// wave (many extrema), tones (few, wide intervals) and noise with a NaN
// and an infinity (the spline's reports, the NaN counts).
TEST_P(FastKernel, LongChannelIsTheSameOnOneTwoThreeAndEightThreads) {
  constexpr int32_t n = (1 << 18) + 77;
  struct Case {
    const char* name;
    std::vector<double> x;
    int32_t max_iter;
  };
  std::vector<Case> cases;
  {
    auto x = Noise(n, 5);
    for (int32_t i = 0; i < n; ++i) x[i] += 3.0 * std::sin(static_cast<double>(i) * 0.0011);
    cases.push_back({"noise over a slow wave", std::move(x), 5});
  }
  {
    std::vector<double> x(n);
    for (int32_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      x[i] = std::sin(t * 0.013) + 0.5 * std::sin(t * 0.0021) + 0.2 * std::cos(t * 0.00037);
    }
    cases.push_back({"tones", std::move(x), 8});
  }
  {
    auto x = Noise(n, 17);
    x[1000] = std::numeric_limits<double>::quiet_NaN();
    x[n - 5000] = std::numeric_limits<double>::infinity();
    cases.push_back({"noise with a NaN and an infinity", std::move(x), 2});
  }
  constexpr int32_t kRows = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream plain_console;
    emd_estimator plain(PrintingTo(plain_console));
    plain.set_kernel(Kernel::plain);
    ASSERT_TRUE(plain.set_emd(c.max_iter, kRows, n).ok());
    const ImfTable& expected = plain.dec_emd(c.x);
    for (const int32_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      std::ostringstream console;
      emd_estimator fast(PrintingTo(console));
      fast.set_kernel(GetParam());
      fast.set_threads(threads);
      fast.set_timed_split(false);
      ASSERT_TRUE(fast.set_emd(c.max_iter, kRows, n).ok());
      // Twice: the second decomposition starts from the run sizes the
      // first left.
      for (int round = 0; round < 2; ++round) {
        const ImfTable& got = fast.dec_emd(c.x);
        for (int32_t r = 0; r < kRows; ++r) {
          SCOPED_TRACE("row " + std::to_string(r));
          EXPECT_EQ(fast.iterations()[r], plain.iterations()[r]);
          EXPECT_TRUE(BitsEqual(expected.row(r), got.row(r)));
        }
      }
      EXPECT_EQ(console.str(), plain_console.str() + plain_console.str());
    }
  }
}

}  // namespace

namespace {

// A whole processing run under several thread counts: the console text and
// the rebuilt samples must not depend on them. Long enough for the sifting
// passes to split across threads.
TEST(ThreadCounts, RunsGiveTheSameTextAndSamples) {
  auto x = Noise(70000, 77);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 3.0 * std::sin(static_cast<double>(i) * 0.01);
  std::string reference_text;
  std::vector<double> reference;
  DefaultThreadsAtStart();
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    omp_set_num_threads(threads);
    std::ostringstream console;
    const vardel::Result<std::vector<double>> outcome = RebuildSignal(x, 6, 0.9, true, console);
    ASSERT_TRUE(outcome.ok());
    if (threads == 1) {
      reference_text = console.str();
      reference = *outcome;
    } else {
      EXPECT_EQ(console.str(), reference_text);
      EXPECT_TRUE(BitsEqual(reference, *outcome));
    }
  }
  omp_set_num_threads(DefaultThreadsAtStart());
}

}  // namespace
