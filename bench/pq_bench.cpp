// ML-KEM-768 and ML-DSA-65: our six operations, then the same six timed in
// the reference (@noble/post-quantum, through tests/oracles/pq_vectors.mjs)
// in the same run, side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/pq/ml_dsa65.hpp"
#include "protocol/pq/ml_kem768.hpp"

namespace kem = protocol::pq::ml_kem768;
namespace dsa = protocol::pq::ml_dsa65;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> pattern(int tag) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(tag * 131 + i * 29 + 7);
  return out;
}

void BM_kem_keygen(benchmark::State& state) {
  const auto seed = pattern<64>(1);
  for (auto _ : state) benchmark::DoNotOptimize(kem::keygen_internal(seed));
}

void BM_kem_encaps(benchmark::State& state) {
  const auto kp = kem::keygen_internal(pattern<64>(1));
  const auto m = pattern<32>(2);
  for (auto _ : state) benchmark::DoNotOptimize(kem::encaps_internal(kp.ek, m));
}

void BM_kem_decaps(benchmark::State& state) {
  const auto kp = kem::keygen_internal(pattern<64>(1));
  const auto ct = kem::encaps_internal(kp.ek, pattern<32>(2))->ciphertext;
  for (auto _ : state) benchmark::DoNotOptimize(kem::decaps(kp.dk, ct));
}

void BM_dsa_keygen(benchmark::State& state) {
  const auto xi = pattern<32>(3);
  for (auto _ : state) benchmark::DoNotOptimize(dsa::keygen_internal(xi));
}

// A fresh rnd every time, so the figure averages over the rejection rounds.
void BM_dsa_sign(benchmark::State& state) {
  const auto kp = dsa::keygen_internal(pattern<32>(3));
  const std::vector<std::uint8_t> msg(100, 0x5a);
  auto rnd = pattern<32>(4);
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(rnd.data(), &n, sizeof n);
    benchmark::DoNotOptimize(dsa::sign(kp.sk, msg, rnd));
  }
}

void BM_dsa_verify(benchmark::State& state) {
  const auto kp = dsa::keygen_internal(pattern<32>(3));
  const std::vector<std::uint8_t> msg(100, 0x5a);
  const auto sig = *dsa::sign(kp.sk, msg, pattern<32>(4));
  for (auto _ : state) benchmark::DoNotOptimize(dsa::verify(kp.pk, msg, sig));
}

// Medians of five rounds: the figures are compared with the reference's
// medians, taken the same way, on what may be a busy machine.
#define PQ_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
PQ_BENCH(BM_kem_keygen);
PQ_BENCH(BM_kem_encaps);
PQ_BENCH(BM_kem_decaps);
PQ_BENCH(BM_dsa_keygen);
PQ_BENCH(BM_dsa_sign)->MinTime(0.5);
PQ_BENCH(BM_dsa_verify);

// Keeps our per-operation times for the comparison table.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        us[r.run_name.function_name.substr(3)] = r.GetAdjustedRealTime();  // in us
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string cmd = std::string("node ") + KELO_SOURCE_DIR + "/tests/oracles/pq_vectors.mjs bench";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  const auto noble = nlohmann::json::parse(out, nullptr, false);
  if (noble.is_discarded()) {
    std::fprintf(stderr, "reference timing unavailable (node or tests/oracles missing)\n");
    return 0;
  }
  std::printf("\n%-12s %12s %12s %9s\n", "operation", "ours (us)", "noble (us)", "speed-up");
  for (const auto& [name, ours] : reporter.us) {
    if (!noble.contains(name)) continue;
    const double theirs = noble[name].get<double>();
    std::printf("%-12s %12.2f %12.2f %8.1fx\n", name.c_str(), ours, theirs, theirs / ours);
  }
  return 0;
}
