#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "min_median.hpp"

// What reading a map of many distinct keys costs, the shape any holder of
// the group key can seal (400,000 keys fit under the 4 MiB cap). The readers
// refuse it once the keys are known to be unique, so the figure is the cost
// of parsing plus the duplicate-key check.
namespace {

std::string wide_map(std::int64_t n) {
  std::string out = "{";
  for (std::int64_t i = 0; i < n; ++i) out += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  return out + "}";
}

template <class Parse>
void BM_ParseWideMap(benchmark::State& state, Parse parse) {
  const auto text = wide_map(state.range(0));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    auto r = parse(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_ParseWideMap, device_bindings, protocol::device_binding_blob::parse_device_bindings_map)
    ->Arg(40'000)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK_CAPTURE(BM_ParseWideMap, member_names, protocol::member_names_blob::parse_member_names_map)
    ->Arg(40'000)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond)->Apply(min_and_median);

}  // namespace
