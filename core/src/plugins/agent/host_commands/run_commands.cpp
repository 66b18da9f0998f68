/*
 * Runs the commands that open a run, widen it with an approved grant, preview a grant, cancel, and
 * report the last applied run. Starting and approving follow the same path: pass the gates,
 * refresh the backend, resolve the grant to notes, record them in the run state, record the grant
 * in the session, then hand over to step. The run state and the session table are separate stores
 * joined by the run id, and step needs both to be filled in first.
 */
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::agent::host_commands {

namespace {

constexpr std::string_view kCommandTarget = "kelo::agent";

// The steady clock keeps the figure right when the wall clock is changed. The cast truncates, so
// 1.9 ms is logged as 1.
std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Logs the outcome by its error kind alone. The kind is read behind the check because a successful
// result holds no error.
void log_returned(std::string_view event, const std::string& run_id, std::chrono::steady_clock::time_point since,
                  const AgentResult<AgentStepResult>& r) {
  kelo::log::info(kCommandTarget, "",
                  {{"event", event},
                   {"run_id", run_id},
                   {"elapsed_ms", ms_since(since)},
                   {"ok", r.has_value()},
                   {"error_kind", r ? std::string_view("none") : r.error().kind()}});
}

// The first gate to fail decides the error, so a locked vault is reported before the AI setting is
// looked at.
AgentResult<void> run_gates(RunHost& host) {
  if (auto ok = host.require_unlocked(); !ok) return ok;
  return host.require_ai_enabled();
}

AgentResult<AgentStepResult> widen_and_step(const std::string& run_id, const ScopeGrant& grant, AgentRunState& runs,
                                     AgentSessionState& sessions, RunHost& host, Send on_progress) {
  if (auto ok = run_gates(host); !ok) return kelo::err(std::move(ok.error()));
  host.refresh_backend();
  auto resolved = resolve_now(grant, host.scope());
  if (!resolved) return kelo::err(std::move(resolved.error()));
  // However many notes it brings (none included), an approval answers the
  // model's request: one model grant.
  if (auto added = runs.expand(run_id, resolved->notes, true); !added) return kelo::err(std::move(added.error()));
  auto flag = runs.cancel_flag(run_id);
  if (!flag) return kelo::err(std::move(flag.error()));
  // The grant has to be in the session before step runs, since step copies the session's grants
  // when it takes the session. With no session this does nothing, and step then answers NoSuchRun.
  sessions.with_session(run_id, [&](sessions::Session* s) {
    if (s) s->grants.push_back(grant);
  });
  return step({run_id, runs, sessions, host, std::move(*flag), std::move(on_progress), resolved->excluded});
}

}  // namespace

AgentResult<AgentStepResult> agent_start(StartArgs args, AgentRunState& runs, AgentSessionState& sessions,
                                         RunHost& host, const Send& on_open, Send on_progress) {
  if (auto ok = run_gates(host); !ok) return kelo::err(std::move(ok.error()));
  host.refresh_backend();
  const std::string run_id = new_run_id();

  auto resolved = resolve_now(args.grant, host.scope());
  if (!resolved) return kelo::err(std::move(resolved.error()));
  // Unlike an approval, a start has to bring at least one note. The check comes before runs.start,
  // so an empty grant registers no run.
  if (resolved->notes.empty()) return agent_err(AgentErrorKind::EmptyGrant);
  CancelFlag flag = runs.start(run_id, resolved->notes);

  // From here the run is registered; a failed read leaves it without a
  // session, to be pushed out or cleared at the lock.
  const auto prefs = host.prefs();
  if (!prefs) return agent_err(AgentErrorKind::ReadFailed);
  std::vector<Message> seeded = seed_messages(args.history, history_budget(*prefs));
  std::optional<SeedControls> controls;
  // Controls are kept only with a non-empty history: step rereads the preferences to test them,
  // which is pointless when there is nothing seeded to drop.
  if (!seeded.empty()) controls = SeedControls::from_view(*prefs);

  sessions::OpenRequest open;
  open.run_id = run_id;
  open.task = std::move(args.task);
  open.language = std::move(args.language);
  open.history = std::move(seeded);
  open.documents = documents_from(args.attachments);
  open.seed_controls = std::move(controls);
  open.settings = std::move(args.settings);
  open.grants.push_back(std::move(args.grant));
  sessions.open(std::move(open), runs.live_ids());

  // Called before the first step, which blocks until it ends, so the caller learns the run id in
  // time to cancel with it.
  if (auto view = runs.view(run_id); view && on_open) on_open(to_json_value(*view).dump());

  // The clock starts after the set-up, so the logged time covers the step alone; for an approval
  // it also covers the gates and the resolving.
  const auto started = std::chrono::steady_clock::now();
  auto r = step({run_id, runs, sessions, host, std::move(flag), std::move(on_progress), resolved->excluded});
  log_returned("agent_start_returned", run_id, started, r);
  return r;
}

AgentResult<AgentStepResult> agent_approve_scope(const std::string& run_id, const ScopeGrant& grant,
                                                 AgentRunState& runs, AgentSessionState& sessions, RunHost& host,
                                                 Send on_progress) {
  const auto started = std::chrono::steady_clock::now();
  auto r = widen_and_step(run_id, grant, runs, sessions, host, std::move(on_progress));
  log_returned("agent_approve_returned", run_id, started, r);
  return r;
}

// Runs the same gates as a real grant, but takes the run state as const and refreshes no backend.
AgentResult<GrantPreview> agent_preview_grant(std::optional<std::string_view> run_id, const ScopeGrant& grant,
                                              const AgentRunState& runs, RunHost& host) {
  if (auto ok = run_gates(host); !ok) return kelo::err(std::move(ok.error()));
  return preview_grant(grant, host.scope(), runs, run_id);
}

bool agent_cancel(AgentRunState& runs, const std::string& run_id) { return runs.cancel(run_id); }

// Asks only for an unlocked vault, so the last run can be read with AI turned off. With nothing
// applied yet the result is JSON null, not an error.
AgentResult<nlohmann::ordered_json> agent_last_run(const AgentRunState& runs, RunHost& host) {
  if (auto ok = host.require_unlocked(); !ok) return kelo::err(std::move(ok.error()));
  const auto last = runs.last_applied();
  return last ? to_json_value(*last) : nlohmann::ordered_json(nullptr);
}

}  // namespace kelo_core::plugins::agent::host_commands
