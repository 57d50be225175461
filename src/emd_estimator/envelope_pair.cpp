// The envelope pair's schedules: its knot lists, and the order in which the
// pass runs its blocks, on one thread from the last block down behind the
// back substitutions, on more a fixed run of blocks each after the solve.
#include "emd_estimator/envelope_pair.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/envelope_evaluate.hpp"
#include "emd_estimator/envelope_solve.hpp"
#include "emd_estimator/spline.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "system/threads.hpp"

namespace vardel::detail {

namespace {

// Entries past the last knot that the passes may read: four-wide loads from
// any interval's knot, and its d, stay inside the arrays.
constexpr std::size_t kKnotPad = 8;

}  // namespace

void EnvelopePair::Side::reserve(std::size_t knots) {
  if (x.size() >= knots + kKnotPad) return;
  x.resize(knots + kKnotPad);
  for (auto* v : {&y, &mu_b, &z_c}) v->resize(knots + kKnotPad);
}

void EnvelopePair::reserve(int32_t n) {
  // Minima and maxima alternate, so neither kind has more than (n - 1) / 2
  // entries; four mirrored knots come on top.
  const auto knots = static_cast<std::size_t>(std::max(n, 0)) / 2 + 5;
  lower_.reserve(knots);
  upper_.reserve(knots);
}

KnotArrays EnvelopePair::Side::arrays() { return {K, kx(), ky(), mu_b.data(), z_c.data()}; }

void EnvelopePair::Side::find_start(int32_t N) { start = FirstInterval(K, kx(), N); }

void EnvelopePair::Side::build(std::span<const int32_t> pos, std::span<const double> val, int32_t N,
                               int32_t a, int32_t b, bool two_per_side) {
  // The list starts at x[0] with two mirrored knots on the left, at x[1]
  // with one, so that the extrema always sit at x[2] onwards, where the
  // extrema search may have written them already.
  first = two_per_side ? 0 : 1;
  const auto k = static_cast<int32_t>(pos.size());
  int32_t* const knots_x = kx();
  double* const knots_y = ky();
  if (pos.data() != x.data() + 2) std::memmove(x.data() + 2, pos.data(), pos.size_bytes());
  if (val.data() != y.data() + 2) std::memmove(y.data() + 2, val.data(), val.size_bytes());
  const int32_t* const in_x = x.data() + 2;
  const double* const in_y = y.data() + 2;
  K = two_per_side ? Mirror2Ends(k, in_x, in_y, N, a, b, knots_x, knots_y)
                   : MirrorEnds(k, in_x, in_y, N, knots_x, knots_y);
  // Knots "past the last" lie beyond every sample: the per-sample walk
  // below never counts them.
  for (int32_t q = 0; q < 4; ++q) knots_x[K + q] = INT32_MAX;
  const int32_t extrema_at = two_per_side ? 2 : 1;
  between_from = knots_x[extrema_at - 1] + 1;
  between_to = knots_x[extrema_at + k] + 1;
  find_start(N);
}

void EnvelopePair::prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
                           std::span<const int32_t> max_x, std::span<const double> max_y, int32_t N,
                           int32_t a, int32_t b, bool two_per_side) {
  lower_.build(min_x, min_y, N, a, b, two_per_side);
  upper_.build(max_x, max_y, N, a, b, two_per_side);
}

