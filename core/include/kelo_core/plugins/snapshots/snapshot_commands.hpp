// The snapshot command other features run on their own notes: the agent
// restores a version it shows to the user through it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/snapshots.hpp"

namespace kelo_core::plugins::snapshots::commands {

// Makes one version the note's current content. A file snapshot is
// restored only after the current blob was kept as a forced snapshot
// (capture_snapshot_reporting) and that copy is found on disk; without it
// nothing is changed (Io "Other"). `live` may be null; `device_id` is the
// actor of a CRDT edit. With `expected_current`, a note not open in a live
// session is rewritten only while its text still has that SHA-256, checked
// under the note-write lock (JoinFailure otherwise, nothing written); the
// live road checks its own session.
kelo::Result<void, SnapshotError> snapshot_restore_in(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, VaultLifecycleHooks& hooks, LiveRestoreRoad* live,
    const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
    std::string_view note_id, std::string_view version_id, const std::optional<DeviceId>& device_id,
    const std::optional<notes::commands::BaseHash>& expected_current = std::nullopt);

}  // namespace kelo_core::plugins::snapshots::commands
