// The front door of the core's "sync_state" feature: the sync files that
// features beside sync read and write, and that the sync rooms build on: the
// endpoint configuration, a vault's sync-state.json and the small per-vault
// sync files, this device's durable id and the record of person-auth.json,
// and the vault's queue of pending note deletions. What the feature keeps to
// itself sits beside its sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/vault_head.hpp"

namespace kelo_core {
class HostCtx;
}

// The sync endpoint configuration: which sync server this installation talks
// to, kept device-wide in "sync-config.json" in the app config directory,
// the rules an endpoint URL must meet, how the invite code survives a change
// of endpoint, and SyncConfigError, the error of this file and of the
// per-vault sync state files.
//
// Nothing here contacts the server. The file is written only by
// set_endpoint; each write is an atomic replacement, so of two concurrent
// calls the last one wins and readers see the old file or the new one.
//
// Thread safety: every function may be called from any thread; the file
// operations call VaultIo inline and belong on the blocking pool.
namespace kelo_core::plugins::sync::config {

using kelo_format::sync_config::SyncEndpointConfig;

// Declaration order is part of the contract.
// The values are the list order, from 0.
#define KELO_SYNC_CONFIG_ERROR_KINDS(X)                                   \
  X(InvalidUrl)                                                           \
  X(InsecureScheme) /* plain http to a host other than a loopback name */ \
  X(Io) /* carries the IoFailureKind; no config directory: Other */       \
  X(Parse) /* a record that cannot be read or written */                  \
  X(Unreachable) /* the endpoint command's reachability check */          \
  X(TlsFailure) /* the endpoint command's TLS handshake */
enum class SyncConfigErrorKind : std::uint8_t { KELO_SYNC_CONFIG_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SyncConfigErrorKind kind) noexcept;

struct SyncConfigError {
  SyncConfigErrorKind kind = SyncConfigErrorKind::Parse;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only

