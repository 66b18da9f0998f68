// ML-KEM-768 and ML-DSA-65: our six operations side by side with the same
// six in @noble/post-quantum (tests/oracles/pq_vectors.mjs serve), on one
// table of inputs made here and handed to node, so both sides derive the same
// keys, sign the same message with the same sequence of signing randomness
// (signing time depends on it through the rejection loop), and must produce
// the same bytes. See side_by_side.hpp for how the two are alternated.
//
//   pq_bench [--rounds=N] [--warm=SECONDS] [--batch-ms=MS] [--cold-runs=N] [--no-cold]
//   pq_bench --benchmark_filter=...   our side alone, under Google Benchmark
// Pin it for steadier figures (node's helper threads want a second core):
//   taskset -c 2,3 pq_bench
//
// The best optimised C, measured on this machine kind with identical inputs
// and outputs (the AVX2 code of the algorithms' own teams and a widely
// deployed optimised ML-KEM), is not installable here; its figures, in
// microseconds, are kept to compare against:
//   ML-KEM-768 keygen / encaps / decaps   10.6 / 10.9 / 13.3
//   ML-DSA-65  keygen / sign / verify     38.3 / 104.0 / 40.8
// Ours when those were taken: 16.8 / 17.7 / 20.4 and 52.9 / 122.5 / 51.2.
// Ours now (process CPU, minimum / median, taskset -c 2,3, load 9-11 on 8
// CPUs): 6.6 / 6.7, 6.6 / 6.8, 9.3 / 9.6 and 27.7 / 27.9, 80.3 / 83.8,
// 20.4 / 20.9.
// The run prints our figures next to them, and the ratio to noble.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/pq/ml_dsa65.hpp"
#include "protocol/pq/ml_kem768.hpp"
#include "min_median.hpp"
#include "side_by_side.hpp"

namespace kem = protocol::pq::ml_kem768;
namespace dsa = protocol::pq::ml_dsa65;
namespace sbs = side_by_side;

