/*
 * Writes a changed search index of the unlocked vault at a fixed period, through the lifecycle
 * hooks. Spawning stores one timer in the app's states, its task runs flush_tick, and stopping
 * looks the same timer up there.
 */
#include "desktop/plugins/notes/search_sync.hpp"

#include "desktop/app.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop::search_sync {
namespace {

// The task and its clock, managed by the app: the task is stopped (and
// joined) before the clock goes.
struct SearchFlushTimer {
  kelo::runtime::SteadyWaitClock clock;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

}  // namespace

void flush_tick(App& app) {
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  if (!state) return;
  const auto active = state->active_vault_id();
  if (!active || state->slot_kind(*active) != kelo_core::SlotKind::Unlocked) return;
  const auto search = app.states().get<kelo_core::search::SearchIndexState>();
  // The hooks are asked to write only when the index reports changes, so an idle tick costs a few
  // lookups.
  if (!search || search->is_clean()) return;
  const auto hooks = app.states().get<kelo_core::VaultLifecycleHooks>();
  if (!hooks) return;
  hooks->persist_search_index(*state);
}

std::unique_ptr<kelo::runtime::PeriodicTask> flush_task(App& app, kelo::runtime::WaitClock& clock) {
  return std::make_unique<kelo::runtime::PeriodicTask>("kelo-search-flush", clock, kFlushPeriod,
                                                       [&app] { flush_tick(app); });
}

void spawn_periodic_flush_timer(App& app) {
  // Stopping leaves the timer managed, so a later spawn returns here too and does not restart it.
  if (app.states().get<SearchFlushTimer>()) return;
  auto timer = std::make_shared<SearchFlushTimer>();
  // The task refers to the clock inside the heap object, whose address stays the same when the
  // pointer is moved below.
  timer->task = flush_task(app, timer->clock);
  app.states().manage(std::move(timer));
}

void stop_periodic_flush_timer(App& app) {
  if (const auto timer = app.states().get<SearchFlushTimer>()) timer->task->stop();
}

}  // namespace desktop::search_sync
