// The agent step's own costs, with a model that answers at once: one turn
// (build the request, parse the reply, dispatch its actions, answer them)
// over a scope of 1,000 notes, and the scope listing over 10,000. Run by hand.
//   agent_loop_bench --benchmark_filter=...
// Medians to hold: one turn <= 2 ms; list_scope over 10,000 notes <= 10 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelo_core/plugins/agent/run_loop.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "min_median.hpp"

namespace {

namespace ag = kelo_core::plugins::agent;
using kelo_core::plugins::vault_indices::RecordMap;

struct OneReply : ag::AgentEngine {
  std::string reply;
  ag::AgentResult<ag::AgentCompletion> complete(bool, const ag::AgentRequest&) override {
    return ag::AgentCompletion{std::nullopt, {reply, false}};
  }
};

struct Bodies : ag::NoteReader {
  std::string body = "---\nfolder: Work/Projects\n---\n" + std::string(3000, 'w') + "\n- bread\n";
  ag::AgentResult<kelo::SecretString> read_body(std::string_view) override { return kelo::SecretString(body); }
};

struct Exclusions : ag::ExclusionSource {
  ag::AgentResult<std::vector<std::string>> excluded_now() override {
    return std::vector<std::string>{"Private", "Work/Secret", "Archive/Old"};
  }
};

std::string id_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190c0de-0000-7000-8000-%012d", i);
  return buf;
}

// `n` records, in ten folders, some excluded; the scope holds all of them.
struct Vault {
  RecordMap records;
  std::set<std::string> scope;
  explicit Vault(int n) {
    const char* folders[] = {"Work/Projects", "Work", "Home", "Private", "Work/Secret/Deep",
                             "Journal/2026", "Recipes", "Travel", "Reading", "Archive/Old"};
    for (int i = 0; i < n; ++i) {
      kelo_core::plugins::vault_indices::NoteRecord r;
      r.title = "Note number " + std::to_string(i);
      r.folder = folders[i % 10];
      r.grantable = true;
      r.live = true;
      records[id_of(i)] = std::move(r);
      scope.insert(id_of(i));
    }
  }
};

void OneTurnOverAThousandNotes(benchmark::State& state) {
  Vault vault(1000);
  OneReply engine;
  engine.reply = "Let me look.\n{\"action\":\"list_scope\"}\n{\"action\":\"read_note\",\"note_id\":\"" + id_of(10) +
                 "\"}\n{\"action\":\"propose_edit\",\"note_id\":\"" + id_of(10) +
                 "\",\"anchor\":\"- bread\",\"replacement\":\"- rye bread\"}\n{\"action\":\"finish\",\"summary\":\"done\"}\n";
  Bodies reader;
  ag::NoScopeSearch none;
  Exclusions exclusions;
  ag::AgentRunState runs;
  const std::string run = ag::new_run_id();
  runs.start(run, vault.scope);
  ag::LoopInputs inputs{engine, reader, none, vault.records, exclusions, {}, {}, {}, nullptr, nullptr, nullptr, nullptr,
                        std::nullopt, {}};
  for (auto _ : state) {
    // A later step of the run: no opening, so the turn is all that is measured.
    state.PauseTiming();
    std::vector<ag::Message> transcript;
    transcript.push_back(ag::tool_result("opening"));
    std::set<std::string> read_set;
    state.ResumeTiming();
    auto o = ag::drive_inner(run, "Tidy my project notes.", runs, transcript, inputs, read_set);
    benchmark::DoNotOptimize(o);
    if (!o || o->proposal.edits.size() != 1) state.SkipWithError("the turn did not run");
  }
}
BENCHMARK(OneTurnOverAThousandNotes)->Unit(benchmark::kMicrosecond)->Apply(min_and_median);

void ListScopeOverTenThousandNotes(benchmark::State& state) {
  Vault vault(10000);
  OneReply engine;
  Bodies reader;
  ag::NoScopeSearch none;
  Exclusions exclusions;
  ag::AgentRunState runs;
  const std::string run = ag::new_run_id();
  runs.start(run, vault.scope);
  ag::LoopInputs inputs{engine, reader, none, vault.records, exclusions, {}, {}, {}, nullptr, nullptr, nullptr, nullptr,
                        std::nullopt, {}};
  ag::Proposal proposal;
  std::set<std::string> keys, read_set;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    // The action as dispatch answers it: read the scope and exclusions, filter, render, append.
    std::vector<ag::Message> transcript;
    keys.clear();
    ag::Turn turn{runs, run, inputs, {}, transcript, proposal, keys, read_set, 0, 0, false};
    auto r = turn.dispatch(ag::action::ListScope{});
    benchmark::DoNotOptimize(r);
    body_bytes = transcript.at(0).content.at(1).text.size();
  }
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}
BENCHMARK(ListScopeOverTenThousandNotes)->Unit(benchmark::kMillisecond)->Apply(min_and_median);

}  // namespace
