#include <benchmark/benchmark.h>

#include "kelo/runtime/runtime.hpp"
#include "min_median.hpp"

// What one hop through the blocking pool costs, the price every file read and
// seal pays on top of its own work.
static void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 2});
  for (auto _ : state) {
    auto r = rt.spawn_blocking([] { return 1; }).join();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->Apply(min_and_median);
