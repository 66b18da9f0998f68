// Benchmarks with one side only report what the side-by-side ones do: the
// minimum and median of repeated runs, so a busy moment of a shared machine
// does not pass for the code's speed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// BENCHMARK(...)->Apply(min_and_median)
inline void min_and_median(benchmark::internal::Benchmark* b) {
  b->Repetitions(9)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true);
}
