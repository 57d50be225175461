// Sifting cost: one iteration of the first IMF, and whole decompositions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "console/diagnostics.hpp"
#include "emd_estimator/emd_estimator.hpp"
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
  if (once.set_emd(1, 1, n) != EmdSizing::ok || twice.set_emd(2, 1, n) != EmdSizing::ok) {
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
BENCHMARK(BM_SiftingIteration_Noise)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftingIteration_Tones)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A whole decomposition with 10 IMFs and the run's iteration limit, reported
// per sample per sifting iteration.
template <std::vector<double> (*Make)(int32_t)>
void BM_Decomposition(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = Make(n);
  std::ostringstream console;
  emd_estimator emd(PrintingTo(console));
  if (emd.set_emd(600, 10, n) != EmdSizing::ok) state.SkipWithError("sizing refused");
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