namespace {

// The blocks first .. end-1 of the pass, in order, from the intervals il
// and iu of the first block's first sample. As the blocks finish, the
// samples of [mark_from, mark_to) whose neighbours are final are marked for
// the next extrema search (a sample's shape needs the sample after it), and
// their sign changes added to `crossings`.
// `between` gives the samples between both lists' mirrored knots.
void PassBlocks(Kernel kernel, const Coefficients& L, int32_t il, const Coefficients& U, int32_t iu,
                double* h, int32_t N, int32_t first, int32_t end, int32_t mark_from,
                int32_t mark_to, const ShapeMarks& marks, std::pair<int32_t, int32_t> between,
                Tally& t, int32_t& crossings) {
  // Each sample on its own interval needs a vector permutation, which
  // only AVX2 has; the baseline evaluates interval by interval.
  const bool per_sample = kernel == Kernel::vector;
  // (A thread that takes its blocks one at a time carries its counts on.)
  bool ratios = !BreaksRuleOne(t, N);
  int32_t marked = mark_from;
  for (int32_t block = first; block < end; ++block) {
    const int32_t from = block * kBlock;
    const int32_t to = std::min(from + kBlock, N);
    const bool kept = marks.min_kept != nullptr && from >= between.first && to <= between.second;
    const uint64_t* const lower_kept = kept ? marks.min_kept : nullptr;
    const uint64_t* const upper_kept = kept ? marks.max_kept : nullptr;
    const auto pass = [&](auto lanes) {
      PassBlock<decltype(lanes)>(per_sample, L, il, U, iu, lower_kept, upper_kept, h, from, to, t,
                                 ratios);
    };
    if (per_sample) {
      RunKernel(kernel, [&] { pass(LaneTally{}); });
    } else {
      RunKernel(kernel, [&] { pass(PairTally{}); });
    }
    // The counts only ever grow, so once they break the first stop rule
    // the remaining ratios (a division each) can change nothing. The NaN
    // flag comes from the envelopes and stays exact.
    ratios = ratios && !BreaksRuleOne(t, N);
    // Samples before the last word of the block have their right
    // neighbour; the last block settles all.
    const int32_t settled = std::min(to == N ? N - 1 : to - 64, mark_to);
    if (settled > marked) {
      crossings += MarkShapeRange(h, marked, settled, marks.max_bits, marks.min_bits, kernel);
      marked = settled;
    }
  }
}

// The one-thread pass with the back substitutions behind it (BackAhead):
// the blocks from the last down to the first, each evaluated once b and c
// of its intervals are formed, the next block's formed between its groups.
// `interval_at(m, lower, upper)` gives both lists' intervals of sample m,
// given intervals at or above them. The marks go down
// with the blocks: once a block is final, its samples from its second word
// on have both neighbours final.
template <class IntervalAt>
void PassBlocksBehind(Kernel kernel, const Coefficients& L, const Coefficients& U,
                      IntervalAt&& interval_at, BackAhead& ahead, double* h, int32_t N,
                      const ShapeMarks& marks, std::pair<int32_t, int32_t> between, Tally& t,
                      int32_t& crossings) {
  const bool per_sample = kernel == Kernel::vector;
  bool ratios = true;
  int32_t marked_to = N - 1;
  const int32_t blocks = (N - 1) / kBlock + 1;
  // The first intervals of the block being evaluated and then of the one
  // below it.
  int32_t il = 0;
  int32_t iu = 0;
  std::tie(il, iu) = interval_at((blocks - 1) * kBlock, INT32_MAX, INT32_MAX);
  for (int32_t block = blocks - 1; block >= 0; --block) {
    const int32_t from = block * kBlock;
    const int32_t to = std::min(from + kBlock, N);
    int32_t lower_at = il;
    int32_t upper_at = iu;
    if (block > 0) {
      std::tie(il, iu) = interval_at(from - kBlock, il, iu);
    } else {
      il = iu = 0;
    }
    const bool kept = marks.min_kept != nullptr && from >= between.first && to <= between.second;
    const uint64_t* const lower_kept = kept ? marks.min_kept : nullptr;
    const uint64_t* const upper_kept = kept ? marks.max_kept : nullptr;
    // The blocks go down while each block's samples go up, which the
    // processor's own prefetching does not follow: the next block's signal
    // is asked for into the cache ahead.
    if (block > 0) {
      for (int32_t line = from - kBlock; line < from; line += 8) __builtin_prefetch(h + line, 1, 2);
    }
    const auto pass = [&](auto lanes) {
      ahead.advance(lower_at, upper_at);
      ahead.lower_next = il;
      ahead.upper_next = iu;
      PassBlock<decltype(lanes)>(per_sample, L, lower_at, U, upper_at, lower_kept, upper_kept, h,
                                 from, to, t, ratios, &ahead);
    };
    if (per_sample) {
      RunKernel(kernel, [&] { pass(LaneTally{}); });
    } else {
      RunKernel(kernel, [&] { pass(PairTally{}); });
    }
    ratios = ratios && !BreaksRuleOne(t, N);
    const int32_t settled = block == 0 ? 1 : std::min(from + 64, N - 1);
    if (settled < marked_to) {
      crossings += MarkShapeRange(h, settled, marked_to, marks.max_bits, marks.min_bits, kernel);
      marked_to = settled;
    }
  }
  // The knots below the first sample's interval, which no sample reads.
  RunKernel(kernel, [&] { ahead.advance(0, 0); });
}

}  // namespace

