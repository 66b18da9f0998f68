// The desktop's side of search-index persistence: finding the active
// vault's directory and the managed search index, and one persist of that
// index to "vault.search" and its delta log. The sealing, the choice between
// an appended record and a full snapshot and the revision bookkeeping are
// the core's (search_sync_core); this side resolves and logs.
//
// Thread safety: every function may be called from any worker thread; the
// core serialises persists of one vault.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"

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

}  // namespace desktop::search_sync
