#include <benchmark/benchmark.h>

#include "kelo/runtime/thread_pool.hpp"

// What one hop through the blocking pool costs, the price every file read and
// seal pays on top of its own work.
static void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  kelo::runtime::ThreadPool pool(2, "bench-blocking");
  for (auto _ : state) {
    auto r = kelo::runtime::spawn_blocking(pool, [] { return 1; }).join();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SpawnBlockingRoundTrip);
