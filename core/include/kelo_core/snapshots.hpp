// The front door of the core's "snapshots" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshot_policy.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

// The error of the snapshot commands (list, preview, prune, restore) as the
// web UI sees it: {"kind": <variant name>}, plus for Io the detail
// {"io_error_kind": <IoFailureKind name>}.
//
// Thread safety: plain values.

namespace kelo_core::plugins::snapshots::error {

// Declaration order is the order of the variants.
#define KELO_SNAPSHOT_ERROR_KINDS(X)                                                             \
  X(VaultNotUnlocked) X(InvalidNoteId) X(InvalidSnapshotId) X(SnapshotNotFound) X(CannotDecrypt) \
  X(NotesDirNotADirectory) X(Io) X(JoinFailure) X(LiveSessionOpen)
enum class SnapshotErrorKind : std::uint8_t { KELO_SNAPSHOT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SnapshotErrorKind k) noexcept;

struct SnapshotError {
  SnapshotErrorKind kind;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  SnapshotError(SnapshotErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static SnapshotError io_failure(kelo_format::IoFailureKind io_kind) noexcept {
    SnapshotError e(SnapshotErrorKind::Io);
    e.io = io_kind;
    return e;
  }
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) noexcept {
    return a.kind == b.kind && (a.kind != SnapshotErrorKind::Io || a.io == b.io);
  }
};

inline std::string_view to_string(const SnapshotError& e) noexcept { return to_string(e.kind); }

// An I/O failure by its error code: not found, permission denied, out of
// space (no space, or a write that took zero bytes), anything else.
SnapshotError io_error(const std::error_code& ec) noexcept;
// As io_error, but an entry that is not a directory in the way
// (already-exists, not-a-directory) is NotesDirNotADirectory.
SnapshotError dir_error(const std::error_code& ec) noexcept;

nlohmann::json to_json_value(const SnapshotError& e);
void to_json(nlohmann::json& j, const SnapshotError& e);

}  // namespace kelo_core::plugins::snapshots::error

// The version-history commands of a note: list, preview, prune and restore.
// A note's versions are the snapshot files of a single-text ("KL01") note,
// named by version-7 UUIDs, or the changes of a CRDT ("NC05") note's
// document, named by their hashes. List, preview and prune read and delete
// only snapshot files and never take the note-write lock; restore writes
// the chosen version as a new version through the ordinary write roads, so
// the state before it stays in the history.
//
// Each command holds the active vault's slot read guard while its blocking
// task runs, so the vault cannot be locked or switched under it.
//
// Thread safety: free functions; shared state is the VaultRuntimeState.

namespace kelo_core::plugins::snapshots::commands {

using error::SnapshotError;
using error::SnapshotErrorKind;
using notes::crdt_note::DeviceId;

// The author of a version: {"kind":"Person","name"}, {"kind":"Device",
// "name","code"} ("name" null when the device has none) or {"kind":"Unknown"}.
struct ResolvedIdentity {
  enum class Kind : std::uint8_t { Person, Device, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> name;
  std::string code;  // Device only
  friend bool operator==(const ResolvedIdentity&, const ResolvedIdentity&) = default;
};

// What author resolution reads, keyed by device id in lower-case hex: the
// names the user gave devices, and the verified display name of the member
// each device is attributed to.
struct IdentityIndex {
  std::map<std::string, std::string> device_names;
  std::map<std::string, std::string> member_names;
  // The id this device wrote under before it enrolled, to the id it enrolled with: both are one device.
  std::map<std::string, std::string> earlier_ids;
};

// The first six lower-case hex digits of the device id.
std::string device_code(const DeviceId& device);

// Unknown for no device or an all-zero one; an earlier id of this device is
// read as its enrolled one; the member's name when the device is attributed
// to one; else the device, its code and its label when the user gave it a
// non-empty one.
ResolvedIdentity resolve_revision_author(const IdentityIndex& index, const std::optional<DeviceId>& device);
// Keys in the order above, without spaces.
std::string resolved_identity_json_text(const ResolvedIdentity& who);

struct SnapshotMeta {
  std::string snapshot_uuid;
  std::uint64_t captured_at_ms = 0;
  std::uint64_t size_bytes = 0;
  ResolvedIdentity resolved_author;
  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

// The list response: a JSON array of {"snapshot_uuid", "captured_at_ms",
// "size_bytes", "resolved_author"} in that key order, without spaces.
std::string snapshot_list_json(const std::vector<SnapshotMeta>& rows);

// The active vault's "snapshots" directory, created when missing.
kelo::Result<std::filesystem::path, SnapshotError> resolve_snapshots_dir(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io,
                                                                         const std::optional<VaultId>& active);
// The parent's "notes"; none for a path without a parent.
std::optional<std::filesystem::path> notes_dir_beside(const std::filesystem::path& snapshots_dir);
// A UUID in any standard text form whose version is 7 or above.
bool valid_v7(std::string_view text);

// The live co-editing road of a restore: whether a session holds the note,
// and handing it a whole new markdown as one edit followed by a flush.
class LiveRestoreRoad : public notes::LiveSessionCheck {
 public:
  // False when the session rejected the text or the flush failed.
  virtual bool patch_and_flush(std::string_view note_id, std::string_view markdown) = 0;
};

// How a failed note write ends a restore: its own variant where the restore
// has one, a missing note as SnapshotNotFound, a version too large for the
// note as Io(Other), the rest as JoinFailure.
SnapshotError restore_error_from_update(const notes::error::NoteUpdateError& e);

}  // namespace kelo_core::plugins::snapshots::commands

// The snapshot commands as the desktop calls them. A restore goes through
// the live session of a note that has one (`env.states->live_sessions`,
// which the caller checks is there) and edits a CRDT note as this device.

namespace kelo_core::plugins::snapshots::commands {

// One version of one note, both as the caller sent them.
struct SnapshotVersion {
  std::string note_id;
  std::string snapshot_uuid;
};

// Without names for devices or members: every author is resolved by its
// device code alone.
kelo::Result<std::vector<SnapshotMeta>, SnapshotError> snapshot_list(const CommandEnv& env,
                                                                     std::string_view note_id);
kelo::Result<kelo::SecretString, SnapshotError> snapshot_preview(const CommandEnv& env,
                                                                 const SnapshotVersion& version);
kelo::Result<std::size_t, SnapshotError> snapshot_prune(const CommandEnv& env, std::string_view note_id);
kelo::Result<void, SnapshotError> snapshot_restore(const CommandEnv& env, const SnapshotVersion& version);

}  // namespace kelo_core::plugins::snapshots::commands