namespace {

// n bytes of a fixed pattern, different for every tag.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(int tag) {
  std::array<std::uint8_t, N> out{};
  std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(tag);
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

constexpr std::size_t kRnds = 64;

// The one table of inputs both sides use.
struct Inputs {
  std::array<std::uint8_t, 64> kem_seed = pattern<64>(100);
  std::array<std::uint8_t, 32> kem_m = pattern<32>(200);
  std::array<std::uint8_t, 32> dsa_xi = pattern<32>(400);
  std::array<std::uint8_t, 100> msg = pattern<100>(500);
  std::vector<std::array<std::uint8_t, 32>> rnds;
  Inputs() {
    for (std::size_t i = 0; i < kRnds; ++i) rnds.push_back(pattern<32>(700 + static_cast<int>(i)));
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string inputs_json() {
  const auto& in = inputs();
  std::string rnds;
  for (const auto& r : in.rnds) rnds += (rnds.empty() ? "\"" : ",\"") + hex(r) + "\"";
  return "{\"kem_seed\":\"" + hex(in.kem_seed) + "\",\"kem_m\":\"" + hex(in.kem_m) +
         "\",\"dsa_xi\":\"" + hex(in.dsa_xi) + "\",\"msg\":\"" + hex(in.msg) + "\",\"rnds\":[" +
         rnds + "]}";
}

// The state every operation starts from.
struct State {
  kem::KeyPair kem_kp = kem::keygen_internal(inputs().kem_seed);
  kem::Encapsulation enc = *kem::encaps_internal(kem_kp.ek, inputs().kem_m);
  dsa::KeyPair dsa_kp = dsa::keygen_internal(inputs().dsa_xi);
  dsa::Signature sig = *dsa::sign(dsa_kp.sk, inputs().msg, inputs().rnds[0]);
  std::size_t next_rnd = 0;
};

// SHA-256 of ek || ct || ss || pk || sig, as node reports it, so a run
// shows that both sides did the same work.
std::string outputs_digest(const State& s) {
  std::vector<std::uint8_t> all;
  auto add = [&](std::span<const std::uint8_t> b) { all.insert(all.end(), b.begin(), b.end()); };
  add(s.kem_kp.ek);
  add(s.enc.ciphertext);
  add(std::span<const std::uint8_t>(s.enc.shared_secret.data(), s.enc.shared_secret.size()));
  add(s.dsa_kp.pk);
  add(s.sig);
  std::array<std::uint8_t, 32> md{};
  unsigned len = 0;
  EVP_Digest(all.data(), all.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex(md);
}

template <class T>
void keep(const T& v) {
  benchmark::DoNotOptimize(v);
}

std::vector<sbs::Op> make_ops(State& s) {
  const auto& in = inputs();
  std::vector<sbs::Op> ops;
  ops.push_back({"kem_keygen", [&in] { keep(kem::keygen_internal(in.kem_seed)); }});
  ops.push_back({"kem_encaps", [&s, &in] { keep(kem::encaps_internal(s.kem_kp.ek, in.kem_m)); }});
  ops.push_back({"kem_decaps", [&s] { keep(kem::decaps(s.kem_kp.dk, s.enc.ciphertext)); }});
  ops.push_back({"dsa_keygen", [&in] { keep(dsa::keygen_internal(in.dsa_xi)); }});
  // A batch signs once with each rnd of the table, in order, on both sides.
  sbs::Op sign{"dsa_sign", [&s, &in] { keep(dsa::sign(s.dsa_kp.sk, in.msg, in.rnds[s.next_rnd++ % kRnds])); }};
  sign.before_batch = [&s] { s.next_rnd = 0; };
  sign.calls = static_cast<long>(kRnds);
  ops.push_back(std::move(sign));
  ops.push_back({"dsa_verify", [&s, &in] { keep(dsa::verify(s.dsa_kp.pk, in.msg, s.sig)); }});
  return ops;
}

// Our side alone under Google Benchmark, on the same inputs.
void BM_pq(benchmark::State& state, const char* name) {
  static State s;
  static const auto ops = make_ops(s);
  for (const auto& op : ops)
    if (op.name == name) {
      for (auto _ : state) op.ours();
      return;
    }
}
#define PQ_BENCH(name) BENCHMARK_CAPTURE(BM_pq, name, #name)->Unit(benchmark::kMicrosecond)->Apply(min_and_median)
PQ_BENCH(kem_keygen);
PQ_BENCH(kem_encaps);
PQ_BENCH(kem_decaps);
PQ_BENCH(dsa_keygen);
PQ_BENCH(dsa_sign);
PQ_BENCH(dsa_verify);

// The outside figures above, in microseconds.
const std::map<std::string, double> kBestC = {{"kem_keygen", 10.6}, {"kem_encaps", 10.9},
                                              {"kem_decaps", 13.3}, {"dsa_keygen", 38.3},
                                              {"dsa_sign", 104.0},  {"dsa_verify", 40.8}};

}  // namespace

int main(int argc, char** argv) {
  if (sbs::wants_google_benchmark(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  State state;
  const auto ops = make_ops(state);
  if (sbs::cold_main(argc, argv, ops)) return 0;

  const auto opt = sbs::parse_options(argc, argv);
  sbs::print_header("ML-KEM-768 / ML-DSA-65 against @noble/post-quantum (ratio > 1: ours is faster)",
                    opt);
  sbs::NodeReference node(std::string(KELO_SOURCE_DIR) + "/tests/oracles/pq_vectors.mjs", {});
  const auto info = node.start(inputs_json());
  if (!info) std::fprintf(stderr, "reference unavailable (node or tests/oracles/node_modules missing)\n");
  const std::string ours_digest = outputs_digest(state);
  if (info)
    std::printf("outputs (SHA-256 of ek, ct, ss, pk, sig): %s\n", *info == ours_digest
                                                                    ? "identical on both sides"
                                                                    : "DIFFER between the sides");

  std::vector<sbs::Row> rows, cold;
  for (const auto& op : ops) {
    const sbs::Reference ref =
        info ? sbs::node_reference(node, op.name)
             : sbs::Reference{[](double) { return std::optional<sbs::Sample>(); },
                              [](long) { return std::optional<sbs::Sample>(); }};
    rows.push_back(sbs::measure(op, ref, opt));
  }
  if (opt.cold && info)
    for (const auto& op : ops)
      cold.push_back(sbs::measure_cold(op.name, [&] { return node.cold(op.name); }, opt));
  sbs::print_table("warm", rows, "us", false);
  sbs::print_table("warm", rows, "us", true);

  // Process CPU time, minimum (the figure least disturbed by other work on
  // the machine, the nearest to how the outside figures were taken) and
  // median.
  std::printf("\nagainst the best optimised C (figures in the header; > 1: ours is faster)\n");
  std::printf("%-12s %9s %9s %8s %9s %9s %12s\n", "", "ours min", "ours med", "best C", "ratio min",
              "ratio med", "noble/ours");
  for (const auto& row : rows) {
    std::vector<double> o, ratio;
    for (const auto& s : row.ours) o.push_back(s.cpu_us);
    for (std::size_t i = 0; i < std::min(row.ours.size(), row.ref.size()); ++i)
      ratio.push_back(row.ref[i].cpu_us / row.ours[i].cpu_us);
    const double best = kBestC.at(row.name);
    std::printf("%-12s %9.2f %9.2f %8.1f %8.2fx %8.2fx %11.1fx\n", row.name.c_str(), sbs::minimum(o),
                sbs::median(o), best, best / sbs::minimum(o), best / sbs::median(o), sbs::median(ratio));
  }
  if (opt.cold && info) {
    sbs::print_table("cold: first call in a fresh process", cold, "us", false);
    sbs::print_table("cold: first call in a fresh process", cold, "us", true);
  }
  std::printf("\nload average after: %s\n", sbs::load_average().c_str());
  return 0;
}
