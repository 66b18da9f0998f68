#include "desktop/plugins/notes/search_sync.hpp"

#include "desktop/app.hpp"
#include "desktop/desktop_host.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::search_sync {
namespace {

constexpr const char* kSearchSyncTarget = "kelo_desktop_lib::plugins::notes::search_sync";

// The task and its clock, managed by the app: the task is stopped (and
// joined) before the clock goes.
struct SearchFlushTimer {
  kelo::runtime::SteadyWaitClock clock;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

}  // namespace

std::optional<std::filesystem::path> resolve_vault_dir(const kelo_core::HostCtx& host,
                                                       const std::optional<kelo_core::VaultId>& id) {
  const auto base = host.app_data_dir();
  if (!base) return std::nullopt;
  return kelo_core::paths::active_vault_root_from_base(*base, id);
}

std::optional<SearchIo> resolve_search_io(App& app, const kelo_core::HostCtx& host,
                                          const std::optional<kelo_core::VaultId>& id, std::string_view event_code) {
  auto dir = resolve_vault_dir(host, id);
  if (!dir) {
    kelo::log::warn(kSearchSyncTarget, "", {{"event", event_code}, {"reason", "vault_dir_resolution_failed"}});
    return std::nullopt;
  }
  auto search = app.states().get<kelo_core::search::SearchIndexState>();
  if (!search) {
    kelo::log::warn(kSearchSyncTarget, "", {{"event", event_code}, {"reason", "state_unavailable"}});
    return std::nullopt;
  }
  return SearchIo{std::move(*dir), std::move(search)};
}

void persist_search_index(App& app, const kelo_core::HostCtx& host, const kelo_format::VaultIo& io,
                          kelo_core::VaultRuntimeState& state) {
  namespace core = kelo_core::plugins::notes::search_sync_core;
  constexpr std::string_view kSkipped = "search_index_persist_skipped";
  const auto target = resolve_search_io(app, host, state.active_vault_id(), kSkipped);
  if (!target) return;
  // The revision bookkeeping is the core's (under the vault's persist
  // mutex): a change made while this runs stays dirty.
  const auto done = core::persist_search_index_core(app.runtime(), state, io, target->vault_dir, *target->search);
  if (!done) {
    kelo::log::warn(kSearchSyncTarget, "", {{"event", kSkipped}, {"reason", core::to_string(done.error())}});
  }
}

void flush_tick(App& app) {
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  if (!state) return;
  const auto active = state->active_vault_id();
  if (!active || state->slot_kind(*active) != kelo_core::SlotKind::Unlocked) return;
  const auto search = app.states().get<kelo_core::search::SearchIndexState>();
  if (!search || search->is_clean()) return;
  const auto host = app.states().get<DesktopHost>();
  if (!host) return;
  persist_search_index(app, *host, *desktop_vault_io(app), *state);
}

std::unique_ptr<kelo::runtime::PeriodicTask> flush_task(App& app, kelo::runtime::WaitClock& clock) {
  return std::make_unique<kelo::runtime::PeriodicTask>("kelo-search-flush", clock, kFlushPeriod,
                                                       [&app] { flush_tick(app); });
}

void spawn_periodic_flush_timer(App& app) {
  if (app.states().get<SearchFlushTimer>()) return;
  auto timer = std::make_shared<SearchFlushTimer>();
  timer->task = flush_task(app, timer->clock);
  app.states().manage(std::move(timer));
}

void stop_periodic_flush_timer(App& app) {
  if (const auto timer = app.states().get<SearchFlushTimer>()) timer->task->stop();
}

}  // namespace desktop::search_sync
