// The sync loop: once a second it looks at the signals (a vault unlocked,
// local changes, a window focus, a server poke, the host's suspension, the
// verification hold), decides whether a cycle is due, runs it and folds
// the outcome into its schedule: back-off after failures, a re-armed local
// change after a failed upload, and the status the UI shows.
//
// A vault becoming active (unlocked, or switched to) runs a cycle at once
// and arms a pending local change, so whatever was written before the last
// quit (or re-armed by a cycle that failed before it) is pushed 5 s later.
//
// Loop times are milliseconds of the loop's clock since the loop started;
// differences saturate at zero.
//
// Thread safety: the scheduler belongs to the loop's one thread; the
// signals are atomics read without locks, so increments between two ticks
// collapse into one observation. stop() from any thread but the loop's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "kelo/runtime/periodic.hpp"
#include "kelo_core/sync_commands.hpp"
#include "plugins/sync/commands/status.hpp"
#include "plugins/sync/cycle/cycle.hpp"

namespace kelo_core::plugins::sync::loop_control {

inline constexpr std::uint64_t kPeriodicMs = 30'000;
inline constexpr std::uint64_t kDebounceMs = 5'000;
inline constexpr std::uint64_t kFocusQuietMs = 10'000;

// Trigger bits of a cycle.
inline constexpr std::uint8_t kTriggerScheduled = 1;  // periodic, poke or urgent
inline constexpr std::uint8_t kTriggerLocal = 2;      // a debounced local change

struct SyncScheduler {
  std::optional<std::uint64_t> pending_local_since;
  std::optional<std::uint64_t> retry_at;
  std::uint64_t periodic_ms = kPeriodicMs;
  std::uint64_t debounce_ms = kDebounceMs;
  std::uint64_t last_cycle_at = 0;
  std::uint32_t failures = 0;
  bool active = false;
  bool poke = false;
  bool suspended = false;
  bool urgent = false;
  bool verify_held = false;

  // Code 12: success; 13: the cycle did not run; else a failure kind.
  void on_cycle_outcome(std::uint8_t trigger, std::uint8_t code, std::uint64_t now) noexcept;
};

// What one tick reads; a counter or state the host did not register is none.
struct TickSignals {
  std::optional<VaultId> active_vault;
  std::optional<std::uint64_t> local_changes;
  std::optional<std::uint64_t> focus_gains;
  std::optional<std::uint64_t> pokes;
  SyncLifecycleSignal* lifecycle = nullptr;
  bool verify_held = false;
};

// The scheduler with the last seen counters: turns a tick's signals into
// the trigger of the cycle to run (0: none).
class LoopDecider {
 public:
  std::uint8_t decide(std::uint64_t now, const TickSignals& signals);
  void on_cycle_outcome(std::uint8_t trigger, std::uint8_t code, std::uint64_t now) noexcept {
    scheduler_.on_cycle_outcome(trigger, code, now);
  }
  const SyncScheduler& scheduler() const noexcept { return scheduler_; }

 private:
  SyncScheduler scheduler_;
  std::uint64_t seen_local_ = 0;
  std::uint64_t seen_focus_ = 0;
  std::uint64_t seen_poke_ = 0;
  // A switch to another vault counts as a vault becoming active.
  std::optional<VaultId> was_active_;
};

// What the loop runs with: the host's states, looked up afresh at every
// tick, and the cycle's seams.
struct LoopEnv {
  kelo::runtime::Runtime& runtime;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  SyncLoopStates states;
  cycle::Orchestrator* orchestrator = nullptr;
  const cycle::HeadContextSource* head_context = nullptr;
  // Replaces the cycle (tests); empty: run_active_cycle_from_host.
  std::function<cycle::CycleOutcome(bool push_requested, std::stop_token stop)> run_cycle;
};

// The loop's tick, apart from its thread.
class SyncLoop {
 public:
  explicit SyncLoop(LoopEnv env) : env_(std::move(env)) {}
  void tick(std::uint64_t now, std::stop_token stop);
  const SyncScheduler& scheduler() const noexcept { return decider_.scheduler(); }
  // The loop clock after a cycle; the task sets it from its clock.
  std::function<std::uint64_t()> now_after_cycle;

 private:
  cycle::CycleOutcome run(std::uint8_t trigger, std::stop_token stop);
  void report(const cycle::CycleOutcome& outcome);

  LoopEnv env_;
  LoopDecider decider_;
};

// The running loop: its clock's origin, the stop its cycles honour, and the
// 1 s task last, so it stops first.
class SyncLoopTask final : public SyncLoopHandle {
 public:
  SyncLoopTask(LoopEnv env, kelo::runtime::WaitClock& clock);
  ~SyncLoopTask() override { stop(); }
  void stop() override;

 private:
  std::uint64_t loop_now() const;

  kelo::runtime::WaitClock& clock_;
  kelo::runtime::WaitClock::time_point origin_;
  std::stop_source stop_;
  SyncLoop loop_;
  std::unique_ptr<kelo::runtime::PeriodicTask> task_;
};

std::unique_ptr<SyncLoopTask> spawn_loop(LoopEnv env, kelo::runtime::WaitClock& clock);

}  // namespace kelo_core::plugins::sync::loop_control
