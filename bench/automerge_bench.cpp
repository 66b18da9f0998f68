// The Automerge layer against @automerge/automerge on the same work, side by
// side (see side_by_side.hpp; the reference is tests/oracles/
// automerge_bench.mjs): loading the two keystroke-trace documents, applying
// 50,001 changes in one batch, and 20,000 one-character local commits, the
// last against JavaScript both through its document API and through its
// low-level handle. Warm and cold (the first load in a fresh process, where
// the reference's garbage collector has not yet sized its heap) are reported
// apart.
//
//   automerge_bench [--rounds=N] [--warm=SECONDS] [--cold-runs=N] [--no-cold]
//   automerge_bench --benchmark_filter=...   our side alone under Google
//       Benchmark, with the crafted documents; run one benchmark per process
//       and read its peak_rss_MB counter for peak memory
// Pin it for steadier figures (node's helper threads want a second core):
//   taskset -c 2,3 automerge_bench
#include <benchmark/benchmark.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <thread>
#include <memory>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "automerge/automerge.hpp"
#include "crafted_docs.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "side_by_side.hpp"

using namespace automerge;

namespace {

const std::string kDir = std::string(KELO_SOURCE_DIR) + "/automerge/tests/data/perf";

// Loads borrow threads from a process runtime, as the application's do.
automerge::Executor& executor() {
  static kelo::runtime::Runtime rt;
  static kelo_format::CrdtExecutor ex(rt.blocking());
  return ex;
}

Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The change chunks of a document, as its hashes are taken over them.
std::vector<Bytes> change_chunks(const Bytes& doc) {
  std::vector<Bytes> out;
  auto d = Document::load(doc);
  if (!d) return out;
  for (const auto& c : d->changes()) out.push_back(*d->change_bytes(c.hash));
  return out;
}

// SHA-256 of every change chunk but its magic and checksum (what a load
// must hash whatever else it does), through the same OpenSSL calls a load
// makes, spread over as many threads as a load of `executor` may use (its
// posted tasks and the caller), so the floor has the load's parallelism.
void hash_all_on(const std::vector<Bytes>& chunks, automerge::Executor& ex) {
  struct Shared {
    const std::vector<Bytes>* chunks;
    std::atomic<std::size_t> next{0}, done{0};
  };
  constexpr std::size_t kStep = 64;
  auto shared = std::make_shared<Shared>();
  shared->chunks = &chunks;
  const std::size_t n = chunks.size();
  auto work = [shared, n] {
    for (;;) {
      const std::size_t from = shared->next.fetch_add(kStep);
      if (from >= n) return;
      const std::size_t to = std::min(n, from + kStep);
      unsigned char h[32];
      for (std::size_t i = from; i < to; ++i) {
        const Bytes& c = (*shared->chunks)[i];
        SHA256_CTX st;
        SHA256_Init(&st);
        SHA256_Update(&st, c.data() + 8, c.size() - 8);
        SHA256_Final(h, &st);
        benchmark::DoNotOptimize(h);
      }
      shared->done.fetch_add(to - from);
    }
  };
  for (std::size_t t = 1; t < ex.concurrency(); ++t) ex.post(work);
  work();
  while (shared->done.load() < n) std::this_thread::yield();
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Load(benchmark::State& state, const char* file) {
  Bytes bytes = read_file(kDir + "/" + file);
  for (auto _ : state) {
    auto d = Document::load(bytes, executor());
    if (!d) state.SkipWithError(d.error().detail.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK_CAPTURE(BM_Load, 50k, "text-doc-50k.amrg")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_Load, 260k, "text-doc.amrg")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Apply50k(benchmark::State& state) {
  auto src = Document::load(read_file(kDir + "/text-doc-50k.amrg"));
  std::vector<Bytes> chunks;
  for (const auto& c : src->changes()) chunks.push_back(*src->change_bytes(c.hash));
  for (auto _ : state) {
    Document d;
    auto r = d.apply_changes(chunks);
    if (!r) state.SkipWithError(r.error().detail.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_Apply50k)->Unit(benchmark::kMillisecond)->MinTime(2);

void local_commits_20k() {
  Document d;
  (void)d.set_actor(*bytes_from_hex("00112233445566778899aabbccddeeff"));
  (void)d.put_text_object();
  d.commit(1);
  for (int i = 0; i < 20000; ++i) {
    (void)d.splice(static_cast<std::size_t>(i), 0, "x");
    d.commit(2 + i);
  }
  benchmark::DoNotOptimize(d);
}

void BM_LocalCommits20k(benchmark::State& state) {
  for (auto _ : state) local_commits_20k();
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_LocalCommits20k)->Unit(benchmark::kMillisecond)->MinTime(2);

// Crafted documents against plain ones of the same shape (see
// automerge/tests/crafted_test.cpp): 262,144 op-less changes whose hashes
// fall in one region of an unkeyed index, and 16,384 one-op changes each by
// its own actor.
void BM_LoadCrafted(benchmark::State& state, int which) {
  static const Bytes plain_chain = [] {
    Document d;
    (void)d.apply_changes(crafted_docs::op_less_chain(std::size_t{1} << 18, false));
    return *d.save(false);
  }();
  static const Bytes crafted_chain = [] {
    Document d;
    (void)d.apply_changes(crafted_docs::op_less_chain(std::size_t{1} << 18, true));
    return *d.save(false);
  }();
  static const Bytes one_actor = crafted_docs::one_op_changes(16384, false);
  static const Bytes many_actors = crafted_docs::one_op_changes(16384, true);
  const Bytes* files[] = {&plain_chain, &crafted_chain, &one_actor, &many_actors};
  const Bytes& file = *files[which];
  for (auto _ : state) {
    auto d = Document::load(file, executor());
    if (!d) state.SkipWithError(d.error().detail.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK_CAPTURE(BM_LoadCrafted, chain262k_plain, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, chain262k_hash_region, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, changes16k_one_actor, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, changes16k_own_actors, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  namespace sbs = side_by_side;
  if (sbs::wants_google_benchmark(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  const Bytes small = read_file(kDir + "/text-doc-50k.amrg");
  const Bytes large = read_file(kDir + "/text-doc.amrg");
  // Made before the first batch rather than at start, so that a cold load
  // really is the process's first.
  std::vector<Bytes> chunks;
  auto load = [](const Bytes& b) {
    auto d = Document::load(b, executor());
    if (!d) {
      std::fprintf(stderr, "load failed: %s\n", d.error().detail.c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(d);
  };
  std::vector<sbs::Op> ops;
  ops.push_back({"load50k", [&] { load(small); }});
  ops.push_back({"load260k", [&] { load(large); }});
  sbs::Op apply{"apply50k", [&] {
                  Document d;
                  if (!d.apply_changes(chunks)) std::exit(1);
                  benchmark::DoNotOptimize(d);
                }};
  apply.before_batch = [&] {
    if (!chunks.empty()) return;
    auto src = Document::load(small);
    for (const auto& c : src->changes()) chunks.push_back(*src->change_bytes(c.hash));
  };
  ops.push_back(apply);
  ops.push_back({"commits20k", local_commits_20k});
  if (sbs::cold_main(argc, argv, ops)) return 0;

  const auto opt = sbs::parse_options(argc, argv);
  sbs::print_header("Automerge against @automerge/automerge (ratio > 1: ours is faster)", opt);
  sbs::NodeReference node(std::string(KELO_SOURCE_DIR) + "/tests/oracles/automerge_bench.mjs", {kDir});
  const bool have_node = node.start().has_value();
  if (!have_node) std::fprintf(stderr, "reference unavailable (node or tests/oracles/node_modules missing)\n");
  const sbs::Reference none{[](double) { return std::optional<sbs::Sample>(); },
                            [](long) { return std::optional<sbs::Sample>(); }};
  // Our commits are compared with both ways of writing them in JavaScript.
  struct Pairing {
    std::size_t op;
    std::string js, row;
  };
  const Pairing pairings[] = {{0, "load50k", "load50k"},
                              {1, "load260k", "load260k"},
                              {2, "apply50k", "apply50k"},
                              {3, "commits20k_api", "commits20k / JS API"},
                              {3, "commits20k_handle", "commits20k / JS handle"}};
  std::vector<sbs::Row> rows, cold;
  for (const auto& p : pairings) {
    sbs::Op op = ops[p.op];
    op.name = p.row;
    rows.push_back(sbs::measure(op, have_node ? sbs::node_reference(node, p.js) : none, opt));
  }
  if (opt.cold && have_node)
    for (const auto& p : pairings) {
      auto row = sbs::measure_cold(ops[p.op].name, [&] { return node.cold(p.js); }, opt);
      row.name = p.row + " (cold)";
      cold.push_back(std::move(row));
    }
  // Each load against the hashing it cannot avoid, on the same threads the
  // load may use: the ratio (floor / load) is 0.25 when a load takes four
  // times the floor.
  std::printf("loads and the hashing floor run on %zu threads\n", executor().concurrency());
  const std::vector<Bytes> small_chunks = change_chunks(small), large_chunks = change_chunks(large);
  std::vector<sbs::Row> floor_rows;
  for (const auto& [i, chunks] : {std::pair{0, &small_chunks}, std::pair{1, &large_chunks}}) {
    const std::vector<Bytes>* c = chunks;
    const sbs::Reference floor{
        [c](double s) { return std::optional<sbs::Sample>(sbs::warm_ours([c] { hash_all_on(*c, executor()); }, s)); },
        [c](long calls) {
          return std::optional<sbs::Sample>(sbs::time_calls([c] { hash_all_on(*c, executor()); }, calls));
        }};
    sbs::Op op = ops[static_cast<std::size_t>(i)];
    op.name += " / SHA-256 floor";
    floor_rows.push_back(sbs::measure(op, floor, opt));
  }
  sbs::print_table("warm", rows, "ms", false);
  sbs::print_table("warm", rows, "ms", true);
  sbs::print_table("warm, against hashing every change chunk (ref = the floor)", floor_rows, "ms", false);
  sbs::print_table("warm, against hashing every change chunk (ref = the floor)", floor_rows, "ms", true);
  if (opt.cold && have_node) {
    sbs::print_table("cold: first call in a fresh process", cold, "ms", false);
    sbs::print_table("cold: first call in a fresh process", cold, "ms", true);
  }
  std::printf("\npeak RSS of this process: %.0f MB; load average after: %s\n", peak_rss_mb(),
              sbs::load_average().c_str());
  return 0;
}