int32_t EnvelopePair::Side::interval_at(int32_t m) const {
  // The walk steps past every interior knot before m.
  const int32_t* first = kx() + start + 1;
  const int32_t* last = kx() + std::max(K - 1, start + 1);
  return start + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

int32_t EnvelopePair::Side::interval_at(int32_t m, int32_t at_most) const {
  // Galloping down from at_most, then a binary search in the last stride:
  // the intervals of neighbouring blocks lie close together.
  const int32_t* const knots = kx();
  at_most = std::clamp(at_most, start, std::max(K - 2, start));
  int32_t low = at_most;
  int32_t stride = 1;
  while (low > start && knots[low] >= m) {
    low = std::max(low - stride, start);
    stride *= 2;
  }
  const int32_t* first = knots + low + 1;
  const int32_t* last = knots + std::max(at_most + 1, low + 1);
  return low + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

Coefficients EnvelopePair::Side::coefficients() const {
  return {kx(), ky(), mu_b.data(), z_c.data()};
}

void EnvelopePair::report_nans(int32_t N, const vardel::EventSink& console) const {
  for (const Side* side : {&lower_, &upper_}) {
    ReportSplineNaNs(side->K, side->kx(), side->ky(), side->mu_b.data(), side->z_c.data(), N,
                     console);
  }
}

bool EnvelopePair::solve() {
  Solver l(lower_.arrays());
  Solver u(upper_.arrays());
  if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
  RunKernel(kernel_, [&] { BackTwo(l, u); });
  return true;
}

bool EnvelopePair::solve_and_subtract(double* h, int32_t N, Team& team, int32_t threads,
                                      SiftCounts& counts, ShapeMarks& marks) {
  Solver l(lower_.arrays());
  Solver u(upper_.arrays());
  const Coefficients L = lower_.coefficients();
  const Coefficients U = upper_.coefficients();
  const std::pair<int32_t, int32_t> between = {std::max(lower_.between_from, upper_.between_from),
                                               std::min(lower_.between_to, upper_.between_to)};
  // A zero width leaves h untouched for the plain spline to report.
  if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
  if (threads > 1) RunKernel(kernel_, [&] { BackTwo(l, u); });
  const int32_t blocks = (N - 1) / kBlock + 1;
  if (threads <= 1) {
    // The back substitutions run behind the pass, block by block from the
    // last, while the pass's own work hides their chains' latency and the
    // coefficients they form are still in the cache.
    Tally t;
    ClearShapeEdges(N, marks.max_bits, marks.min_bits);
    int32_t crossings = 0;
    BackAhead ahead{l, u};
    PassBlocksBehind(
        kernel_, L, U,
        [&](int32_t m, int32_t lower_at_most, int32_t upper_at_most) {
          return std::pair(lower_.interval_at(m, lower_at_most),
                           upper_.interval_at(m, upper_at_most));
        },
        ahead, h, N, marks, between, t, crossings);
    crossings += EndCrossing(h, N);
    counts = {t.at_or_above_03, t.above_005, t.nan};
    marks.crossings = crossings;
    return true;
  }

  // On more threads the solve runs as on one (both lists' chains in one
  // loop, at their latency either way), then every thread evaluates the
  // envelopes and subtracts their mean over a fixed run of the blocks of
  // kBlock samples, and marks what it finished. Each block's values depend
  // on nothing but its samples and the counts are integer sums, so the
  // thread count changes no bit. The runs stay at the same place from one
  // iteration to the next: blocks handed out in any order measured twice
  // the time, their samples moving between the cores' caches. The words on
  // each side of a border between two runs need samples of both, and are
  // marked after the barrier.
  //
  // This schedule serves every thread count. A second one from four
  // threads (each list solved on a thread of its own, the others evaluating
  // behind the back substitutions as these published their progress) did
  // not pay for itself: against this one, in three sittings on four and
  // eight threads, its medians were 0.57 to 1.58 x the time of an iteration
  // of 2^20 samples and 0.995 to 1.26 x that of a whole decomposition
  // (docs/speed.md).
  std::atomic<int32_t> at_or_above_03{0};
  std::atomic<int32_t> above_005{0};
  std::atomic<bool> nan{false};
  std::atomic<int32_t> crossings{0};
  ClearShapeEdges(N, marks.max_bits, marks.min_bits);
  team.run(threads, [&](int32_t me, int32_t count) {
    Tally t;
    int32_t marked = 0;
    const auto run_start = [&](int32_t k) {
      return static_cast<int32_t>(static_cast<int64_t>(blocks) * k / count);
    };
    const int32_t first = run_start(me);
    const int32_t end = run_start(me + 1);
    if (first < end) {
      const int32_t border = first * kBlock;
      // The words whose neighbours lie in the blocks first .. end-1.
      const int32_t mark_from = first == 0 ? 1 : std::min(border + 64, N - 1);
      const int32_t mark_to = end == blocks ? N - 1 : end * kBlock - 64;
      PassBlocks(kernel_, L, lower_.interval_at(border), U, upper_.interval_at(border), h, N, first,
                 end, mark_from, mark_to, marks, between, t, marked);
    }
    team.barrier();
    if (first < end && first > 0) {
      const int32_t at = first * kBlock;
      marked += MarkShapeRange(h, std::max(at - 64, 1), std::min(at + 64, N - 1), marks.max_bits,
                               marks.min_bits, kernel_);
    }
    at_or_above_03.fetch_add(t.at_or_above_03, std::memory_order_relaxed);
    above_005.fetch_add(t.above_005, std::memory_order_relaxed);
    crossings.fetch_add(marked, std::memory_order_relaxed);
    if (t.nan) nan.store(true, std::memory_order_relaxed);
  });
  counts = {at_or_above_03.load(), above_005.load(), nan.load()};
  marks.crossings = crossings.load() + EndCrossing(h, N);
  return true;
}

}  // namespace vardel::detail
