/*
 * Runs a sync cycle on demand and turns its outcome into the JSON status the UI reads, and answers
 * plain status reads from the stored facts with the cell's live status laid over them. A manual
 * run goes through sync_now_with, which first updates the shared cell and then emits the status
 * event, so a listener that asks sync_status at once sees the new value. The progress and
 * verify-hold commands only forward to process-wide objects.
 */
#include "plugins/sync/commands/sync_commands.hpp"

#include <nlohmann/json.hpp>

#include "kelo_core/host.hpp"
#include "kelo_core/live.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/cycle/progress.hpp"

namespace kelo_core::plugins::sync::status {

using cycle::CycleOutcome;

SyncRuntimeStatus sync_now_from_host(const CommandEnv& env, const cycle::CycleDeps& deps) {
  auto* live = env.states != nullptr ? env.states->live_sessions.get() : nullptr;
  // Taken before the cycle, because the user can lock or switch vaults while it runs; the NotReady
  // case compares it with the vault open afterwards.
  const auto asked_for = env.state.active_vault_id();
  // Without live sessions no cycle runs and this value stands, so the answer comes from the stored
  // files through not_ready_reason.
  CycleOutcome outcome = CycleOutcome::not_ready();
  if (live != nullptr)
    outcome = cycle::run_active_cycle_from_host({env.runtime, env.host, env.io, env.state, env.hooks, *live}, deps,
                                                true);
  switch (outcome.kind) {
    case CycleOutcome::Kind::NotConfigured: return SyncRuntimeStatus::of(StatusState::Disabled);
    case CycleOutcome::Kind::NotReady:
      // A lock (or another vault opened) while the cycle waited or ran: say
      // so, not what the stored files of whatever is open now would say.
      if (outcome.ended_by_lock || (asked_for && env.state.active_vault_id() != asked_for)) {
        // Reads the clocks of the vault that was asked for, as the active one may by now be none
        // or another.
        const auto clocks = cycle::read_clocks(env.host, env.io, asked_for);
        return SyncRuntimeStatus::error(std::string(cycle::status_code(cycle::CycleErrorKind::LocalFailure)),
                                        std::string(cycle::cause_token(cycle::FailureCause::VaultLocked)),
                                        {clocks.last_success_at_ms, clocks.last_success_exact});
      }
      return not_ready_reason(env.host, env.io, env.state);
    case CycleOutcome::Kind::Ran: {
      if (cycle::summary_changed(outcome.summary))
        env.host.emit("sync://changed", cycle::changed_payload(outcome.summary));
      const auto clocks = cycle::read_clocks(env.host, env.io, env.state);
      return ran_status(outcome.summary.blocked_detail, clocks.last_upload_at_ms);
    }
    case CycleOutcome::Kind::Failed: {
      const auto clocks = cycle::read_clocks(env.host, env.io, env.state);
      return SyncRuntimeStatus::error(std::string(cycle::status_code(outcome.error)),
                                      std::string(outcome.cause_text()),
                                      {clocks.last_success_at_ms, clocks.last_success_exact});
    }
  }
  return SyncRuntimeStatus::of(StatusState::NotEnrolled);
}

std::string sync_now_with(const CommandEnv& env, SyncRuntimeStatusCell* cell, const cycle::CycleDeps& deps) {
  const auto status = sync_now_from_host(env, deps);
  if (cell != nullptr) {
    // The stored-fact states leave whatever the loop last stored.
    if (status.state == StatusState::Idle) cell->clear();
    // A lock is no failure of sync: the status after the next unlock is
    // not to say it failed.
    else if (status.state == StatusState::Error &&
             status.cause != cycle::cause_token(cycle::FailureCause::VaultLocked))
      cell->set_error(status.detail, status.cause);
    else if (status.state == StatusState::UploadsBlocked) cell->set_blocked(status.detail);
  }
  // Sent for every outcome, also when the cell was left as it was, and only after the cell is
  // updated.
  env.host.emit("sync://status-changed", EventPayload::empty());
  return to_json_text(status);
}

std::string sync_now(const CommandEnv& env, SyncRuntimeStatusCell* cell) { return sync_now_with(env, cell, {}); }

kelo::Result<std::string, nlohmann::json> sync_status(const CommandEnv& env, const SyncRuntimeStatusCell* cell) {
  const auto live = cell != nullptr ? cell->get() : std::nullopt;
  auto status = read_status(env.host, env.io, env.state, live);
  if (!status) {
    // A failed read is noted too, so the next good status counts as a change and is logged.
    note_reported_status(std::nullopt);
    return kelo::err(nlohmann::json(status.error()));
  }
  note_reported_status(*status);
  return to_json_text(*status);
}

std::string sync_materialisation_progress() {
  const auto p = progress::read();
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j;
  j["done"] = p.done;
  j["total"] = p.total;
  j["generation"] = p.generation;
  j["active"] = p.active();
  return j.dump();
}

void sync_verify_hold_begin(const HostCtx& host) { verify_hold().begin(host.now_unix_millis()); }

void sync_verify_hold_end() { verify_hold().end(); }

}  // namespace kelo_core::plugins::sync::status
