/*
 * Holds the checks that agent commands run before doing work, each returning an error that the
 * caller passes on unchanged. The overloads taking host state only fetch the current value and
 * leave the decision to the plain ones.
 */
#include "kelo_core/plugins/agent/host_commands.hpp"

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::agent::host_commands {

AgentResult<void> require_unlocked(SlotKind active) {
  if (active != SlotKind::Unlocked) return agent_err(AgentErrorKind::SlotNotUnlocked);
  return {};
}

AgentResult<void> require_unlocked(const VaultRuntimeState& state) { return require_unlocked(state.slot_kind_active()); }

// An unknown setting is not treated as off: no value gives ReadFailed, false gives AiDisabled.
AgentResult<void> require_ai_enabled(std::optional<bool> ai_enabled) {
  if (!ai_enabled) return agent_err(AgentErrorKind::ReadFailed);
  if (!*ai_enabled) return agent_err(AgentErrorKind::AiDisabled);
  return {};
}

AgentResult<void> require_ai_enabled(const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io) {
  // The read's own error stays here; nothing is cached, so every command sees the setting as it is now.
  const auto prefs = prefs::commands::prefs_read(host, state, io);
  return require_ai_enabled(prefs ? std::optional<bool>(prefs->ai_enabled) : std::nullopt);
}

// Both gates must pass before refresh or the probe runs; refresh may be empty and is then skipped.
AgentResult<probe::ProbeVerdict> agent_capability(const CapabilityGates& gates, const std::function<void()>& refresh,
                                                  AgentEngine& engine, const probe::OnAttempt& on_attempt) {
  if (auto ok = gates.unlocked(); !ok) return kelo::err(std::move(ok.error()));
  if (auto ok = gates.ai_enabled(); !ok) return kelo::err(std::move(ok.error()));
  if (refresh) refresh();
  return probe::run_probe(engine, probe::probe_threshold(), on_attempt);
}

}  // namespace kelo_core::plugins::agent::host_commands
