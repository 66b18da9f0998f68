#include "kelo_core/host.hpp"
#include "kelo_core/plugins/agent/apply_adapters.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::agent::host_adapters {

AgentResult<std::vector<apply::RestorePoint>> RestoreAdapter::capture(std::string_view /*run_id*/,
                                                                      const std::vector<std::string>& note_ids) {
  // A snapshot written into a vault the person has switched away from would
  // restore nothing they can see.
  const auto active = paths::active_vault_root_from_host(env_.host, env_.state.active_vault_id());
  if (!active || *active != root_) return agent_err(AgentErrorKind::RestorePointFailed);
  // One reading for the whole apply, so its restore points sort together.
  const std::uint64_t now_ms = env_.host.now_unix_millis();
  std::vector<apply::RestorePoint> points;
  points.reserve(note_ids.size());
  for (const auto& id : note_ids) {
    auto captured = snapshot_store::capture_restore_point(env_.io, root_, id, now_ms);
    if (!captured || !*captured) return agent_err(AgentErrorKind::RestorePointFailed);
    points.emplace_back(id, std::move(**captured));
  }
  return points;
}

}  // namespace kelo_core::plugins::agent::host_adapters
