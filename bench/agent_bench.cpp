// The agent's own costs around a model call: reading a large reply, building a request with attached
// documents, and what the edit-format probe adds to each attempt beyond the engine. Run by hand.
//   agent_bench --benchmark_filter=...
// Medians to hold: a 1 MiB reply with 500 candidate objects parsed <= 5 ms; a request with 200 KB of
// documents built <= 2 ms; the probe's own time <= 1 ms per attempt (the engine here answers at once).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelo_core/plugins/agent/probe.hpp"
#include "kelo_core/plugins/agent/prompt.hpp"
#include "kelo_core/plugins/agent/protocol.hpp"

namespace {

namespace ag = kelo_core::plugins::agent;

// 500 objects (edits with long replacements, reads, finishes and unknown verbs) between prose lines, to 1 MiB.
std::string big_reply() {
  std::string out;
  const std::string prose(1200, 'w');
  for (int i = 0; i < 500; ++i) {
    out += "Step " + std::to_string(i) + ": " + prose + "\n";
    switch (i % 4) {
      case 0:
        out += R"({"action":"propose_edit","note_id":"n)" + std::to_string(i) + R"(","anchor":"a {b} \"c\"","replacement":")" +
               std::string(600, 'r') + "\"}\n";
        break;
      case 1:
        out += R"({"action":"read_note","note_id":"n)" + std::to_string(i) + "\"}\n";
        break;
      case 2:
        out += "{\n  \"action\": \"dance\",\n  \"steps\": [1, 2, {\"x\": \"}\"}]\n}\n";
        break;
      default:
        out += R"({"action":"finish","summary":")" + std::string(300, 's') + "\"}\n";
        break;
    }
  }
  while (out.size() < (1u << 20)) out += "trailing prose line that holds no object at all\n";
  return out;
}

void ParseReplyOneMiB(benchmark::State& state) {
  const std::string reply = big_reply();
  for (auto _ : state) {
    auto actions = ag::parse_actions(reply);
    benchmark::DoNotOptimize(actions);
  }
  state.counters["objects"] = static_cast<double>(ag::scan_objects(reply).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(ParseReplyOneMiB)->Unit(benchmark::kMillisecond);

void BuildRequestWith200KbOfDocuments(benchmark::State& state) {
  std::vector<ag::Document> docs;
  for (int i = 0; i < 10; ++i)
    docs.push_back({kelo::SecretString("doc" + std::to_string(i) + ".txt"), kelo::SecretString(std::string(20000, 'd'))});
  const auto documents = ag::documents_from(docs);
  std::vector<ag::Message> transcript;
  transcript.push_back(ag::tool_result("Scope:", "n1\nn2\nn3"));
  const std::vector<std::string> offered = {"editor.date-format", "files.new-note-location"};
  for (auto _ : state) {
    auto r = ag::build_request({"tidy these", transcript, "en", {}, "- a memory", offered, documents});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BuildRequestWith200KbOfDocuments)->Unit(benchmark::kMicrosecond);

// Answers every attempt at once with a passing edit: what is left is the probe's own work.
struct InstantEngine : ag::AgentEngine {
  ag::AgentResult<ag::AgentCompletion> complete(bool, const ag::AgentRequest&) override {
    return ag::AgentCompletion{
        std::nullopt,
        {R"({"action":"propose_edit","note_id":"probe-1","anchor":"- bread","replacement":"- rye bread"})", false}};
  }
};

void ProbeOwnTimePerAttempt(benchmark::State& state) {
  InstantEngine engine;
  const ag::probe::ProbeThreshold bar{3, 3, true};
  for (auto _ : state) {
    auto v = ag::probe::run_probe(engine, bar, {});
    benchmark::DoNotOptimize(v);
  }
  // Three attempts per iteration.
  state.counters["per_attempt_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ProbeOwnTimePerAttempt)->Unit(benchmark::kMicrosecond);

}  // namespace
