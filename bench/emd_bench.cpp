// Sifting cost: one iteration of the first IMF, and whole decompositions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

// One sifting iteration of the first IMF: a row sifted twice minus the same
// row sifted once, so the row's own set-up (copy, first extrema search,
// residue update) drops out. Reported per sample.
template <std::vector<double> (*Make)(int32_t)>
void BM_SiftingIteration(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = Make(n);
  std::ostringstream console;
  emd_estimator once(PrintingTo(console));
  emd_estimator twice(PrintingTo(console));
  // The split iteration itself, not the timed choice between it and one
  // thread (which would try one thread on the second iteration).
  once.set_timed_split(false);
  twice.set_timed_split(false);
  if (!once.set_emd(1, 1, n).ok() || !twice.set_emd(2, 1, n).ok()) {
    state.SkipWithError("sizing refused");
    return;
  }
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(once.dec_emd(x).row(0).data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(twice.dec_emd(x).row(0).data());
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count());
  }
  if (twice.iterations()[0] != 2) state.SkipWithError("the row stopped after one iteration");
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

std::vector<double> Noise(int32_t n) { return vardel_bench::WhiteNoise(n); }
std::vector<double> Tones(int32_t n) { return vardel_bench::Tones(n); }

void BM_SiftingIteration_Noise(benchmark::State& s) { BM_SiftingIteration<Noise>(s); }
void BM_SiftingIteration_Tones(benchmark::State& s) { BM_SiftingIteration<Tones>(s); }
// 2^15 to 2^18: where splitting an iteration starts to pay (2^15 never
// splits; 2^16, 2^17 and 2^18 allow 2, 4 and 8 threads).
BENCHMARK(BM_SiftingIteration_Noise)
    ->Arg(1 << 15)
    ->Arg(1 << 16)
    ->Arg(1 << 17)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftingIteration_Tones)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor of one sifting iteration: the forward sweeps and back
// substitutions of both envelopes' knot lists alone, on the lists of the
// first iteration of the first IMF (the same as BM_SiftingIteration's),
// solved as one thread solves them. Their chains are serial operation by
// operation, so no code for the iteration can go below this; the
// iteration's figures are read as multiples of it.
template <std::vector<double> (*Make)(int32_t)>
void BM_SolveFloor(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = Make(n);
  EnvelopePair pair;
  pair.reserve(n);
  Emd extrema;
  extrema.InitPlaced(n, pair.minima_x(), pair.minima_y(), pair.maxima_x(), pair.maxima_y());
  extrema.minmax(x.data(), n);
  const auto [a, b] =
      SymmetryPoints(x, extrema.Min_x(), extrema.Min_y(), extrema.Max_x(), extrema.Max_y());
  const bool two_per_side = TwoKnotsPerSide(extrema.Min(), extrema.Max());
  pair.prepare(extrema.Min_x(), extrema.Min_y(), extrema.Max_x(), extrema.Max_y(), n, a, b,
               two_per_side);
  for (auto _ : state) {
    if (!pair.solve()) state.SkipWithError("a zero width");
    benchmark::ClobberMemory();
  }
  const double knots = static_cast<double>(pair.knot_count());
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["knots_per_sample"] = knots / static_cast<double>(n);
  extrema.Free();
}

void BM_SolveFloor_Noise(benchmark::State& s) { BM_SolveFloor<Noise>(s); }
void BM_SolveFloor_Tones(benchmark::State& s) { BM_SolveFloor<Tones>(s); }
BENCHMARK(BM_SolveFloor_Noise)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveFloor_Tones)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);

// A whole decomposition with 10 IMFs and the run's iteration limit, reported
// per sample per sifting iteration.
template <std::vector<double> (*Make)(int32_t)>
void BM_Decomposition(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = Make(n);
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  if (!emd.set_emd(kSiftingLimit, 10, n).ok()) state.SkipWithError("sizing refused");
  int64_t sifts = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(emd.dec_emd(x).row(0).data());
    for (int32_t it : emd.iterations()) sifts += it;
  }
  state.counters["iterations"] =
      static_cast<double>(sifts) / static_cast<double>(state.iterations());
  state.counters["ns_per_sample_iteration"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(sifts),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Decomposition_Noise(benchmark::State& s) { BM_Decomposition<Noise>(s); }
void BM_Decomposition_Tones(benchmark::State& s) { BM_Decomposition<Tones>(s); }
BENCHMARK(BM_Decomposition_Noise)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_Decomposition_Tones)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
