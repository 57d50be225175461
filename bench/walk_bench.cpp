// The window walk's estimates: every candidate row of every window of a
// decomposed signal, on 1, 2 and 4 threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <limits>
#include <sstream>
#include <vector>

#include "driver/rebuild.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "hig/hig.hpp"
#include "signals.hpp"

namespace {

// 2^18 samples of white noise in 10 IMFs, decomposed once.
struct Decomposed {
  std::ostringstream console;
  emd_estimator emd{console};
  Decomposed() {
    const auto x = vardel_bench::WhiteNoise(1 << 18);
    if (emd.set_emd(kSiftingLimit, 10, 1 << 18) == EmdSizing::ok) emd.dec_emd(x);
  }
};

const ImfTable& Table() {
  static Decomposed decomposed;
  return decomposed.emd.table();
}

void BM_WindowWalk(benchmark::State& state) {
  const ImfTable& imfs = Table();
  const auto threads = static_cast<int>(state.range(0));
  const int32_t windows = (imfs.samples() - kWindowLength) / kWindowHop + 1;
  // No exponent exceeds an infinite threshold: every candidate is estimated.
  const double threshold = std::numeric_limits<double>::infinity();
  std::vector<hig_estimator> estimators(static_cast<std::size_t>(threads));
  std::vector<WindowChoice> choices(static_cast<std::size_t>(windows));
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int32_t w = 0; w < windows; ++w) {
      choices[w] = ChooseCutRow(imfs, w * kWindowHop, threshold,
                                estimators[static_cast<std::size_t>(omp_get_thread_num())]);
    }
    benchmark::DoNotOptimize(choices.data());
  }
  state.counters["windows_per_s"] = benchmark::Counter(
      static_cast<double>(windows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WindowWalk)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
