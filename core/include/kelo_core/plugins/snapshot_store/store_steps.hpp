// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/snapshot_store.hpp"

namespace kelo_core::snapshot_store {

// Atomic, owner-only, never replacing: an existing file of that name fails.
kelo::Result<std::filesystem::path, IoError> write_snapshot_blob(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view note_id,
                                                                 std::string_view snapshot_id,
                                                                 std::span<const std::uint8_t> blob);

// Deletes what the policy selects, in ascending index order; a file already
// gone is no error; any other failure stops at once. The number selected.
// The snapshot `keep` (by id, when listed) always stays.
kelo::Result<std::size_t, IoError> prune_note_snapshots(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& dir, std::string_view note_id,
                                                        std::uint64_t now_ms,
                                                        const snapshot_policy::SnapshotPolicy& policy,
                                                        std::optional<std::string_view> keep = std::nullopt);

// Keeps `blob` as a new snapshot of the note unless `force` is clear and the
// newest snapshot is younger than the spacing; then prunes, never the
// snapshot just written. Never fails: problems are logged and give Failed.
SnapshotCapture capture_snapshot_reporting_uuid(const kelo_format::VaultIo& io,
                                                const std::filesystem::path& vault_root, std::string_view note_id,
                                                std::span<const std::uint8_t> blob, std::uint64_t now_ms,
                                                bool force);

// True when the capture Failed.
bool capture_snapshot_best_effort(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                                  std::string_view note_id,
                                  std::span<const std::uint8_t> blob, std::uint64_t now_ms, bool force);

}  // namespace kelo_core::snapshot_store
