// The agent commands as the host drives them: the two gates every agent
// command passes first, and the edit-format probe command's body.
//
// Thread safety: the gates read the vault state and the preferences and keep
// nothing; the probe runs its attempts one after another on its caller.
#pragma once

#include <functional>
#include <optional>

#include "kelo_core/host.hpp"
#include "kelo_core/plugins/agent/probe.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::agent::host_commands {

// SlotNotUnlocked unless the active (or recovering) vault is unlocked.
AgentResult<void> require_unlocked(SlotKind active);
AgentResult<void> require_unlocked(const VaultRuntimeState& state);
// ReadFailed when the preferences cannot be read (none), AiDisabled when the assistant is off.
AgentResult<void> require_ai_enabled(std::optional<bool> ai_enabled);
AgentResult<void> require_ai_enabled(const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io);

struct CapabilityGates {
  std::function<AgentResult<void>()> unlocked;
  std::function<AgentResult<void>()> ai_enabled;
};

// The gates in order, then the backend choice refreshed, the built-in bar read and the probe run against
// `engine`; nothing is sent when a gate refuses.
AgentResult<probe::ProbeVerdict> agent_capability(const CapabilityGates& gates, const std::function<void()>& refresh,
                                                  AgentEngine& engine, const probe::OnAttempt& on_attempt);

}  // namespace kelo_core::plugins::agent::host_commands
