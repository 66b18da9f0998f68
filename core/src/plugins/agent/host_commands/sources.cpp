#include "kelo_core/plugins/agent/host_adapters.hpp"

#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/mcp/host_adapters.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

namespace kelo_core::plugins::agent::host_commands {

AgentResult<std::vector<std::string>> read_excluded(const CommandEnv& env) {
  auto prefs = prefs::commands::prefs_read_from_host(env.host, env.state, env.io);
  // The preference error says nothing the agent could act on.
  if (!prefs) return agent_err(AgentErrorKind::ReadFailed);
  return std::move(prefs->ai_excluded_folders);
}

RecordMap HostScopeSource::records() {
  // The same snapshot the MCP tools read; a locked vault has no notes.
  auto records = mcp::host_adapters::VaultNoteSource(env_).records();
  return records ? std::move(*records) : RecordMap{};
}

}  // namespace kelo_core::plugins::agent::host_commands
