// The Automerge layer against @automerge/automerge on the same work, in the
// same run: loading the two keystroke-trace documents, applying 50,001
// changes in one batch, and 20,000 one-character local commits. The JS
// rows run node once (tests/oracles/automerge_bench.mjs) and report its
// times. Peak memory: run one C++ benchmark per process with
// --benchmark_filter and read the peak_rss_MB counter.
//
// The JS figures are best-of-N inside one node process, whose wasm heap
// keeps its pages; glibc hands large freed blocks back to the kernel, so
// every C++ iteration pays first-touch page faults again. To compare warm
// with warm, also run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "automerge/automerge.hpp"
#include "crafted_docs.hpp"

using namespace automerge;

namespace {

const std::string kDir = std::string(KELO_SOURCE_DIR) + "/automerge/tests/data/perf";

Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Load(benchmark::State& state, const char* file) {
  Bytes bytes = read_file(kDir + "/" + file);
  for (auto _ : state) {
    auto d = Document::load(bytes);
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

void BM_LocalCommits20k(benchmark::State& state) {
  for (auto _ : state) {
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
    auto d = Document::load(file);
    if (!d) state.SkipWithError(d.error().detail.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK_CAPTURE(BM_LoadCrafted, chain262k_plain, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, chain262k_hash_region, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, changes16k_one_actor, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadCrafted, changes16k_own_actors, 3)->Unit(benchmark::kMillisecond);

// The same work in JavaScript, measured once per run.
const std::map<std::string, double>& js_figures() {
  static std::map<std::string, double> figures = [] {
    std::map<std::string, double> m;
    std::string cmd = "node " + std::string(KELO_SOURCE_DIR) + "/tests/oracles/automerge_bench.mjs " + kDir;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return m;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Flat JSON object of numbers: {"name":value,...}
    std::size_t i = 0;
    while ((i = out.find('"', i)) != std::string::npos) {
      std::size_t j = out.find('"', i + 1);
      if (j == std::string::npos) break;
      std::string key = out.substr(i + 1, j - i - 1);
      std::size_t colon = out.find(':', j);
      m[key] = std::strtod(out.c_str() + colon + 1, nullptr);
      i = colon;
    }
    return m;
  }();
  return figures;
}

void BM_JavaScript(benchmark::State& state, const char* key) {
  const auto& f = js_figures();
  auto it = f.find(key);
  if (it == f.end()) {
    state.SkipWithError("node or @automerge/automerge unavailable");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(it->second / 1000.0);
  state.counters["js_peak_rss_MB"] = f.count("maxRssMB") ? f.at("maxRssMB") : 0;
}
BENCHMARK_CAPTURE(BM_JavaScript, load50k, "load50k")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JavaScript, load260k, "load260k")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JavaScript, apply50k, "apply50k")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JavaScript, commits20k, "commits20k")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
