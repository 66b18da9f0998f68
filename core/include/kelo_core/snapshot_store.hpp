// The snapshot store: earlier versions of notes kept as files in the vault's
// "snapshots" directory, one file per snapshot named
// "<note id>__<snapshot id>.kln", holding the note's sealed blob byte for
// byte (never decoded or re-sealed here). The snapshot id is a version-7
// UUID whose embedded milliseconds are the capture time. Capturing is best
// effort: it never fails the write that asked for it.
//
// Every file goes through the VaultIo. No lock of its own: two captures or
// prunes of one note may run at once, and a file one prune removed is
// skipped by the other. Listing does not follow links; removing a link
// removes the link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/io_error.hpp"
#include "kelo_core/snapshot_policy.hpp"

namespace kelo_format {
class VaultIo;
}

namespace kelo_core::snapshot_store {

struct SnapshotFile {
  std::filesystem::path path;
  std::string snapshot_uuid;        // as written in the file name
  std::uint64_t captured_at_ms = 0; // 0 when the id carries no time
  std::uint64_t size_bytes = 0;     // 0 when unknown
  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

struct SnapshotCapture {
  enum class Kind : std::uint8_t { Captured, Skipped, Failed };
  Kind kind = Kind::Failed;
  std::string snapshot_id;  // Captured only
  friend bool operator==(const SnapshotCapture&, const SnapshotCapture&) = default;
};

// Removes the temporaries of snapshot writes a crash left in `dir`: entries
// that are not directories (a link is removed itself) named
// "<snapshot file name>.tmp". Only for a directory no snapshot writer is
// using. Gives how many went.
std::size_t sweep_snapshot_temporaries(const kelo_format::VaultIo& io, const std::filesystem::path& dir);

// A UUID in any standard text form: 32 hex digits, hyphenated, braced or
// "urn:uuid:"; either case. Its 16 bytes, or none.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_any(std::string_view text);
// The Unix milliseconds a version-7 UUID carries; 0 for other versions.
std::uint64_t uuid_timestamp_ms(const std::array<std::uint8_t, 16>& uuid);

std::string snapshot_filename(std::string_view note_id, std::string_view snapshot_id);
// (note id, snapshot id) as they stand in the name, when it ends ".kln",
// splits at the first "__" and both halves are UUIDs of version 7 or above.
std::optional<std::pair<std::string, std::string>> parse_snapshot_filename(std::string_view name);

// Newest first; equal times by snapshot id text, descending. A missing
// directory is an empty list; the note half must equal `note_id` byte for
// byte.
kelo::Result<std::vector<SnapshotFile>, IoError> list_note_snapshots(const kelo_format::VaultIo& io,
                                                                     const std::filesystem::path& dir,
                                                                     std::string_view note_id);
// Deletes every snapshot of the note; the number handled (0 without a
// directory).
kelo::Result<std::size_t, IoError> remove_all_note_snapshots(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& dir,
                                                             std::string_view note_id);

// The restore point taken before an MCP write: code "restore_point_failed".
struct RestorePointFailed {
  static constexpr std::string_view code = "restore_point_failed";
  friend bool operator==(const RestorePointFailed&, const RestorePointFailed&) = default;
};
// A forced capture of the note file's current blob: its snapshot id, none
// when the note does not exist yet, or RestorePointFailed.
kelo::Result<std::optional<std::string>, RestorePointFailed> capture_restore_point(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, std::string_view note_id,
    std::uint64_t now_ms);

}  // namespace kelo_core::snapshot_store
