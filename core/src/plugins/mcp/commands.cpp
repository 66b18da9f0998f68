// The "mcp" settings commands over the unlocked vault, and the entry of one
// tool call.
#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/mcp/budget.hpp"
#include "plugins/mcp/call_tool.hpp"
#include "plugins/mcp/host_adapters.hpp"
#include "plugins/mcp/scope.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/mcp.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/mcp/view.hpp"
#include "kelo_core/plugins/prefs/mcp_grants.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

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

namespace {

constexpr std::string_view kCallLogTarget = "kelo_core::plugins::mcp";

using Code = McpToolErrorCode;

// A write the gate sent for review becomes a request in the queue; the
// assistant learns only whether it waits there.
McpCallOutcome queue_write(const CommandEnv& env, std::string_view connection, McpQueuedWrite queued) {
  auto put = prefs::mcp_grants::enqueue_mcp_write_request_from_host(env, connection, queued.folder_key, queued.verb,
                                                                   queued.summary);
  const bool waiting = put && *put;
  return McpToolError::with_text(waiting ? Code::write_queued_for_review : Code::out_of_scope_folder,
                                 std::move(queued.folder_key));
}

// A read refused for an excluded folder leaves the user a request to widen
// the grant; the refusal stands whatever becomes of it.
void queue_read(const CommandEnv& env, std::string_view connection, std::string_view tool,
                const McpToolError& refusal) {
  auto put = prefs::mcp_grants::enqueue_mcp_read_request_from_host(env, connection, refusal.text(), tool);
  if (!put)
    kelo::log::warn(kCallLogTarget, "read request not queued; the refusal stands",
                    {{"event", "mcp_read_request_not_queued"}});
}

}  // namespace

McpCallOutcome door_call(const CommandEnv& env, const McpCallInput& call) {
  if (env.state.slot_kind_active() != SlotKind::Unlocked) return McpCallFailure::VaultLocked;
  auto prefs = prefs::commands::prefs_read_from_host(env.host, env.state, env.io);
  if (!prefs) {
    const bool locked = prefs.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked;
    return locked ? McpCallFailure::VaultLocked : McpCallFailure::Internal;
  }
  // The stamp goes to the name as sent: one with blanks around it is served
  // under the trimmed grant but leaves no trace of use.
  const bool exact_grant = prefs->mcp_connections.contains(std::string(call.connection));
  const auto quiet = scope::quiet_folders(*prefs);
  host_adapters::VaultNoteSource source(env);
  host_adapters::VaultNoteWriter writer(env);
  auto outcome = tools::call_tool({call.connection, call.tool, call.arguments, prefs->mcp_connections,
                                   prefs->deliberate_folders, quiet, budget::process_ledger(), call.app_version,
                                   env.host.monotonic_millis(), source, &writer});

  const std::string trimmed(kelo_format::title_extract::trim_unicode_ws(call.connection));
  if (auto* queued = std::get_if<McpQueuedWrite>(&outcome)) {
    outcome = queue_write(env, trimmed, std::move(*queued));
  } else if (const auto* refusal = std::get_if<McpToolError>(&outcome);
             refusal && refusal->code() == Code::out_of_scope_folder && !is_write_tool(call.tool)) {
    queue_read(env, trimmed, call.tool, *refusal);
  }
  if (exact_grant) (void)prefs::mcp_grants::touch_mcp_connection_last_used_from_host(env, call.connection);
  return outcome;
}

}  // namespace kelo_core::plugins::mcp
