// The envelope pair's schedules: its knot lists, the order in which the
// pass runs its blocks on one thread (behind the back substitutions), on two
// or three (a fixed run each after the solve) and from four (each list
// solved on a thread of its own, the others evaluating behind it).
#include "emd_estimator/envelope_pair.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
#include "emd_estimator/threads.hpp"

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

// Knots of back substitution between two publications of its progress:
// a few hundred nanoseconds, a fraction of a block's knots on noise.
constexpr int32_t kPublishEvery = 256;

// From this many threads each list is solved on a thread of its own.
constexpr int32_t kSolveApartFrom = 4;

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
  if (threads < kSolveApartFrom) {
    // A zero width leaves h untouched for the plain spline to report.
    if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
    if (threads > 1) RunKernel(kernel_, [&] { BackTwo(l, u); });
  }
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

  // On two or three threads the solve runs as on one (solving each list on
  // a thread of its own measured slower there: the chains are at their
  // latency either way, and the coefficients then have to cross cores),
  // then all threads evaluate the envelopes and subtract their mean, each
  // taking a fixed run of the blocks of kBlock samples, and mark what they
  // finished. Each block's values depend on nothing but its samples and the
  // counts are integer sums, so the thread count changes no bit. The words
  // on each side of a border between two runs need samples of both, and
  // are marked after the barrier.
  //
  // From four threads on, threads 0 and 1 solve one list each (thread 0
  // both, should the system have refused the others), publishing how far
  // each back substitution has come, and the other threads evaluate their
  // runs behind it: block by block from the run's end, each as soon as both
  // lists' coefficients of its intervals are final. The back substitutions
  // go from the signal's end, so the runs of threads 0 and 1 are the first
  // ones, which they take up when their solve is done, and shorter where
  // the others finish first (solver_share_). Each thread keeps its run at
  // the same place from one iteration to the next: blocks handed out in any
  // order measured twice the time, their samples moving between the cores'
  // caches.
  std::atomic<int32_t> at_or_above_03{0};
  std::atomic<int32_t> above_005{0};
  std::atomic<bool> nan{false};
  std::atomic<bool> zero_widths{false};
  std::atomic<int32_t> crossings{0};
  const bool apart = threads >= kSolveApartFrom;
  // The first knot from which each list's coefficients are final.
  Progress lower_final;
  Progress upper_final;
  // Sleepers are woken about eight times along a back substitution.
  lower_final.reset(lower_.K, lower_.K / 8);
  upper_final.reset(upper_.K, upper_.K / 8);
  // When each thread finished its run, for solver_share_.
  constexpr int32_t kMostTimed = 64;
  std::array<int64_t, kMostTimed> done_at{};
  const double share = solver_share_;
  int32_t ran = 1;
  ClearShapeEdges(N, marks.max_bits, marks.min_bits);
  team.run(threads, [&](int32_t me, int32_t count) {
    if (me == 0) ran = count;
    Tally t;
    int32_t marked = 0;
    // The words whose neighbours lie in the blocks first .. end-1.
    const auto mark_from = [&](int32_t first) {
      return first == 0 ? 1 : std::min(first * kBlock + 64, N - 1);
    };
    const auto mark_to = [&](int32_t end) { return end == blocks ? N - 1 : end * kBlock - 64; };
    const auto even_start = [](int32_t from, int32_t to, int32_t k, int32_t parts) {
      return from + static_cast<int32_t>(static_cast<int64_t>(to - from) * k / parts);
    };
    int32_t first = even_start(0, blocks, me, count);
    int32_t end = even_start(0, blocks, me + 1, count);
    if (!apart) {
      if (first < end) {
        const int32_t border = first * kBlock;
        PassBlocks(kernel_, L, lower_.interval_at(border), U, upper_.interval_at(border), h, N,
                   first, end, mark_from(first), mark_to(end), marks, between, t, marked);
      }
    } else {
      const auto solve = [&](Solver& solver, Progress& final_from) {
        if (!RunKernel(kernel_, [&] { return SweepAlone(solver); })) {
          // Published below: the blocks waiting for this list then give up.
          zero_widths.store(true, std::memory_order_relaxed);
        } else {
          while (solver.back_four_left()) {
            const int32_t stop = solver.back - kPublishEvery;
            RunKernel(kernel_, [&] { BackDownTo(solver, stop); });
            final_from.publish(solver.back + 1);
          }
          RunKernel(kernel_, [&] { BackRest(solver); });
        }
        final_from.publish(INT32_MIN, true);
      };
      if (me == 0) solve(l, lower_final);
      if (me == 1 || count == 1) solve(u, upper_final);
      const int32_t solvers = std::min(count, 2);
      if (count > solvers) {
        const auto solver_blocks = std::clamp(
            static_cast<int32_t>(std::lround(share * blocks / count)), 0, blocks / solvers);
        if (me < solvers) {
          first = me * solver_blocks;
          end = first + solver_blocks;
        } else {
          first = even_start(solvers * solver_blocks, blocks, me - solvers, count - solvers);
          end = even_start(solvers * solver_blocks, blocks, me - solvers + 1, count - solvers);
        }
      }
      // From the run's end, each block once both lists' knots from the
      // interval of its first sample on are final; a block's words are
      // marked once the block after it in the run is done.
      for (int32_t block = end - 1; block >= first; --block) {
        const int32_t from = block * kBlock;
        const int32_t il = lower_.interval_at(from);
        const int32_t iu = upper_.interval_at(from);
        lower_final.wait_at_most(il);
        upper_final.wait_at_most(iu);
        if (zero_widths.load(std::memory_order_relaxed)) break;
        PassBlocks(kernel_, L, il, U, iu, h, N, block, block + 1, 0, 0, marks, between, t, marked);
        const int32_t lo = block == first ? mark_from(first) : from + 64;
        const int32_t hi = block == end - 1 ? mark_to(end) : std::min(from + kBlock + 64, N - 1);
        marked += MarkShapeRange(h, lo, hi, marks.max_bits, marks.min_bits, kernel_);
      }
      if (me < kMostTimed) {
        done_at[static_cast<std::size_t>(me)] =
            std::chrono::steady_clock::now().time_since_epoch().count();
      }
    }
    team.barrier();
    if (!zero_widths.load(std::memory_order_relaxed) && first < end && first > 0) {
      const int32_t at = first * kBlock;
      marked += MarkShapeRange(h, std::max(at - 64, 1), std::min(at + 64, N - 1), marks.max_bits,
                               marks.min_bits, kernel_);
    }
    at_or_above_03.fetch_add(t.at_or_above_03, std::memory_order_relaxed);
    above_005.fetch_add(t.above_005, std::memory_order_relaxed);
    crossings.fetch_add(marked, std::memory_order_relaxed);
    if (t.nan) nan.store(true, std::memory_order_relaxed);
  });
  if (apart && ran > 2) {
    // The runs of threads 0 and 1 shrink while they finish last and grow
    // while the others do, up to an even share.
    const auto timed = static_cast<std::ptrdiff_t>(std::min(ran, kMostTimed));
    const int64_t solvers_done = std::max(done_at[0], done_at[1]);
    const int64_t others_done = *std::max_element(done_at.begin() + 2, done_at.begin() + timed);
    constexpr double kShareStep = 0.05;
    solver_share_ = std::clamp(
        solver_share_ + (solvers_done > others_done ? -kShareStep : kShareStep), 0.0, 1.0);
  }
  // A zero width leaves h untouched for the plain spline to report.
  if (zero_widths.load()) return false;
  counts = {at_or_above_03.load(), above_005.load(), nan.load()};
  marks.crossings = crossings.load() + EndCrossing(h, N);
  return true;
}

}  // namespace vardel::detail
