// What resolving a grant costs over a large note index: a folder grant and a
// vault grant over 10,000 records, every record in a folder and an exclusion
// in force, so every record's folder key is computed. Run by hand.
//   agent_scope_bench --benchmark_filter=...
// Median to hold: a folder grant over 10,000 records resolved <= 5 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kelo_core/plugins/agent/scope.hpp"
#include "min_median.hpp"

namespace {

namespace ag = kelo_core::plugins::agent;

// 10,000 grantable notes in 400 folders under four tops, a tenth of them
// with accented names; `distinct` gives every note a folder of its own.
ag::RecordMap records(bool distinct) {
  ag::RecordMap m;
  const char* tops[] = {"Work", "Caf\xC3\xA9s", "Home", "Work/Private"};
  for (int i = 0; i < 10000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0190a1b2-0000-7000-8000-%012d", i);
    ag::NoteRecord r;
    r.grantable = true;
    r.template_ = i % 50 == 0;
    const int f = distinct ? i : i % 400;
    r.folder = std::string(tops[f % 4]) + "/Project " + std::to_string(f) +
               (f % 10 == 0 ? "/R\xC3\xA9sum\xC3\xA9" : "/Notes");
    r.title = "Note " + std::to_string(i);
    m.emplace(id, std::move(r));
  }
  return m;
}

void Resolve(benchmark::State& state, const ag::ScopeGrant& grant, bool distinct) {
  const auto recs = records(distinct);
  const std::vector<std::string> excluded = {"Work/Private", "Archive"};
  std::size_t covered = 0;
  for (auto _ : state) {
    auto r = ag::resolve_grant(grant, recs, excluded);
    covered = r.notes.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["notes"] = static_cast<double>(covered);
}

void FolderGrantOver10kRecords(benchmark::State& s) { Resolve(s, ag::scope_grant::Folder{"work"}, false); }
void FolderGrantOver10kDistinctFolders(benchmark::State& s) { Resolve(s, ag::scope_grant::Folder{"work"}, true); }
void VaultGrantOver10kRecords(benchmark::State& s) { Resolve(s, ag::scope_grant::Vault{}, false); }
BENCHMARK(FolderGrantOver10kRecords)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(FolderGrantOver10kDistinctFolders)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(VaultGrantOver10kRecords)->Unit(benchmark::kMillisecond)->Apply(min_and_median);

}  // namespace
