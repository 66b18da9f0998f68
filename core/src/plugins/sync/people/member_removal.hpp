// Moving a vault's content to a new items key without a moment a crash
// could break, and the smaller steps of the owner's group-key rotation.
//
// A change is staged as produced: each re-keyed copy is written at once
// beside its target (its name plus ".rekeytmp") and only its path is kept,
// so memory holds one blob at a time whatever the vault's size. The change
// commits when ".rekey-journal" (the vault.meta the change ends with) is
// written; publishing renames every staged copy over its target. The
// unlock's recovery finishes a committed change and discards an uncommitted
// one (vault_unlock/journal_recovery), so these writers follow its rules:
// nothing staged before the journal counts until the journal exists, and a
// staged copy goes only by its rename.
//
// The walk over the content is planned first (listing and name rules, no
// blob read), so a name that is refused ends the change before anything is
// written. A blob already under the new key is left out, which makes a
// repeated walk after an interrupted change succeed.
//
// Lock order: these functions take only the sync-state write lock (the
// rebase, last of all); their callers hold the note-write mutex from the
// plan to the journal's removal.
//
// Log events (WARN, target kelo_core::plugins::sync::member_removal):
// "rotation_member_unaddressable" (a remaining member without a person id
// gets no package and must be invited again) and the rebase's warnings.
//
// Thread safety: free functions calling VaultIo inline; for the blocking
// pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/roster_rotation.hpp"

namespace kelo_core {
class HostCtx;
struct CommandEnv;
}  // namespace kelo_core

namespace kelo_core::plugins::device_binding {
class DeviceKeyStore;
}

namespace kelo_core::plugins::sync::transport {
class SyncTransport;
}

