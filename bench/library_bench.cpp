// The public interface: one decomposition and one choice, the call that the
// Python module's overhead is measured against (bench/python_overhead.py),
// and a grid of 3 x 3 choices from one decomposition.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "signals.hpp"
#include "vardel/vardel.hpp"

namespace {

// On the signal in the sound file VARDEL_BENCH_SIGNAL names when set (as
// bench/python_overhead.py does), else on 2^20 samples of hashed noise.
void BM_LibraryCall(benchmark::State& state) {
  std::vector<double> x = vardel_bench::HashNoise(static_cast<int32_t>(state.range(0)));
  if (const char* path = std::getenv("VARDEL_BENCH_SIGNAL")) {
    auto signal = vardel::ReadSignal(path);
    if (!signal) {
      state.SkipWithError(vardel::Describe(signal.error()).c_str());
      return;
    }
    x = signal->channel(0);
  }
  for (auto _ : state) {
    auto d = vardel::Decompose(x, 10);
    auto r = vardel::Choose(*d, 0.5);
    benchmark::DoNotOptimize(r->output.data());
  }
}
BENCHMARK(BM_LibraryCall)->Arg(1 << 20)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Nine choices (num_IMF 6, 8, 10 by thresholds 0.3, 0.5, 0.7) against the
// one choice of a Vardel run: the exponents are estimated once.
void BM_Grid3x3(benchmark::State& state) {
  const auto x = vardel_bench::WhiteNoise(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    auto d = vardel::Decompose(x, 10);
    for (const int32_t k : {6, 8, 10}) {
      for (const double t : {0.3, 0.5, 0.7}) {
        auto r = vardel::Choose(*d, t, k);
        benchmark::DoNotOptimize(r->output.data());
      }
    }
  }
}
BENCHMARK(BM_Grid3x3)->Arg(1 << 18)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
