// The per-device sync bookkeeping of a vault, "sync-state.json" in the vault
// root: where this device stands in the server's change feed, what it last
// exchanged for each blob, the heads it verified, its enrolment, the
// publication and owner pins of a shared vault and the obligations a re-key
// left open. Here: the record, the exact text of the file and its reader,
// and the two in-memory steps of a sync cycle (the observation log and the
// fold of a cycle's changes into the stored record). The file operations
// live in kelo_core::plugins::sync::state.
//
// "owner_member_token_hex" is a bearer credential kept in the clear: the file
// is written with mode 0600, and backup, export and diagnostic code must leave
// sync-state.json out.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/identity/group_package.hpp"

namespace kelo_format::sync_state {

using protocol::person_invite::OwnerDeviceAttestation;

inline constexpr std::size_t kVvLogCap = 256;

struct BlobSyncState {
  std::uint64_t version = 0;
  std::string content_nonce_hex;
  std::vector<std::string> doc_heads_hex;  // left out of the file when empty
  friend bool operator==(const BlobSyncState&, const BlobSyncState&) = default;
};

struct VvEntryDto {
  std::string device_id_hex;
  std::uint64_t counter = 0;
  friend bool operator==(const VvEntryDto&, const VvEntryDto&) = default;
};

struct VvObservation {
  std::string head_id_hex;
  std::vector<VvEntryDto> version_vector;
  friend bool operator==(const VvObservation&, const VvObservation&) = default;
};

struct OrphanTombstone {
  std::string blob_id_hex;
  std::uint64_t base_version = 0;
  std::string content_nonce_hex;
  friend bool operator==(const OrphanTombstone&, const OrphanTombstone&) = default;
};

// Field order is the key order of the file. Text fields are stored as read:
// their users check what they take.
struct SyncState {
  std::uint64_t cursor = 0;
  std::vector<VvObservation> vv_log;
  std::map<std::string, BlobSyncState> blobs;
  std::optional<std::uint64_t> last_success_at_ms;
  std::optional<std::uint64_t> last_upload_at_ms;
  std::optional<std::string> device_id_hex;
  std::optional<std::string> account_hash_hex;
  std::optional<std::string> owner_identity_code;
  std::optional<std::string> own_identity_code;  // left out when absent
  std::optional<std::string> namespace_hex;
  std::optional<OwnerDeviceAttestation> owner_device;  // left out when absent
  std::optional<std::uint64_t> published_at_ms;
  std::optional<std::uint64_t> last_bindings_check_ms;  // left out when absent
  bool corpus_complete = false;
  std::optional<std::string> meta_baseline_hex;
  bool rekey_rebase_pending = false;
  std::vector<OrphanTombstone> pending_orphan_tombstones;  // left out when empty
  std::optional<std::string> owner_member_token_hex;       // left out when absent
  std::optional<std::string> owner_member_person_id_hex;   // left out when absent
  // The origin of the server that issued the vault's bearer tokens: a token
  // is presented only while the configured endpoint has this origin.
  std::optional<std::string> token_origin;  // left out when absent
  // The author id of this installation's edits while the vault records no
  // device id: drawn once, so one device stays one author in the history.
  std::optional<std::string> writer_id_hex;  // left out when absent

  // Appends the observation of a verified head (id as 64 lower-case hex,
  // device ids as 32) unless it repeats the last entry; keeps the newest 256.
  void record_observation(std::span<const std::uint8_t, 32> head_id,
                          std::span<const std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> version_vector);

