#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::agent::host_commands {

namespace {

constexpr std::string_view kLoopTarget = "kelo_core::agent";

std::string_view end_code(const LoopEnd& end) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, loop_end::Finished>) return "finished";
        else if constexpr (std::is_same_v<E, loop_end::AwaitingScope>) return "awaiting_scope";
        else if constexpr (std::is_same_v<E, loop_end::Cancelled>) return "cancelled";
        else if constexpr (std::is_same_v<E, loop_end::ExhaustedIterations>) return "exhausted_iterations";
        else return "stalled";
      },
      end);
}

std::vector<Message> clone_all(const std::vector<Message>& ms) {
  std::vector<Message> out;
  out.reserve(ms.size());
  for (const auto& m : ms) out.push_back(m.clone());
  return out;
}

// What a step takes out of the session: copies of its inputs, and the
// transcript and proposal themselves (moved, not copied: they grow).
struct Taken {
  kelo::SecretString task;
  std::optional<std::string> language;
  std::vector<Message> history;
  std::vector<Message> documents;
  std::vector<std::string> settings;
  std::optional<SeedControls> seed_controls;
  std::vector<ScopeGrant> grants;
  std::vector<Message> transcript;
  Proposal proposal;
};

AgentResult<Taken> take_session(AgentSessionState& sessions, const std::string& run_id) {
  return sessions.with_session(run_id, [](sessions::Session* s) -> AgentResult<Taken> {
    if (!s) return agent_err(AgentErrorKind::NoSuchRun);
    // An apply consumes what it wrote from the proposal this step would take.
    if (s->stepping || s->applying) return agent_err(AgentErrorKind::StepAlreadyRunning);
    s->stepping = true;
    Taken t;
    t.task = s->task.clone();
    t.language = s->language;
    t.history = clone_all(s->history);
    t.documents = clone_all(s->documents);
    t.settings = s->settings;
    t.seed_controls = s->seed_controls;
    t.grants = s->grants;
    t.transcript = std::exchange(s->transcript, {});
    t.proposal = std::exchange(s->proposal, Proposal{});
    return t;
  });
}

// Puts the transcript and the proposal back, if the session is still there
// (the lock may have cleared the table meanwhile).
void put_back(AgentSessionState& sessions, const std::string& run_id, std::vector<Message>&& transcript,
              Proposal&& proposal, bool seed_dropped) {
  sessions.with_session(run_id, [&](sessions::Session* s) {
    if (!s) return;
    s->transcript = std::move(transcript);
    s->proposal = std::move(proposal);
    if (seed_dropped) {
      s->history.clear();
      s->seed_controls.reset();
    }
    s->stepping = false;
  });
}

}  // namespace

std::string progress_json(const LoopProgress& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["iterations"] = p.iteration;
  j["notesRead"] = p.notes_read;
  j["charsOffDevice"] = p.chars_off_device ? nlohmann::ordered_json(*p.chars_off_device) : nullptr;
  return j.dump();
}

AgentResult<AgentStepResult> step(const StepCall& c) {
  auto taken = take_session(c.sessions, c.run_id);
  if (!taken) return kelo::err(std::move(taken.error()));
  Taken& t = *taken;

  // A history seeded under other exclusions or another provider may quote a
  // note the user has since withdrawn, or go where it was not meant to.
  bool seed_dropped = false;
  if (t.seed_controls) {
    const auto prefs = c.host.prefs();
    if (!prefs || !t.seed_controls->survives(*prefs)) {
      t.history.clear();
      seed_dropped = true;
    }
  }

  auto ports = c.host.step_ports(c.cancel);
  RecordMap records = c.host.records();
  NoScopeSearch searcher;
  LoopInputs inputs{ports->engine(),
                    ports->reader(),
                    searcher,
                    records,
                    ports->exclusions(),
                    std::move(t.history),
                    std::move(t.documents),
                    std::move(t.settings),
                    [&c](const LoopProgress& p) {
                      if (c.on_progress) c.on_progress(progress_json(p));
                    },
                    ports->calendar(),
                    ports->memory(),
                    ports->files(),
                    t.language,
                    std::move(t.grants)};

  // Every step starts with no note read: what carries over is the
  // conversation, which already holds what was read.
  std::set<std::string> working;
  auto outcome = drive_inner(c.run_id, t.task.view(), c.runs, t.transcript, inputs, working);
  vault_indices::wipe_records(records);

  if (!outcome) {
    kelo::log::info(kLoopTarget, "", {{"event", "run_failed"}, {"run_id", c.run_id}, {"error_kind", outcome.error().kind()}});
    put_back(c.sessions, c.run_id, std::move(t.transcript), std::move(t.proposal), seed_dropped);
    kelo::log::info(kLoopTarget, "", {{"event", "step_failed"}, {"run_id", c.run_id}, {"error_kind", outcome.error().kind()}});
    // A model call the user cancelled ends in an error rather than the
    // cancelled end; the run is over either way, and its texts go now.
    if (c.cancel && c.cancel->load()) {
      c.runs.end(c.run_id);
      c.sessions.remove(c.run_id);
    }
    return kelo::err(std::move(outcome.error()));
  }

  LoopOutcome& o = *outcome;
  kelo::log::info(kLoopTarget, "",
                  {{"event", "run_stopped"},
                   {"run_id", c.run_id},
                   {"end", end_code(o.end)},
                   {"iterations", o.iterations},
                   {"notes_read", o.notes_read},
                   {"edits", o.proposal.edits.size()},
                   {"new_notes", o.proposal.new_notes.size()},
                   {"settings", o.proposal.settings.size()},
                   {"summary_chars", kelo::utf8::scalar_count(o.proposal.summary)}});
  sessions::accumulate_proposal(t.proposal, std::move(o.proposal));
  put_back(c.sessions, c.run_id, std::move(t.transcript), Proposal(t.proposal), seed_dropped);

  auto view = c.runs.view(c.run_id);
  if (!view) return kelo::err(std::move(view.error()));
  if (std::holds_alternative<loop_end::Cancelled>(o.end)) {
    c.runs.end(c.run_id);
    c.sessions.remove(c.run_id);
  }
  AgentStepResult r;
  r.view = std::move(*view);
  r.proposal = std::move(t.proposal);
  r.end = std::move(o.end);
  r.iterations = o.iterations;
  r.notes_read = o.notes_read;
  r.chars_off_device = o.chars_off_device;
  r.excluded_count = c.excluded_count;
  r.memory_updated = o.memories_written;
  return r;
}

}  // namespace kelo_core::plugins::agent::host_commands
