/*
 * Drives the sync cycles from a task that ticks once a second. Each tick samples the signals and
 * lets the decider turn them into trigger bits; if a bit is set, it runs one cycle, feeds the
 * outcome back into the schedule and reports it through the status cell and events. The scheduler
 * carries what must last between ticks: the pending local push, the back-off, and the urgent and
 * poke flags. Loop times are milliseconds since the task was built, while the verification hold is
 * judged by the host's Unix time.
 */
#include "plugins/sync/commands/loop_control.hpp"

#include <chrono>
#include <limits>

#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "plugins/sync/account/verify_hold.hpp"

namespace kelo_core::plugins::sync::loop_control {

using cycle::CycleErrorKind;
using cycle::CycleOutcome;

namespace {

// A time that lies ahead of now counts as no time passed, where plain unsigned subtraction would
// wrap to a huge age.
std::uint64_t since(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

enum class BackoffClass : std::uint8_t { Standard, Long, Short };

BackoffClass backoff_class(std::uint8_t code) noexcept {
  switch (static_cast<CycleErrorKind>(code)) {
    case CycleErrorKind::RateLimited: return BackoffClass::Standard;
    case CycleErrorKind::AuthFailed:
    case CycleErrorKind::DeviceRevoked:
    case CycleErrorKind::TlsFailure:
    case CycleErrorKind::QuotaExceeded:
    case CycleErrorKind::Frozen:
    case CycleErrorKind::StorageFull: return BackoffClass::Long;
    // Codes not listed above, including values that match no enumerator, retry on the short
    // schedule.
    default: return BackoffClass::Short;
  }
}

// Short gives 1 s, 2 s, 4 s and so on; at shift 7 the 128 s is cut to 120 s. Standard gives 60,
// 120 and 240 s, then stays at 300 s. Long is 15 min at once and ignores the shift.
std::uint64_t backoff_delay(BackoffClass c, std::uint32_t shift) noexcept {
  switch (c) {
    case BackoffClass::Long: return 900'000;
    case BackoffClass::Short: return std::min<std::uint64_t>(1'000ULL << shift, 120'000);
    case BackoffClass::Standard: return std::min<std::uint64_t>(60'000ULL << shift, 300'000);
  }
  return 900'000;
}

// The counter moved since it was last seen (a first reading of a counter
// that never moved is no change).
bool moved(const std::optional<std::uint64_t>& value, std::uint64_t& seen) noexcept {
  if (!value || *value == seen) return false;
  // Only the latest value is kept, so several changes between two ticks count as one.
  seen = *value;
  return true;
}

}  // namespace

void SyncScheduler::on_cycle_outcome(std::uint8_t trigger, std::uint8_t code, std::uint64_t now) noexcept {
  if (code == cycle::kOutcomeRan) {
    failures = 0;
    retry_at.reset();
    return;
  }
  // A skipped cycle neither counts as a failure nor ends a back-off already running.
  if (code == cycle::kOutcomeSkipped) return;
  // The push that failed is due again as soon as the back-off allows.
  if (trigger >= kTriggerLocal && !pending_local_since) pending_local_since = since(now, debounce_ms);
  const std::uint32_t before = failures;
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  // The count from before this failure is used, so the first failure waits the base delay. The cap
  // of 16 keeps the shift within 64 bits; the delays reach their limits well before it.
  const std::uint32_t shift = std::min<std::uint32_t>(before, 16);
  retry_at = saturating_add(now, backoff_delay(backoff_class(code), shift));
}

std::uint8_t LoopDecider::decide(std::uint64_t now, const TickSignals& signals) {
  auto& s = scheduler_;
  s.active = signals.active_vault.has_value();
  // A switch from one vault to another counts as well as a first unlock, and so does the same
  // vault coming back after a tick without one.
  if (s.active && signals.active_vault != was_active_) {
    s.urgent = true;
    // What was written before the last quit, or re-armed by a cycle that
    // failed before it, is pushed after the debounce.
    if (!s.pending_local_since) s.pending_local_since = now;
  }
  was_active_ = signals.active_vault;
  // The first change starts the debounce and later ones do not move it, so steady editing cannot
  // keep putting off the push.
  if (moved(signals.local_changes, seen_local_) && !s.pending_local_since) s.pending_local_since = now;
  // The gain is consumed by moved even when the last cycle is too recent; it is not saved for a
  // later tick.
  if (moved(signals.focus_gains, seen_focus_) && since(now, s.last_cycle_at) >= kFocusQuietMs) s.urgent = true;
  if (moved(signals.pokes, seen_poke_)) s.poke = true;
  if (signals.lifecycle != nullptr) {
    if (signals.lifecycle->is_suspended()) {
      // Once set, this is cleared only when a resume is taken, not merely by is_suspended turning
      // false.
      s.suspended = true;
    } else if (signals.lifecycle->take_resume()) {
      s.suspended = false;
      s.urgent = true;
    }
  }
  s.verify_held = signals.verify_held;
  // The signals were recorded above, so a poke or a change seen while suspended still takes effect
  // on a later tick.
  if (!s.active || s.suspended) return 0;

  const bool in_backoff = s.retry_at && now < *s.retry_at;
  std::uint8_t trigger = 0;
  // The back-off holds up only the periodic run here; a poke or an urgent request goes ahead in
  // spite of it.
  if ((since(now, s.last_cycle_at) >= s.periodic_ms && !in_backoff) || s.poke || s.urgent) {
    s.last_cycle_at = now;
    s.poke = false;
    s.urgent = false;
    trigger |= kTriggerScheduled;
  }
  // A back-off or a verification hold leaves the pending time in place, so the push is delayed and
  // not lost. Its age keeps growing meanwhile, so it may go out on the first tick after the block
  // ends.
  if (!in_backoff && s.pending_local_since && !s.verify_held && since(now, *s.pending_local_since) >= s.debounce_ms) {
    s.pending_local_since.reset();
    trigger |= kTriggerLocal;
  }
  return trigger;
}

void SyncLoop::tick(std::uint64_t now, std::stop_token stop) {
  TickSignals signals;
  const auto state = env_.states.vault_state ? env_.states.vault_state() : nullptr;
  if (state) signals.active_vault = state->active_vault_id();
  if (env_.states.local_changes) signals.local_changes = env_.states.local_changes();
  if (env_.states.focus_gains) signals.focus_gains = env_.states.focus_gains();
  if (env_.states.pokes) signals.pokes = env_.states.pokes();
  const auto lifecycle = env_.states.lifecycle ? env_.states.lifecycle() : nullptr;
  // The signals carry a bare pointer, so the local lifecycle must stay alive until decide returns.
  signals.lifecycle = lifecycle.get();
  signals.verify_held = verify_hold().is_held(env_.host.now_unix_millis());

  const std::uint8_t trigger = decider_.decide(now, signals);
  if (trigger == 0) return;
  const auto cell = env_.states.status_cell ? env_.states.status_cell() : nullptr;
  // The cell is set before the event goes out, so a listener that responds by reading it finds the
  // syncing state.
  if (cell) cell->set_syncing();
  env_.host.emit("sync://status-changed", EventPayload::empty());
  const auto outcome = run(trigger, stop);
  // The back-off counts from the end of the cycle. If a cycle takes 20 s and fails for the first
  // time with a Short error, the retry is due 1 s after it ended.
  const std::uint64_t after = now_after_cycle ? now_after_cycle() : now;
  decider_.on_cycle_outcome(trigger, cycle::outcome_code(outcome), after);
  report(outcome);
}

CycleOutcome SyncLoop::run(std::uint8_t trigger, std::stop_token stop) {
  const bool push_requested = (trigger & kTriggerLocal) != 0;
  // A supplied run_cycle replaces the real cycle entirely, so the states below are then not
  // consulted.
  if (env_.run_cycle) return env_.run_cycle(push_requested, stop);
  const auto state = env_.states.vault_state ? env_.states.vault_state() : nullptr;
  const auto hooks = env_.states.hooks ? env_.states.hooks() : nullptr;
  const auto live = env_.states.live_sessions ? env_.states.live_sessions() : nullptr;
  if (!state || !hooks || !live) return CycleOutcome::not_ready();
  const cycle::CycleEnv env{env_.runtime, env_.host, env_.io, *state, *hooks, *live};
  return cycle::run_active_cycle_from_host(env, {env_.orchestrator, env_.head_context, stop, nullptr}, push_requested);
}

void SyncLoop::report(const CycleOutcome& outcome) {
  const auto cell = env_.states.status_cell ? env_.states.status_cell() : nullptr;
  switch (outcome.kind) {
    case CycleOutcome::Kind::Ran:
      if (cell) {
        // A cycle can run to its end and still be blocked, in which case the detail is shown
        // instead of a cleared status.
        if (outcome.summary.blocked_detail) cell->set_blocked(*outcome.summary.blocked_detail);
        else cell->clear();
      }
      if (cycle::summary_changed(outcome.summary)) env_.host.emit("sync://changed", cycle::changed_payload(outcome.summary));
      env_.host.emit("sync://status-changed", EventPayload::empty());
      return;
    case CycleOutcome::Kind::Failed:
      if (cell) cell->set_error(cycle::status_code(outcome.error), outcome.cause_text());
      env_.host.emit("sync://status-changed", EventPayload::empty());
      return;
    case CycleOutcome::Kind::NotConfigured:
    case CycleOutcome::Kind::NotReady:
      if (cell) cell->clear();
      return;
  }
}

SyncLoopTask::SyncLoopTask(LoopEnv env, kelo::runtime::WaitClock& clock)
    : clock_(clock), origin_(clock.now()), loop_(std::move(env)) {
  // Set before the task is created, because ticks read it. Both lambdas capture this, so the
  // object must stay at one address.
  loop_.now_after_cycle = [this] { return loop_now(); };
  task_ = std::make_unique<kelo::runtime::PeriodicTask>("kelo-sync-loop", clock_, std::chrono::seconds(1),
                                                        [this] { loop_.tick(loop_now(), stop_.get_token()); });
}

void SyncLoopTask::stop() {
  // The stop is requested first so that a cycle in progress can see it through its token. The stop
  // source is not renewed, so later ticks would also get a stopped token.
  stop_.request_stop();
  if (task_) task_->stop();
}

std::uint64_t SyncLoopTask::loop_now() const {
  const auto elapsed = clock_.now() - origin_;
  // A clock that has not moved past the origin reads as 0, which keeps a negative value out of the
  // unsigned cast.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::unique_ptr<SyncLoopTask> spawn_loop(LoopEnv env, kelo::runtime::WaitClock& clock) {
  return std::make_unique<SyncLoopTask>(std::move(env), clock);
}

std::unique_ptr<SyncLoopHandle> spawn_sync_loop(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                const kelo_format::VaultIo& io, SyncLoopStates states,
                                                kelo::runtime::WaitClock& clock) {
  return spawn_loop(LoopEnv{runtime, host, io, std::move(states), nullptr, nullptr, {}}, clock);
}

}  // namespace kelo_core::plugins::sync::loop_control
