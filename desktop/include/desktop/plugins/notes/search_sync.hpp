// The desktop's side of search-index persistence: finding the active
// vault's directory and the managed search index, and one persist of that
// index to "vault.search" and its delta log. The sealing, the choice between
// an appended record and a full snapshot and the revision bookkeeping are
// the core's (search_sync_core); this side resolves and logs.
//
// Thread safety: every function may be called from any worker thread; the
// core serialises persists of one vault.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::runtime {
class PeriodicTask;
class WaitClock;
}  // namespace kelo::runtime
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core
namespace kelo_core::search {
class SearchIndexState;
}

namespace desktop {
class App;
}

namespace desktop::search_sync {

// The app data directory joined with the vault root for `id` (the current
// root without one); nothing when the host knows no data directory.
std::optional<std::filesystem::path> resolve_vault_dir(const kelo_core::HostCtx& host,
                                                       const std::optional<kelo_core::VaultId>& id);

struct SearchIo {
  std::filesystem::path vault_dir;
  std::shared_ptr<kelo_core::search::SearchIndexState> search;
};

// The vault directory and the managed search index. Nothing after a WARN
// with `event` = `event_code` and `reason` "vault_dir_resolution_failed" or
// "state_unavailable".
std::optional<SearchIo> resolve_search_io(App& app, const kelo_core::HostCtx& host,
                                          const std::optional<kelo_core::VaultId>& id, std::string_view event_code);

// One persist of the active vault's index. Failures are logged (WARN,
// "search_index_persist_skipped" with the reason), never reported.
void persist_search_index(App& app, const kelo_core::HostCtx& host, const kelo_format::VaultIo& io,
                          kelo_core::VaultRuntimeState& state);

inline constexpr std::chrono::seconds kFlushPeriod{30};

// One check of the flush timer: a persist when the active vault is Unlocked
// and its index has changes not yet written; nothing otherwise (no file is
// touched for a locked vault).
void flush_tick(App& app);
// The flush task over `clock`: its first check comes one period after the
// start; checks missed during a long persist are not made up in a burst.
std::unique_ptr<kelo::runtime::PeriodicTask> flush_task(App& app, kelo::runtime::WaitClock& clock);
// Starts the flush task once, on the steady clock, managed by the app so it
// stops before the app goes.
void spawn_periodic_flush_timer(App& app);
// Stops the started flush task and waits for a check in progress; nothing
// when none was started.
void stop_periodic_flush_timer(App& app);

}  // namespace desktop::search_sync
