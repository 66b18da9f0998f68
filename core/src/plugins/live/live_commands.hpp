// The live-session commands over their parts, one by one: the bodies the
// front door (kelo_core/live.hpp) hands the environment to. Those other
// features call are public beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelo_core/live.hpp"
#include "kelo_core/plugins/live/live_commands.hpp"

namespace kelo_core::plugins::live::commands {

// Sets the device label (also without a session) and replaces the note's
// pending presence; a note without a session is ignored.
void live_session_set_presence(LiveSessionRegistry& registry, AwarenessSignal* signal, std::string_view note_id,
                               std::optional<std::uint32_t> cursor, std::optional<AwarenessSelection> selection,
                               std::optional<std::string> label);

// Opening a note that has a session is a successful no-op.
LiveResult<void> live_session_open_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                             const VaultRuntimeState& state, LiveSessionRegistry& registry,
                                             std::string_view note_id);

// Flushes, then ends the session; a failed flush keeps it open.
LiveResult<void> live_session_close_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                              VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                              LiveSessionRegistry& registry, std::string_view note_id);

LiveResult<void> flush_session(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                               VaultLifecycleHooks& hooks, LiveSessionRegistry& registry, std::string_view note_id);

}  // namespace kelo_core::plugins::live::commands