  static SyncConfigError of(SyncConfigErrorKind kind) noexcept { return {kind, kelo_format::IoFailureKind::Other}; }
  static SyncConfigError from_io(kelo_format::IoFailureKind io) noexcept { return {SyncConfigErrorKind::Io, io}; }
  friend bool operator==(const SyncConfigError&, const SyncConfigError&) = default;
};
std::string_view to_string(const SyncConfigError& e) noexcept;
// {"kind": <variant>}, plus "detail": <IoFailureKind name> for Io.
void to_json(nlohmann::json& j, const SyncConfigError& e);

template <class T>
using ConfigResult = kelo::Result<T, SyncConfigError>;

// The endpoint as the UI sees it; every key always present.
struct SyncEndpointView {
  std::optional<std::string> endpoint_url;
  std::optional<std::string> cert_pin_hex;
  bool platform_trust_store = false;  // "pin_source"
  std::optional<std::string> invite_code;
  static SyncEndpointView from(const SyncEndpointConfig& config);
};
// {"endpoint_url","cert_pin_hex","pin_source","invite_code"}; pin_source is
// "platform_trust_store" or null.
void to_json(nlohmann::json& j, const SyncEndpointView& view);

struct SetEndpointOutcome {
  // Never set: the TLS client trusts its built-in roots, nothing is pinned.
  std::optional<std::string> fingerprint;
  bool platform_trust_store = false;  // "pin_source"
  friend bool operator==(const SetEndpointOutcome&, const SetEndpointOutcome&) = default;
};
void to_json(nlohmann::json& j, const SetEndpointOutcome& outcome);

inline constexpr std::string_view kConfigFileName = "sync-config.json";

std::filesystem::path config_file_in(const std::filesystem::path& dir);
// The app config directory's file; Io(Other) without one. Creates nothing.
ConfigResult<std::filesystem::path> config_path_for_read(const HostCtx& host);
// As config_path_for_read, after creating the directory.
ConfigResult<std::filesystem::path> config_path_from_host(const HostCtx& host, const kelo_format::VaultIo& io);

// No file: the all-absent record. The first candidate copy that reads wins;
// none: Parse.
ConfigResult<SyncEndpointConfig> read_config(const kelo_format::VaultIo& io, const std::filesystem::path& path);
// Atomic replacement, mode 0600.
ConfigResult<void> write_config(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                const SyncEndpointConfig& record);

// "https://" to any host, "http://" only to 127.0.0.1, localhost or [::1];
// byte-exact and case-sensitive. Ports and paths are the transport's to
// check.
ConfigResult<void> validate_endpoint_url(std::string_view url);
// The URL starts with "https://".
bool pin_source_for(std::string_view url) noexcept;
// A non-empty supplied code is stored, an empty one clears; without one the
// stored code is kept only for the very same URL, so an invite code never
// follows the configuration to another server.
std::optional<std::string> resolve_invite_code(const std::optional<std::string>& supplied,
                                               const std::optional<std::string>& stored_url,
                                               std::string_view new_url,
                                               const std::optional<std::string>& stored_code);

// Stores a new endpoint (validated first; a damaged stored file is left in
// place and reported) or, with no URL, clears the configuration. The
// fingerprint argument is accepted and dropped.
ConfigResult<SetEndpointOutcome> set_endpoint(const std::optional<std::string>& endpoint_url,
                                              const std::optional<std::string>& cert_fingerprint,
                                              const std::optional<std::string>& invite_code, const HostCtx& host,
                                              const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::config

// The file operations on a vault's "sync-state.json" (the record and its text
// are kelo_format::sync_state): reading through the candidate copies, the
// atomic 0600 write, the read-modify-write under the process-wide write lock,
// the fold of a finished sync cycle into the stored record, and the coarse
// hourly clock stamps.
//
// The file holds the owner member token of a shared vault, a bearer
// credential in the clear: it is written 0600, and backup, export and
// diagnostic code must leave "sync-state.json" out.
//
// A cycle's fold is not a rewrite of the whole file: it appends the fields it
// changed to "sync-state.journal" beside it, an entry per fold, so a cycle
// writes about what it changed and not the whole vault's bookkeeping. The
// journal names the SHA-256 of the "sync-state.json" it extends and is read
// only onto that file; a whole-record write (write_record, and the fold once
// the journal has grown to half the file) folds it back in and removes it.
// A file without a journal is read as it always was. The journal holds only
// the cycle's fields (no token) and is device-local like the file itself:
// backup, export and diagnostic code leave it out too.
//
// The last record this process stored for a vault on the file system is kept
// in memory with the length and time of both files, and a read whose files
// still match it is a copy of it instead of a decode of the file.
//
// Every change of any vault's file is made under sync_state_write_lock(), so
// a change always starts from the latest stored record; a record that does
// not parse fails the read, so a damaged file is never overwritten by an
// update. Plain reads take no lock: every write replaces the file atomically.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
namespace kelo_core::plugins::sync::state {

using config::SyncConfigError;
using config::SyncConfigErrorKind;
using kelo_format::sync_state::SyncState;

template <class T>
using StateResult = kelo::Result<T, SyncConfigError>;

inline constexpr std::string_view kSyncStateFileName = "sync-state.json";
inline constexpr std::string_view kSyncStateJournalFileName = "sync-state.journal";
inline constexpr std::string_view kHeadStateFileName = "vault.head-state";

// A stamp is renewed once this much has passed since it was set.
inline constexpr std::uint64_t kStampIntervalMs = 3'600'000;
// A stamp further ahead of this device's clock than this was set by a clock
// that was wrong; it is renewed instead of being kept until that time comes.
inline constexpr std::uint64_t kStampFutureToleranceMs = 86'400'000;

// The one lock of every read-modify-write of every vault's sync-state.json.
// Lock order: among the single-file locks, last of all; nothing else is
// taken while it is held but the in-memory record's own leaf lock.
std::mutex& sync_state_write_lock();

std::filesystem::path sync_state_path(const std::filesystem::path& vault_dir);

// The stored record; the default record when the vault has none. The first
// candidate copy that parses wins; Parse when none does.
StateResult<SyncState> read_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);
// The same record without its blobs (left empty), for a reader of its other
// fields: a vault's every blob is not copied to read them.
StateResult<SyncState> read_sync_state_fields(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

// Replaces the file (atomic, mode 0600) and removes the journal, which the
// record already holds. Call it only with the write lock held
// (update_sync_state, persist_cycle_state and stamp_clock do).
StateResult<void> write_record(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                               const SyncState& record);

// What a change function of update_sync_state hands back.
template <class R>
struct Change {
  R result;
  bool changed = false;
};

// Read, change, write under the write lock. `change(SyncState&)` returns a
// Change<R>; an unchanged record is not written. A read failure skips the
// change; a write failure drops its result.
template <class F>
auto update_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, F&& change)
    -> StateResult<decltype(change(std::declval<SyncState&>()).result)> {
  std::lock_guard lock(sync_state_write_lock());
  auto record = read_sync_state(io, vault_dir);
  if (!record) return kelo::err(record.error());
  auto outcome = change(*record);
  if (outcome.changed)
    if (auto w = write_record(io, vault_dir, *record); !w) return kelo::err(w.error());
  return std::move(outcome.result);
}

// Folds what the cycle changed since `baseline` into the stored record and
// stores it: an entry appended to the journal, or the whole file when there
// is no journal to extend (no file yet, a journal that does not match the
// file or ends in a torn entry, or one grown to half the file). Nothing is
// written when the fold would change nothing, and nothing read when
// `working` equals `baseline`. Only after the write
// is `baseline` advanced to a copy of `working`, so a failed fold is
// repeated whole by the next call.
StateResult<void> persist_cycle_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                      SyncState& baseline, const SyncState& working);

// Whether a stamp set at `stored` is to be renewed at `now`: never set, an
// hour or more old, or more than a day in the future.
bool stamp_due(std::optional<std::uint64_t> stored, std::uint64_t now) noexcept;

// Stamps one optional millisecond field (last_success_at_ms,
// last_upload_at_ms) with `now` when stamp_due; true when it wrote.
StateResult<bool> stamp_clock(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              std::optional<std::uint64_t> SyncState::*field, std::uint64_t now);

// This run's own record of each vault's last successful cycle, kept beside
// the stored stamp because that one moves at most once an hour: the time
// the status shows is the newer of the two, exact only when it is the
// recorded one.
struct LastSuccess {
  std::optional<std::uint64_t> at_ms;
  bool exact = false;
};
void record_cycle_success(const std::filesystem::path& vault_dir, std::uint64_t now) noexcept;
LastSuccess last_success(const std::filesystem::path& vault_dir, std::optional<std::uint64_t> stored);

// Sets rekey_rebase_pending; false (nothing written) when already set.
StateResult<bool> arm_rekey_rebase(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

// Forgets this device's sync bookkeeping of the vault: removes
// sync-state.json, its journal, vault.head-state, the four pending-deletion
// queues (notes, attachments, chats, memories), the conflicts/ tree and the
// vault.meta-dirty marker, in this order. A missing one counts as removed;
// the first other failure stops it. The queued deletions are lost; the
// content, vault.meta and quarantine/ stay.
StateResult<void> clear_device_local_sync(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::state

namespace kelo_core::plugins::sync::state {
// Drops the sync records this process keeps in memory (an owner member token among their fields, wiped);
// the next read decodes the file. For the lock: nothing of a vault's bookkeeping outlives it in memory.
void forget_remembered_records() noexcept;
}  // namespace kelo_core::plugins::sync::state

// The three small per-vault sync files beside sync-state.json:
// "vault.content-epoch" (the epoch of a shared vault's content),
// "vault.head-state" (the head baseline: the last vault head the sync cycle
// accepted, as a "KLH1" head-state record) and "vault.meta-dirty" (an empty
// marker: the local vault.meta still has to be pushed).
//
// No lock: each operation is one read, write, test or removal of one file,
// every write an atomic 0600 replacement, so a reader sees the old content or
// the new and of two writers the last one wins.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
namespace kelo_core::plugins::sync::state {

using config::SyncConfigError;
using config::SyncConfigErrorKind;

inline constexpr std::string_view kContentEpochFileName = "vault.content-epoch";
inline constexpr std::string_view kMetaDirtyFileName = "vault.meta-dirty";

// ---- content epoch -------------------------------------------------------------

// Absent when the file does not exist; Parse for a damaged record or one of
// another version.
kelo::Result<std::optional<std::uint64_t>, SyncConfigError> read_content_epoch(const kelo_format::VaultIo& io,
                                                                             const std::filesystem::path& vault_dir);
kelo::Result<void, SyncConfigError> write_content_epoch(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir, std::uint64_t epoch);

// ---- head baseline -------------------------------------------------------------

// How the sync cycle's head authority judges a stored baseline: which state
// bytes suit the vault (1 without a signed-head context, 2 or 3 with one) and
// whether the stored head opens under it.
class HeadBaselineAuthority {
 public:
  virtual ~HeadBaselineAuthority() = default;
  virtual bool has_signed_head_context() const = 0;
  virtual kelo::Result<protocol::vault_head::VaultHead, protocol::vault_head::VaultHeadError> open(
      std::span<const std::uint8_t> stored_head) const = 0;
};

struct HeadBaseline {
  std::uint8_t state = 0;
  std::vector<std::uint8_t> stored_head;
  protocol::vault_head::VaultHead head;
};

// Listing the copies failed (Io), or every copy was rejected: the reason of
// the first (ModeMismatch for a state byte that does not suit the authority).
using HeadBaselineError = std::variant<kelo_format::IoFailureKind, protocol::vault_head::VaultHeadError>;

kelo::Result<void, SyncConfigError> write_head_baseline(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> stored_head, std::uint8_t state);
// The first good candidate copy; nothing when the file does not exist.
kelo::Result<std::optional<HeadBaseline>, HeadBaselineError> read_head_baseline(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, const HeadBaselineAuthority& authority);

// ---- meta-dirty marker ---------------------------------------------------------

kelo::Result<void, SyncConfigError> mark_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                          const std::filesystem::path& vault_dir);
// A missing marker counts as cleared.
kelo::Result<void, SyncConfigError> clear_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& vault_dir);
// A failed test reads as clean: the push then waits for the next change.
bool is_vault_meta_dirty(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::state

// The person's server identity on this device, "person-auth.json" in the app
// config directory: which person and which device row of the person account
// this device is, the account's bearer token and the device credential. The
// person account's code writes it; the durable device id falls back to it.
//
// The file is written whole by the private atomic write (0600, temporary
// file renamed over the target), so a reader sees the old record or the new
// one. It holds the person token and the device credential's secret: both
// are read into wiping strings, and backup, export and diagnostic code must
// leave "person-auth.json" out.
//
// Thread safety: plain values; the functions call VaultIo inline and belong
// on the blocking pool.
namespace kelo_core::plugins::sync::person_auth {

inline constexpr std::string_view kPersonAuthFileName = "person-auth.json";

// Field order is the key order of the file.
struct PersonAuth {
  std::string person_id_hex;
  std::string device_id_hex;  // empty when never registered from this device
  bool registered = false;
  kelo::SecretString token_hex;  // empty while there is none
  std::string kem_ek_hex;
  std::string ed_pk_hex;
  std::string mldsa_vk_hex;
  std::optional<kelo::SecretString> device_secret_hex;
  std::optional<std::string> device_salt_hex;
  std::optional<std::uint32_t> device_iterations;
  // The origin of the server that issued the token: it is presented only
  // while the configured endpoint has this origin.
  std::optional<std::string> token_origin;
  friend bool operator==(const PersonAuth&, const PersonAuth&) = default;
};

// Io carries the read's kind; Parse: no candidate copy is a record.
struct PersonAuthReadError {
  bool parse = false;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const PersonAuthReadError&, const PersonAuthReadError&) = default;
};

// The app config directory's file, the directory created when missing;
// Other without a config directory, else the creation's failure.
kelo_format::IoResult<std::filesystem::path> person_auth_path(const HostCtx& host, const kelo_format::VaultIo& io);

// The same without touching the disk; none without a config directory.
std::optional<std::filesystem::path> person_auth_path_for_read(const HostCtx& host);

// None when the file is absent. The first candidate copy that parses wins.
kelo::Result<std::optional<PersonAuth>, PersonAuthReadError> read_person_auth(const kelo_format::VaultIo& io,
                                                                              const std::filesystem::path& path);

// The record of one file's bytes: the three ids and the token required,
// unknown keys ignored, a key twice or a value of the wrong type refused.
std::optional<PersonAuth> decode_person_auth(std::span<const std::uint8_t> bytes);

// The file's bytes: JSON indented by two spaces, keys in field order, the
// optional keys left out when absent, no line break at the end. None when
// they would not read back as this very record.
std::optional<kelo_format::Bytes> encode_person_auth(const PersonAuth& record);

// Replaces the whole file (keys it held that the record lacks are gone) by
// the private atomic write; on failure the old file stays. Other when the
// record cannot be encoded.
kelo_format::IoResult<void> write_person_auth(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                              const PersonAuth& record);

}  // namespace kelo_core::plugins::sync::person_auth

// The 32-hex-digit device id reader the sync files and the sync feature share.
namespace kelo_core::plugins::sync::devices {

using DeviceId16 = std::array<std::uint8_t, 16>;

// Exactly 32 hex digits of either case, no trimming.
std::optional<DeviceId16> hex16(std::string_view text) noexcept;

}  // namespace kelo_core::plugins::sync::devices

// The durable device id: the 16-byte id under which this installation is
// known for a vault, the actor of its note edits and its id on the account
// plane. Found in the vault's sync-state.json or, when that records none, in
// person-auth.json; written by enrolment, joining and person registration,
// never created here. A vault with none authors under a lasting writer id,
// drawn once and kept in the same sync-state.json.
//
// Thread safety: stateless; the functions call VaultIo inline and belong on
// the blocking pool.
namespace kelo_core::plugins::sync::device_actor {

using DeviceId16 = std::array<std::uint8_t, 16>;

// sync-state.json's id; person-auth.json's only when the sync state is
// absent or records none. A malformed id, or a sync state that cannot be
// read, gives none without asking person-auth.json.
std::optional<DeviceId16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const std::filesystem::path& vault_dir);
// The id recorded in person-auth.json, or none.
std::optional<DeviceId16> from_person_auth(const HostCtx& host, const kelo_format::VaultIo& io);
// The durable id, else the vault's writer id, drawn and stored on first use;
// none when there is neither and none can be kept (an unreadable sync state,
// a failed write or random source).
std::optional<DeviceId16> authoring_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::device_actor

// The text form the vault's deletion queues share: UTF-8 lines joined by
// "\n" with none after the last, sorted in ascending byte order, rewritten
// whole and atomically as a private file.
//
// Thread safety: stateless; callers serialise their rewrites with their
// queue's own lock.
namespace kelo_core::plugins::sync::queue_file {

// Every line, empty ones included. A missing file has none; a file that
// cannot be read, or is not UTF-8, fails (Other for the latter).
kelo_format::IoResult<std::vector<std::string>> read_lines(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& path);

// Sorts `lines` and writes them joined.
kelo_format::IoResult<void> write_sorted_lines(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                               std::vector<std::string> lines);

}  // namespace kelo_core::plugins::sync::queue_file

// The queue of note deletions waiting for the next push, kept in the vault
// file "pending-tombstones": one note id per line as 32 hex digits, lines
// joined by "\n" with none after the last, sorted in ascending byte order,
// no duplicates; an empty queue is an empty file. Ids are kept in lower
// case: the cycle looks notes up and clears them by their lower-case hex,
// so an id queued in another case would never be pushed nor cleared.
//
// A note deleted here (note_delete) or marked for deletion (the tombstone
// command) is queued; the cycle's walk deletes a marked note's file too and
// sends each as a tombstone without text. The queue is the only record of a
// deletion kept on this device: the baseline goes once the server took it.
//
// Every rewrite (an add from a deletion or the tombstone command, the
// cycle's clear of what the server accepted) is a read-modify-write of the whole file under
// note_queue_lock(), so an entry added while a clear runs is never lost.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
namespace kelo_core::plugins::sync::note_queue {

inline constexpr std::string_view kQueueFileName = "pending-tombstones";

std::filesystem::path pending_tombstones_path(const std::filesystem::path& vault_dir);

// The lock of every rewrite of the file. Lock order: after the note-write
// and catalog mutexes, among the single-file locks; never held together
// with the sync-state write lock or the attachment queue's lock.
std::mutex& note_queue_lock();

// The queued ids, in lower case. A missing file is an empty queue; a file
// that cannot be read, or is not UTF-8, fails (Other for the latter), so
// that no writer replaces entries it could not see. Lines are trimmed of
// white space and empty ones dropped; nothing else is checked.
kelo_format::IoResult<std::set<std::string>> read_pending_tombstones(const kelo_format::VaultIo& io,
                                                                     const std::filesystem::path& vault_dir);

// Sorted, joined by "\n", written atomically as a private file.
kelo_format::IoResult<void> write_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     const std::set<std::string>& ids);

// Queues `ids` (lower-cased); ids already queued change nothing, and a
// queue that gains nothing is not rewritten. Fails when the queue cannot be
// read or written.
kelo_format::IoResult<void> add_pending_tombstones(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_dir,
                                                   std::span<const std::string> ids);

// Drops `ids` (lower-cased) from the queue and rewrites it, even when none
// was queued (a missing file becomes the empty queue). An empty list leaves
// the disk alone. Fails when the queue cannot be read or written.
kelo_format::IoResult<void> clear_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     std::span<const std::string> ids);

}  // namespace kelo_core::plugins::sync::note_queue
