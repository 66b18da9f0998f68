// What the run commands add around the agent's loop, with a model that
// answers at once and the vault in memory (10,000 note records in ten
// folders): the time from calling agent_start with a vault grant to its
// first progress message, and one step of a run with a long conversation,
// beside the loop alone on the same inputs (the difference is the step's
// host work: taking the session, copying the records, putting it back).
// Run by hand.
//   agent_runs_bench --benchmark_filter=...
// Medians to hold: agent_start to its first progress <= 30 ms; one step's
// host work beyond the loop <= 5 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kelo_core/plugins/agent/run_commands.hpp"
#include "min_median.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace {

namespace ag = kelo_core::plugins::agent;
namespace hc = kelo_core::plugins::agent::host_commands;
using Clock = std::chrono::steady_clock;

struct Finish final : ag::AgentEngine {
  ag::AgentResult<ag::AgentCompletion> complete(bool, const ag::AgentRequest&) override {
    return ag::AgentCompletion{std::nullopt, {R"({"action":"finish","summary":"Nothing to change."})", false}};
  }
};

struct Bodies final : ag::NoteReader {
  ag::AgentResult<kelo::SecretString> read_body(std::string_view) override {
    return kelo::SecretString(std::string(2000, 'b'));
  }
};

struct Exclusions final : ag::ExclusionSource {
  ag::AgentResult<std::vector<std::string>> excluded_now() override { return std::vector<std::string>{"Private"}; }
};

std::string id_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190c0de-0000-7000-8000-%012d", i);
  return buf;
}

// The vault in memory, 10,000 notes; everything but the model is as the desktop's host hands it over.
struct MemoryHost final : hc::RunHost {
  struct Scope final : ag::ScopeSource {
    MemoryHost& h;
    explicit Scope(MemoryHost& host) : h(host) {}
    ag::RecordMap records() override { return h.index; }
    ag::AgentResult<std::vector<std::string>> excluded_folders() override { return std::vector<std::string>{"Private"}; }
  };
  struct Ports final : hc::StepPorts {
    MemoryHost& h;
    explicit Ports(MemoryHost& host) : h(host) {}
    ag::AgentEngine& engine() override { return h.engine; }
    ag::NoteReader& reader() override { return h.reader; }
    ag::ExclusionSource& exclusions() override { return h.exclusions; }
    ag::CalendarReader* calendar() override { return nullptr; }
    ag::MemoryStore* memory() override { return nullptr; }
    ag::AttachmentScopeSource* files() override { return nullptr; }
  };

  MemoryHost() {
    const char* folders[] = {"Work/Projects", "Work", "Home", "Private", "Journal/2026",
                             "Recipes", "Travel", "Reading", "Archive/Old", "Ideas"};
    for (int i = 0; i < 10000; ++i) {
      ag::NoteRecord r;
      r.title = "Note " + std::to_string(i);
      r.folder = folders[i % 10];
      r.grantable = true;
      r.live = true;
      index.emplace(id_of(i), std::move(r));
    }
  }
  ag::AgentResult<void> require_unlocked() override { return {}; }
  ag::AgentResult<void> require_ai_enabled() override { return {}; }
  void refresh_backend() override {}
  ag::ScopeSource& scope() override { return scope_; }
  std::optional<protocol::prefs::PrefsView> prefs() override {
    protocol::prefs::PrefsView v;
    v.ai_enabled = true;
    v.ai_excluded_folders = {"Private"};
    return v;
  }
  ag::RecordMap records() override { return index; }
  std::unique_ptr<hc::StepPorts> step_ports(const ag::CancelFlag&) override { return std::make_unique<Ports>(*this); }

  ag::RecordMap index;
  Finish engine;
  Bodies reader;
  Exclusions exclusions;
  Scope scope_{*this};
};

void StartToFirstProgressOver10kNotes(benchmark::State& state) {
  const ag::ScopeGrant vault = ag::scope_grant::Vault{};
  MemoryHost host;
  ag::AgentRunState runs;
  hc::AgentSessionState sessions;
  for (auto _ : state) {
    hc::StartArgs a;
    a.task = kelo::SecretString(std::string_view("Tidy the vault."));
    a.grant = vault;
    const auto t0 = Clock::now();
    Clock::time_point first{};
    auto r = hc::agent_start(std::move(a), runs, sessions, host, {}, [&](std::string_view) {
      if (first == Clock::time_point{}) first = Clock::now();
    });
    if (!r || first == Clock::time_point{}) state.SkipWithError("the run did not report progress");
    state.SetIterationTime(std::chrono::duration<double>(first - t0).count());
  }
}

// A session with a conversation of 40 messages of 2,000 characters and 20
// proposed edits, stepped once more.
struct LongRun {
  MemoryHost host;
  ag::AgentRunState runs;
  hc::AgentSessionState sessions;
  std::string run = id_of(1) + "-run";

  std::vector<ag::Message> transcript() const {
    std::vector<ag::Message> t;
    for (int i = 0; i < 40; ++i) {
      ag::Message m;
      m.role = i % 2 ? ag::Role::Assistant : ag::Role::User;
      m.content.push_back(ag::Content::make_data(std::string(2000, 'x')));
      t.push_back(std::move(m));
    }
    return t;
  }
  void reset() {
    runs.clear();
    std::set<std::string> scope;
    for (const auto& [id, r] : host.index) scope.insert(id);
    runs.start(run, std::move(scope));
    ag::sessions::OpenRequest open;
    open.run_id = run;
    open.task = kelo::SecretString(std::string_view("Tidy the vault."));
    open.grants.assign(1, ag::ScopeGrant(ag::scope_grant::Vault{}));
    sessions.open(std::move(open), runs.live_ids());
    sessions.with_session(run, [&](ag::sessions::Session* s) {
      s->transcript = transcript();
      for (int i = 0; i < 20; ++i) s->proposal.edits.push_back({id_of(i), ag::EditKind::Replace, "old", "new"});
    });
  }
};

void OneStepOfALongRun(benchmark::State& state) {
  LongRun r;
  for (auto _ : state) {
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
    auto out = hc::step({r.run, r.runs, r.sessions, r.host, *r.runs.cancel_flag(r.run), {}, 0});
    benchmark::DoNotOptimize(out);
  }
}

void TheLoopAloneOnTheSameInputs(benchmark::State& state) {
  LongRun r;
  r.reset();
  ag::NoScopeSearch searcher;
  std::vector<ag::ScopeGrant> grants(1, ag::ScopeGrant(ag::scope_grant::Vault{}));
  for (auto _ : state) {
    state.PauseTiming();
    auto transcript = r.transcript();
    ag::RecordMap records = r.host.index;
    state.ResumeTiming();
    ag::LoopInputs inputs{r.host.engine, r.host.reader, searcher, records, r.host.exclusions, {}, {}, {}, {},
                          nullptr, nullptr, nullptr, std::nullopt, grants};
    std::set<std::string> working;
    auto out = ag::drive_inner(r.run, "Tidy the vault.", r.runs, transcript, inputs, working);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(StartToFirstProgressOver10kNotes)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(OneStepOfALongRun)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(TheLoopAloneOnTheSameInputs)->Unit(benchmark::kMillisecond)->Apply(min_and_median);

}  // namespace
