// The live-session commands other features call over the parts they hold:
// a frontmatter patch, the flush of one session into a notes directory and
// the flush of every session before a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/live.hpp"

namespace kelo_core::plugins::live::commands {

// patch_session at the host's time, then a flush; the session's new text.
// A failed flush leaves the patch applied, unflushed.
LiveResult<kelo::SecretString> live_session_patch_frontmatter_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    LiveSessionRegistry& registry, std::string_view note_id, std::string_view markdown,
    std::optional<std::string_view> expected_base_hash_hex, std::optional<std::string_view> base,
    PatchSource source = PatchSource::Editor);

// Writes the session's document when its heads moved since the last write
// (nothing otherwise), then re-indexes the note while its vault is still
// unlocked. `bump` counts a local change (off when sync flushes a merge).
// A directory of another vault than the session's is VaultNotUnlocked; a
// session gone before the write is NotOpen.
LiveResult<void> flush_live_session_to_dir(const kelo_format::VaultIo& io, LiveSessionRegistry& registry,
                                           VaultLifecycleHooks& hooks, VaultRuntimeState& state,
                                           const Key32& items_key, const Id16& binding_id,
                                           const std::filesystem::path& notes_dir, std::string_view note_id,
                                           bool bump);

}  // namespace kelo_core::plugins::live::commands

namespace kelo_core::plugins::live::commands {

// At lock, while the keys are still in the slot: flushes every session of
// the active vault that has unwritten edits. Failures are logged; answers
// how many flushes failed.
std::size_t flush_live_sessions_before_lock(const HostCtx& host, const kelo_format::VaultIo& io,
                                            VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                            LiveSessionRegistry& registry);

}  // namespace kelo_core::plugins::live::commands