  // Folds into this record (the one just read from disk) what a sync cycle
  // changed between `base` (its copy at the start) and `current`: the
  // cycle's fields only (cursor, vv_log, blobs, corpus_complete,
  // meta_baseline_hex, pending_orphan_tombstones, rekey_rebase_pending), so a
  // command's concurrent change to any other field, or to a blob key or
  // tombstone the cycle left alone, survives.
  void adopt_cycle_changes(const SyncState& base, const SyncState& current);

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The values are the list order, from 0.
#define KELO_SYNC_STATE_ENCODE_ERROR_KINDS(X)                                     \
  X(InvalidText) /* a text that is not UTF-8: the reader would refuse the file */
enum class SyncStateEncodeError : std::uint8_t { KELO_SYNC_STATE_ENCODE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncStateEncodeError e) noexcept;

// The values are the list order, from 0.
#define KELO_SYNC_STATE_DECODE_ERROR_KINDS(X)                              \
  X(Malformed) /* not one JSON value, too deep, trailing bytes */          \
  X(WrongType) /* a value of the wrong kind, null where none is allowed */ \
  X(DuplicateKey) /* a key twice in one record */                          \
  X(MissingKey) /* a required key of a sub-record */
enum class SyncStateDecodeError : std::uint8_t { KELO_SYNC_STATE_DECODE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncStateDecodeError e) noexcept;

// The file's text: two-space indentation, keys in field order with the
// documented omissions, no trailing line break.
kelo::Result<std::string, SyncStateEncodeError> encode_sync_state(const SyncState& state);

// The whole file, or an error; never a partial record. Keys in any order,
// unlisted keys skipped, null for the optional fields reads as absent.
kelo::Result<SyncState, SyncStateDecodeError> decode_sync_state(std::span<const std::uint8_t> bytes);


// What one fold of a sync cycle changed in the stored record, as a short
// entry the sync state's journal appends instead of rewriting the whole
// file: the cycle's own fields only (those adopt_cycle_changes touches),
// each present only when it changed.
struct CycleChanges {
  std::optional<std::uint64_t> cursor;
  // The observation log: its `vv_drop` oldest entries dropped and `vv_add`
  // appended (a log replaced whole drops every entry).
  std::uint64_t vv_drop = 0;
  std::vector<VvObservation> vv_add;
  // Per blob id: the new entry, or none when the entry was removed.
  std::map<std::string, std::optional<BlobSyncState>> blobs;
  std::optional<bool> corpus_complete;
  std::optional<std::optional<std::string>> meta_baseline_hex;
  std::optional<bool> rekey_rebase_pending;
  std::optional<std::vector<OrphanTombstone>> pending_orphan_tombstones;

  bool empty() const noexcept;
  friend bool operator==(const CycleChanges&, const CycleChanges&) = default;
};

// The changes that turn `from` into `to` in the cycle's fields; the other
// fields are the caller's to keep equal (a fold never touches them).
CycleChanges cycle_changes_between(const SyncState& from, const SyncState& to);

// What record.adopt_cycle_changes(base, current) would change in `record`,
// found without copying the record: applying it to `record` gives the
// same fields as that fold.
CycleChanges fold_changes(const SyncState& record, const SyncState& base, const SyncState& current);
// The same, given made = cycle_changes_between(base, current): only the
// fields and blobs the cycle changed are looked at.
CycleChanges fold_changes(const SyncState& record, const SyncState& base, const SyncState& current,
                          const CycleChanges& made);

// Makes `to` equal to `from`, given made = cycle_changes_between(to, from),
// without comparing or copying the blobs the cycle left alone.
void catch_up(SyncState& to, const SyncState& from, const CycleChanges& made);

// Applies them: apply_cycle_changes(from, cycle_changes_between(from, to))
// gives `to` in every cycle field.
void apply_cycle_changes(SyncState& record, const CycleChanges& changes);

// One entry's text: a JSON object in the file's layout, keys only for what
// changed ("cursor", "vv_drop" and "vv_add", "blobs" with null
// for a removed entry, "corpus_complete", "meta_baseline_hex",
// "rekey_rebase_pending", "pending_orphan_tombstones").
kelo::Result<std::string, SyncStateEncodeError> encode_cycle_changes(const CycleChanges& changes);
kelo::Result<CycleChanges, SyncStateDecodeError> decode_cycle_changes(std::span<const std::uint8_t> bytes);

}  // namespace kelo_format::sync_state
