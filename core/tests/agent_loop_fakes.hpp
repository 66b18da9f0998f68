// In-memory stand-ins for everything an agent step borrows: a model that
// answers from a script and keeps every request, and the vault's readers
// with one-line scripted failures. A Rig puts them together around one live
// run of the run table.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/memory_block.hpp"
#include "kelo_core/plugins/agent/run_loop.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "plugins/vault_indices/calendar.hpp"

namespace agent_loop_fakes {

namespace ag = kelo_core::plugins::agent;
using kelo_core::plugins::vault_indices::NoteRecord;
using kelo_core::plugins::vault_indices::RecordMap;
using kelo_core::plugins::vault_indices::calendar::CalendarRow;

// One message as the goldens hold it: its role and its parts, each marked text or data.
inline nlohmann::ordered_json message_json(const ag::Message& m) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& c : m.content)
    parts.push_back({{c.is_data() ? "data" : "text", std::string(c.text.view())}});
  const char* role = m.role == ag::Role::System ? "system" : m.role == ag::Role::User ? "user" : "assistant";
  return {{"role", role}, {"parts", std::move(parts)}};
}

inline nlohmann::ordered_json messages_json(std::span<const ag::Message> ms) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : ms) out.push_back(message_json(m));
  return out;
}

// Answers each call with the next scripted reply; with the script spent, a
// provider failure. `before_reply` runs inside the call (a cancel raised
// while the model works).
struct ScriptedEngine : ag::AgentEngine {
  std::deque<ag::AgentResult<ag::AgentCompletion>> script;
  std::vector<nlohmann::ordered_json> requests;
  std::function<void(std::size_t call)> before_reply;

  void reply(std::string text, bool truncated = false, std::optional<std::uint64_t> off = std::nullopt) {
    ag::AgentCompletion c;
    c.chars_off_device = off;
    c.reply = {std::move(text), truncated};
    script.push_back(std::move(c));
  }
  void fail(ag::AgentErrorKind k) { script.push_back(kelo::err(ag::AgentError::of(k))); }

