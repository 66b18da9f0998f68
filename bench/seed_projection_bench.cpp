// The seeding outline of a 10,000-note index (budget: 40 ms): 200 folders of
// 50 notes, written with varying case and slashes, one title in eight
// non-ASCII, three tags a note, one folder excluded from AI.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kelo_core/seed_memory.hpp"

namespace {

namespace seed = kelo_core::plugins::local_inference::seed_memory;
namespace vi = kelo_core::plugins::vault_indices;

vi::RecordMap index_of(int notes) {
  vi::RecordMap m;
  for (int i = 0; i < notes; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i * 2654435761u);
    vi::NoteRecord r;
    r.live = i % 97 != 0;
    const int f = i % 200;
    r.folder = (i % 3 == 0 ? "/Area " : "area ") + std::to_string(f / 20) + "/Project " + std::to_string(f) +
               (i % 5 == 0 ? "/" : "");
    r.title = (i % 8 == 0 ? "Überblick Ärger " : "Meeting notes ") + std::to_string(i);
    for (int t = 0; t < 3; ++t) {
      const std::string tag = "tag" + std::to_string((i + t * 7) % 100);
      r.tags.push_back({tag, tag});
    }
    m.emplace(id, std::move(r));
  }
  return m;
}

void BM_SeedProjectionOf10000Notes(benchmark::State& s) {
  const auto m = index_of(10000);
  const std::vector<std::string> excluded = {"area 9/project 199/"};
  for (auto _ : s) {
    auto p = seed::project_seed_tree(m, excluded);
    if (p.live_notes == 0 || p.folder_table.empty()) std::abort();
    benchmark::DoNotOptimize(p.outline.data());
  }
}
BENCHMARK(BM_SeedProjectionOf10000Notes)->Unit(benchmark::kMillisecond);

}  // namespace
