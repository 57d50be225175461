// Higuchi's estimator on one 2048-sample window.
#include <benchmark/benchmark.h>

#include "hig/hig.hpp"
#include "signals.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

void BM_GenHig2048(benchmark::State& state) {
  const auto x = vardel_bench::WhiteNoise(2048);
  hig_estimator estimator;
  for (auto _ : state) benchmark::DoNotOptimize(estimator.gen_hig(x.data(), 2048));
}
BENCHMARK(BM_GenHig2048)->Unit(benchmark::kMicrosecond);

}  // namespace
