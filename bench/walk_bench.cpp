// The window walk's estimates: every candidate row of every window of a
// decomposed signal, on 1, 2 and 4 threads.
#include <benchmark/benchmark.h>

#include <limits>
#include <sstream>
#include <vector>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "hig/hig.hpp"
#include "programs/diagnostics.hpp"
#include "signals.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

// 2^18 samples of white noise in 10 IMFs, decomposed once.
struct Decomposed {
  std::ostringstream console;
  emd_estimator emd{PrintingTo(console)};
  Decomposed() {
    const auto x = vardel_bench::WhiteNoise(1 << 18);
    if (emd.set_emd(kSiftingLimit, 10, 1 << 18).ok()) emd.dec_emd(x);
  }
};

const ImfTable& Table() {
  static Decomposed decomposed;
  return decomposed.emd.table();
}

void BM_WindowWalk(benchmark::State& state) {
  const ImfTable& imfs = Table();
  const std::vector<std::span<const double>> rows = RowsOf(imfs);
  WalkEvents events;
  events.threads = static_cast<int32_t>(state.range(0));
  // No exponent exceeds an infinite threshold: every candidate is estimated.
  const double threshold = std::numeric_limits<double>::infinity();
  std::vector<double> output(static_cast<std::size_t>(imfs.samples()));
  for (auto _ : state) {
    const WalkTotals totals = WalkWindows(rows, threshold, output, events);
    benchmark::DoNotOptimize(totals);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["windows_per_s"] =
      benchmark::Counter(static_cast<double>(WindowCount(imfs.samples())),
                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WindowWalk)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