  ag::AgentResult<ag::AgentCompletion> complete(bool, const ag::AgentRequest& request) override {
    requests.push_back(messages_json(request.messages));
    if (before_reply) before_reply(requests.size());
    if (script.empty()) return ag::agent_err(ag::AgentErrorKind::ProviderFailed);
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

// The excluded folders as stored; `sequence` (when not empty) gives one list per call, the last repeating.
struct FakeExclusions : ag::ExclusionSource {
  std::vector<std::string> folders;
  std::vector<std::vector<std::string>> sequence;
  int fail_at = -1;  // 0-based call that fails
  int calls = 0;
  ag::AgentResult<std::vector<std::string>> excluded_now() override {
    const int n = calls++;
    if (n == fail_at) return ag::agent_err(ag::AgentErrorKind::ReadFailed);
    if (!sequence.empty()) return sequence[std::min<std::size_t>(static_cast<std::size_t>(n), sequence.size() - 1)];
    return folders;
  }
};

struct FakeReader : ag::NoteReader {
  std::map<std::string, std::string> bodies;
  std::set<std::string> failing;
  std::function<void(std::string_view)> on_read;
  ag::AgentResult<kelo::SecretString> read_body(std::string_view id) override {
    if (on_read) on_read(id);
    const std::string key(id);
    if (failing.contains(key)) return ag::agent_err(ag::AgentErrorKind::ReadFailed);
    const auto it = bodies.find(key);
    if (it == bodies.end()) return ag::agent_err(ag::AgentErrorKind::ReadFailed);
    return kelo::SecretString(it->second);
  }
};

struct FakeFiles : ag::AttachmentScopeSource {
  std::vector<ag::FileScopeEntry> files;
  std::map<std::string, std::optional<std::string>> texts;
  std::map<std::string, std::vector<std::string>> refs;  // a file missing here: no note embeds it
  bool fail_list = false;
  bool fail_refs = false;
  std::vector<ag::FileScopeEntry> found;  // what search answers

  ag::AgentResult<std::vector<ag::FileScopeEntry>> list() override {
    if (fail_list) return ag::agent_err(ag::AgentErrorKind::ReadFailed);
    return files;
  }
  ag::AgentResult<std::optional<kelo::SecretString>> read_text(std::string_view id) override {
    const auto it = texts.find(std::string(id));
    if (it == texts.end() || !it->second) return std::optional<kelo::SecretString>();
    return std::optional<kelo::SecretString>(kelo::SecretString(*it->second));
  }
  ag::AgentResult<std::vector<ag::FileScopeEntry>> search(std::string_view, std::uint64_t most) override {
    auto out = found;
    if (out.size() > most) out.resize(most);
    return out;
  }
  ag::AgentResult<std::vector<std::string>> references(std::string_view id) override {
    if (fail_refs) return ag::agent_err(ag::AgentErrorKind::ReadFailed);
    const auto it = refs.find(std::string(id));
    return it == refs.end() ? std::vector<std::string>{} : it->second;
  }
};

struct FakeCalendar : ag::CalendarReader {
  kelo::Result<std::vector<CalendarRow>, ag::CalendarRefusal> answer = std::vector<CalendarRow>{};
  std::vector<std::string> asked;
  kelo::Result<std::vector<CalendarRow>, ag::CalendarRefusal> range(std::string_view from, std::string_view to,
                                                                    std::optional<std::string_view> zone) override {
    asked.push_back(std::string(from) + "|" + std::string(to) + "|" + std::string(zone.value_or("-")));
    return answer;
  }
};

struct FakeSearcher : ag::ScopeSearcher {
  std::vector<std::string> ids;
  std::uint64_t asked_most = 0;
  ag::AgentResult<std::vector<ag::SearchHit>> search(std::string_view, std::uint64_t most) override {
    asked_most = most;
    std::vector<ag::SearchHit> out;
    for (const auto& id : ids) out.push_back({id, {}, 0});
    return out;
  }
};

struct FakeMemory : ag::MemoryStore {
  std::vector<ag::MemoryInjectionEntry> entries;  // handed out as copies
  bool fail_directives = false;
  ag::AgentResult<std::vector<ag::MemoryInjectionEntry>> memory_for_injection() override {
    std::vector<ag::MemoryInjectionEntry> out;
    for (const auto& e : entries) out.push_back({e.id, e.text.clone(), e.seeded});
    return out;
  }
  std::vector<ag::PersonalityDirective> directives;
  std::optional<ag::AgentErrorKind> remember_error;
  bool hold = false;
  std::vector<ag::RememberAction> remembered;
  ag::AgentResult<std::vector<ag::PersonalityDirective>> personality_for_injection() override {
    if (fail_directives) return ag::agent_err(ag::AgentErrorKind::SlotNotUnlocked);
    return directives;
  }
  ag::AgentResult<ag::RememberOutcome> remember(const ag::RememberAction& a) override {
    remembered.push_back({kelo::SecretString(a.text.view()), a.run_id, a.source_folders, a.entry_id});
    if (remember_error) return ag::agent_err(*remember_error);
    return ag::RememberOutcome{"m" + std::to_string(remembered.size()), hold};
  }
};

inline NoteRecord record(std::optional<std::string> title, std::optional<std::string> folder, bool grantable = true,
                         bool template_ = false) {
  NoteRecord r;
  r.title = std::move(title);
  r.folder = std::move(folder);
  r.grantable = grantable;
  r.template_ = template_;
  r.live = true;
  return r;
}

// One live run over `scope`, with the fakes wired into its inputs.
struct Rig {
  ScriptedEngine engine;
  FakeReader reader;
  FakeSearcher searcher;  // with no ids it finds nothing, as the desktop's
  RecordMap records;
  FakeExclusions exclusions;
  FakeCalendar calendar;
  FakeFiles files;
  FakeMemory memory;
  ag::AgentRunState runs;
  std::string run_id = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
  std::vector<ag::Message> transcript;
  std::set<std::string> read_set;
  std::vector<ag::LoopProgress> progress;
  ag::LoopInputs inputs{engine, reader, searcher, records, exclusions, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, std::nullopt, {}};
  // What a Turn built by turn() works on.
  ag::Proposal proposal;
  std::set<std::string> call_keys;
  std::vector<std::string> offered;

  Rig() {
    inputs.progress = [this](const ag::LoopProgress& p) { progress.push_back(p); };
  }
  // Adds a note with its record and body.
  void note(const std::string& id, std::optional<std::string> title, std::optional<std::string> folder,
            std::string body) {
    records[id] = record(std::move(title), std::move(folder));
    reader.bodies[id] = std::move(body);
  }
  void start(std::set<std::string> scope) { runs.start(run_id, std::move(scope)); }
  ag::Turn turn() {
    return ag::Turn{runs, run_id, inputs, offered, transcript, proposal, call_keys, read_set, 0, 0, false};
  }
  // Runs one action on `t` and returns what was appended to the transcript.
  nlohmann::ordered_json act(ag::Turn& t, const ag::AgentAction& a, ag::AgentResult<std::optional<ag::LoopEnd>>* out = nullptr) {
    const std::size_t before = transcript.size();
    auto r = t.dispatch(a);
    if (out) *out = std::move(r);
    else EXPECT_TRUE(r) << (r ? "" : r.error().kind());
    return messages_json(std::span<const ag::Message>(transcript).subspan(before));
  }

  ag::AgentResult<ag::LoopOutcome> step(std::string_view request = "Tidy my notes.") {
    return ag::drive_inner(run_id, request, runs, transcript, inputs, read_set);
  }
};

}  // namespace agent_loop_fakes