namespace kelo_core::plugins::sync::member_removal {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::sync::member_removal";
inline constexpr std::string_view kRekeyJournalName = ".rekey-journal";
inline constexpr std::string_view kRekeyTmpSuffix = ".rekeytmp";
// No content blob of ours comes near it; a larger file is refused unread.
inline constexpr std::uint64_t kMaxContentBlobBytes = 1ull << 30;

#define KELO_MEMBER_REMOVAL_ERROR_KINDS(X) X(NotUnlocked) X(Reseal) X(Invalid) X(Io) X(Busy)
enum class MemberRemovalError : std::uint8_t { KELO_MEMBER_REMOVAL_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MemberRemovalError e) noexcept;

template <class T>
using RemovalResult = kelo::Result<T, MemberRemovalError>;

using rotation_outbox::GroupPackageDelivery;

// The target's name with ".rekeytmp" appended, in the target's directory.
std::filesystem::path rekey_tmp(const std::filesystem::path& target);
// The hyphenated, bare, braced and URN forms, either case.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
RemovalResult<Key32> random_key();
// A missing directory lists as empty.
RemovalResult<std::vector<kelo_format::DirEntry>> read_dir_or_absent(const kelo_format::VaultIo& io,
                                                                     const std::filesystem::path& dir);

// The blob with its key re-wrapped under `new_key`; none when it is under
// `new_key` already; Reseal when it opens under neither.
RemovalResult<std::optional<kelo_format::Bytes>> rekey_note_maybe(std::span<const std::uint8_t> blob,
                                                                  std::span<const std::uint8_t, 16> note_id,
                                                                  std::span<const std::uint8_t, 16> items_key_id,
                                                                  KeySpan32 old_key, KeySpan32 new_key);
RemovalResult<std::optional<kelo_format::Bytes>> rekey_attachment_maybe(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t, 16> items_key_id, KeySpan32 old_key, KeySpan32 new_key);

// One content file of the walk: its path and the id its blob is bound to.
struct ContentEntry {
  enum class Kind : std::uint8_t { Note, Attachment };
  std::filesystem::path target;
  Kind kind = Kind::Note;
  std::array<std::uint8_t, 32> id{};  // a note id fills the first 16 bytes
};

// Lists notes, attachments, snapshots, conflicts and quarantine under
// their name rules; Invalid for a name a directory refuses, Io for a
// listing that fails. Reads no blob.
RemovalResult<std::vector<ContentEntry>> plan_content_rekey(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& root);

// The targets staged so far, in staging order.
struct StagedWrites {
  std::vector<std::filesystem::path> targets;
};

// Stages `bytes` as the copy of `target`. On a failure every copy staged
// so far and the failed one are removed: Io.
RemovalResult<void> stage_one(const kelo_format::VaultIo& io, StagedWrites& staged, const std::filesystem::path& target,
                              kelo_format::Bytes bytes);
// Removes every staged copy (results ignored) and forgets them.
void discard_staged(const kelo_format::VaultIo& io, StagedWrites& staged);

struct RekeyKeys {
  std::span<const std::uint8_t, 16> items_key_id;
  KeySpan32 old_key;
  KeySpan32 new_key;
  // A file that opens under neither key stays as it is instead of failing
  // the walk: a member's copy pulled under a key it never held.
  bool leave_unopened = false;
  // Keys this session retired before `old_key`: a copy another device
  // sealed under one of them is moved to `new_key` as well.
  std::span<const Key32> retired = {};
};

// Reads, re-keys and stages every planned file, one at a time. Any failure
// removes what this change staged (the earlier entries of `staged` too).
RemovalResult<void> stage_content_rekey(const kelo_format::VaultIo& io, const std::vector<ContentEntry>& plan,
                                        const RekeyKeys& keys, StagedWrites& staged);

// The commit point: a failed write is Io.
RemovalResult<void> write_journal(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes);
// Renames every staged copy over its target, visiting all of them; Io
// when any rename failed (its staged copy stays for the recovery).
RemovalResult<void> publish_all(const kelo_format::VaultIo& io, const StagedWrites& staged);

// The deliveries of the rotated roster's packages: the first roster member
// with the payload's recipient fingerprint receives it when it has a
// person id; Invalid for a payload that does not parse.
RemovalResult<std::vector<GroupPackageDelivery>> address_packages(
    std::vector<protocol::person_invite::SignedGroupPackage> packages,
    const protocol::person_invite::GroupRosterPayload& roster);

// The sync ids of the shared singletons under a group key, in the reclaim
// order: catalog, prefs, themes, dictionary, member names, device bindings.
std::vector<std::string> group_rotation_reclaim_sync_ids(KeySpan32 group_key);

// The active vault's root; Io without a data directory.
RemovalResult<std::filesystem::path> active_vault_root(const HostCtx& host, const VaultRuntimeState& state);

// After a rotation: the retired ids known in the sync state's blobs become
// pending orphan tombstones (one update, only with a device id). Never
// fails; problems are logged.
void rebase_sync_plane_for_group_rotation(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                          KeySpan32 old_group_key);

// The group keys before and after a member's key change, and the epoch
// the old one sealed at.
struct MemberGroupRekey {
  KeySpan32 old_group_key;
  KeySpan32 new_group_key;
  std::uint64_t old_epoch = 0;
  std::span<const std::uint8_t, 16> account_hash;
};

struct MemberRekeyRequest {
  std::span<const std::uint8_t, 16> items_key_id;
  KeySpan32 old_items_key;
  KeySpan32 new_items_key;
  std::uint64_t new_epoch = 0;
  // vault.meta as the member's unlock read it; the journal holds it, so a
  // recovery writes the same bytes back.
  std::span<const std::uint8_t> meta;
  // With the group keys, the shared singletons this device holds (its
  // name, its preferences, its binding row...) move with the content: else
  // none of them opens under the keys the session holds next. None moves
  // the content alone.
  std::optional<MemberGroupRekey> group = std::nullopt;
};

// A member's device moving its content and its shared singletons to the
// keys of a newer group package: plan, stage, journal, publish, content
// epoch, journal removal, under the singleton quiesce lock (exclusive) and
// then the note-write mutex. A singleton already under the new key, or
// under neither, stays as it is. With nothing to re-key only the content
// epoch is written. A failed content-epoch write is Io.
RemovalResult<void> member_rekey_inner(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                       const MemberRekeyRequest& req);

}  // namespace kelo_core::plugins::sync::member_removal
