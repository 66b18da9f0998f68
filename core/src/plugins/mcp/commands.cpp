// The "mcp" settings commands over the unlocked vault.
#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/mcp.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/mcp/view.hpp"

namespace kelo_core::plugins::mcp {

namespace {

using protocol::prefs::PrefsView;
using vault_indices::RecordMap;

// The preference record and a copy of the index; the copy holds note text,
// so it is wiped when the caller is done.
struct VaultRead {
  PrefsView prefs;
  RecordMap records;
  VaultRead() = default;
  VaultRead(VaultRead&&) = default;
  VaultRead& operator=(VaultRead&&) = delete;
  ~VaultRead() { vault_indices::wipe_records(records); }
};

kelo::Result<VaultRead, McpViewError> read_vault(const CommandEnv& env) {
  if (env.state.slot_kind_active() != SlotKind::Unlocked) return kelo::err(McpViewError::vaultLocked);
  auto prefs = prefs::commands::prefs_read(env.host, env.state, env.io);
  if (!prefs) {
    const bool locked = prefs.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked;
    return kelo::err(locked ? McpViewError::vaultLocked : McpViewError::io);
  }
  VaultRead out;
  out.prefs = std::move(*prefs);
  // Without an index (a host that keeps none) the vault shows no notes.
  if (env.states && env.states->vault_indices) out.records = env.states->vault_indices->snapshot();
  return out;
}

}  // namespace

std::string_view to_string(McpViewError e) noexcept {
  return KELO_ENUM_NAMES(McpViewError, KELO_MCP_VIEW_ERRORS).name(e, "io");
}

nlohmann::json to_json_value(McpViewError e) { return kelo::command_error_json(to_string(e)); }

kelo::Result<std::string, McpViewError> grant_preview_from_host(const CommandEnv& env,
                                                                const std::vector<std::string>& excluded) {
  auto read = read_vault(env);
  if (!read) return kelo::err(read.error());
  return view::to_json(view::grant_preview(read->prefs, read->records, excluded)).dump();
}

kelo::Result<std::string, McpViewError> external_access_from_host(const CommandEnv& env) {
  auto read = read_vault(env);
  if (!read) return kelo::err(read.error());
  return view::to_json(view::external_access_view(read->prefs, read->records)).dump();
}

}  // namespace kelo_core::plugins::mcp
