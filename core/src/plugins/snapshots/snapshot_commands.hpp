// The snapshot commands over their parts, one by one: the bodies the front
// door (kelo_core/snapshots.hpp) hands the environment to.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/snapshots.hpp"
#include "kelo_core/plugins/snapshots/snapshot_commands.hpp"

namespace kelo_core::plugins::snapshots::commands {

// Newest first: a CRDT note's changes (file snapshots of it are not
// listed), else the note's snapshot files.
kelo::Result<std::vector<SnapshotMeta>, SnapshotError> snapshot_list_in(kelo::runtime::Runtime& rt,
                                                                        const VaultRuntimeState& state,
                                                                        const kelo_format::VaultIo& io,
                                                                        const std::filesystem::path& snapshots_dir,
                                                                        std::string_view note_id,
                                                                        const IdentityIndex& index);

// Takes a HostCtx where snapshot_list_in takes the snapshots directory itself, so a caller that
// already knows the directory can use the other form. The index is borrowed, not built here: the
// front door makes one per listing and passes it in, and it has to stay alive for the whole call.
kelo::Result<std::vector<SnapshotMeta>, SnapshotError> snapshot_list_from_host(kelo::runtime::Runtime& rt,
                                                                               const VaultRuntimeState& state,
                                                                               const HostCtx& host,
                                                                               const kelo_format::VaultIo& io,
                                                                               std::string_view note_id,
                                                                               const IdentityIndex& index);

// The full markdown of one version.
kelo::Result<kelo::SecretString, SnapshotError> snapshot_preview_in(kelo::runtime::Runtime& rt,
                                                                    const VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& snapshots_dir,
                                                                    std::string_view note_id,
                                                                    std::string_view snapshot_id);

// The text comes back as a SecretString; a caller that copies it into an ordinary string loses
// what that type does for it. The last two parameters are both string views, so the compiler
// accepts them swapped: the note id comes first, then the snapshot id, which the front door fills
// from snapshot_uuid.
kelo::Result<kelo::SecretString, SnapshotError> snapshot_preview_from_host(kelo::runtime::Runtime& rt,
                                                                           const VaultRuntimeState& state,
                                                                           const HostCtx& host,
                                                                           const kelo_format::VaultIo& io,
                                                                           std::string_view note_id,
                                                                           std::string_view snapshot_id);

// Applies the retention policy now; the number of files selected.
kelo::Result<std::size_t, SnapshotError> snapshot_prune_in(kelo::runtime::Runtime& rt,
                                                           const VaultRuntimeState& state,
                                                           const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& snapshots_dir,
                                                           std::string_view note_id, std::uint64_t now_ms);

// There is no time parameter here, while snapshot_prune_in takes now_ms. Code that needs a fixed
// clock, such as a check of the retention limits, has to call that form. The count has the same
// meaning in both, files selected, so it should not be read as proof that each one was deleted.
kelo::Result<std::size_t, SnapshotError> snapshot_prune_from_host(kelo::runtime::Runtime& rt,
                                                                  const VaultRuntimeState& state, const HostCtx& host,
                                                                  const kelo_format::VaultIo& io,
                                                                  std::string_view note_id);

// The one command in this header that takes the runtime state as non-const, and the one without a
// form that takes a directory. The live pointer is borrowed: the front door keeps the owner in a
// local until the call returns. device_id may be empty, which happens when the notes directory
// cannot be resolved. version_id is the snapshot_uuid of the chosen version, and success carries
// no value.
kelo::Result<void, SnapshotError> snapshot_restore_from_host(kelo::runtime::Runtime& rt,
                                                             VaultRuntimeState& state,
                                                             VaultLifecycleHooks& hooks, LiveRestoreRoad* live,
                                                             const HostCtx& host, const kelo_format::VaultIo& io,
                                                             std::string_view note_id, std::string_view version_id,
                                                             const std::optional<DeviceId>& device_id);

}  // namespace kelo_core::plugins::snapshots::commands
