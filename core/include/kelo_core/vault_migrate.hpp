// The front door of the core's "vault_migrate" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/singleton_reseal.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

// Turning an owner vault into a shared group vault, and the crash-safe
// publication it rests on.
//
// The per-vault singleton files sealed under the owner's key tier are
// resealed under the new group key and written beside their live files
// under a staged name ("<name>.b2btmp"); a journal then records the new
// vault.meta and the SHA-256 of every staged file; only once the journal is
// durable are the staged files published over the live ones (each checked
// against its digest) and vault.meta replaced. The unlock finishes a
// journalled migration before it reads vault.meta, and drops staged files
// that no journal names.
//
// Journal file ".b2b-migration-journal", big-endian, no padding:
//   0 "B2BJ" | 4 version 1 | 5 u32 L | 9 u16 N | 11 L meta bytes ("NTV6")
//   | N x (u8 n | n bytes UTF-8 name | 32-byte SHA-256)
//
// Only the eight names of RESEALABLE_SINGLETONS can ever be staged,
// journalled or published: a journal cannot name any other path.
//
// Thread safety: free functions. The building blocks take no lock; the
// migration holds the singleton quiesce lock exclusively (then the vault.meta
// writer lock) from its first singleton read to its journal removal. The
// unlock calls recover_pending_b2b_migration holding the authentication
// permit and the vault.meta writer lock. Everything here calls VaultIo
// inline and does cryptographic work: run it on the blocking pool.

namespace kelo_core::plugins::vault_migrate::b2b {

// The live file's path with ".b2btmp" appended to its file name.
std::filesystem::path staged_path(const std::filesystem::path& live);
// The root joined with ".b2b-migration-journal".
std::filesystem::path journal_path(const std::filesystem::path& root);

// ---- Journal -------------------------------------------------------------------

struct JournalEntry {
  std::string name;
  Digest32 sha256{};
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct Journal {
  kelo_format::Bytes meta;  // the new vault.meta ("NTV6")
  std::vector<JournalEntry> entries;
  friend bool operator==(const Journal&, const Journal&) = default;
};

inline constexpr std::size_t kJournalHeaderLen = 11;
inline constexpr std::uint8_t kJournalVersion = 1;
// The header, the largest NTV6 vault.meta and one entry (a 255-byte name)
// for each resealable kind: no journal a migration writes is longer.
inline constexpr std::size_t kMaxJournalLen =
    kJournalHeaderLen + protocol::vault_meta_v0_2::kOffRoster + protocol::vault_meta_v0_2::kMaxGroupRosterLen +
    RESEALABLE_SINGLETONS.size() * (1 + 255 + sizeof(Digest32));

// InvalidData when the meta is not an "NTV6" vault.meta (or 2^32 bytes or
// more), there are 65536 entries or more, a name is 256 bytes or longer
// or not UTF-8, or the whole would pass kMaxJournalLen: nothing the decoder
// would refuse is ever written.
B2bResult<kelo_format::Bytes> encode_journal(const Journal& journal);
// Linear in the input; InvalidData for more than kMaxJournalLen bytes, a
// short or foreign header, a version
// other than 1, meta bytes that do not fit or are not an NTV6 vault.meta,
// a truncated entry, a name that is not UTF-8, or trailing bytes.
B2bResult<Journal> decode_journal(std::span<const std::uint8_t> bytes);

// SHA-256 of exactly the bytes.
Digest32 sha256_of(std::span<const std::uint8_t> bytes);

// ---- Publication and resume ------------------------------------------------------

// For each entry in order: a name outside the list stops everything with
// InvalidData before any file is touched; a staged file is checked against
// its digest (a mismatch stops before the live write, InvalidData), written
// over the live file (0600, atomic) and removed; then the live file must
// carry the digest (InvalidData otherwise). Idempotent: an entry published
// by an interrupted run is only verified. Any I/O failure: Io.
B2bResult<void> publish_and_verify(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                   const Journal& journal);

// The unlock's step before it reads vault.meta. No journal: every staged
// file of the listed names is removed (results ignored; no other file is
// touched) and nothing is pending (none). A journal: when vault.meta exists
// and is not "NTV5" the migration had completed and only its journal was
// left behind (a removal that failed): the journal and any staged leftovers
// are removed without checking the entries, whose files (and vault.meta)
// may have been written since; none. Otherwise the entries are published and
// verified, the journal's meta is written over vault.meta and the journal
// removed; the published meta bytes are returned. On failure the journal
// and staged files stay for the next attempt.
B2bResult<std::optional<kelo_format::Bytes>> recover_pending_b2b_migration(const kelo_format::VaultIo& io,
                                                                           const std::filesystem::path& root);

// ---- The migration ---------------------------------------------------------------

struct MigrationInputs {
  KeySpan32 root_key;
  KeySpan32 items_key;
  const PersonKeyPair& owner;
  Id16 person_id{};
  std::string_view owner_display_name;
  // Null: a vault whose membership field carries a roster is refused
  // (InvalidData), since its members could not be carried over.
  const LocalRosterParser* roster_parser = nullptr;
};

struct MigrationOutcome {
  Key32 group_key;
  Digest32 meta_sha256{};  // of the new vault.meta
  std::size_t singletons_migrated = 0;
};

// Makes the owner vault ("NTV5") at `root` a group vault ("NTV6", epoch 1):
// a fresh group key sealed under the owner tier, the unchanged items key
// wrapped under the group tier, a roster (the owner first, then the old
// roster's live members with their group packages verified) signed by the
// owner and sealed under the group key, and every resealable singleton
// resealed and published through the journal. "NTV6": AlreadyMigrated;
// any other generation: InvalidData. Nothing is written before the quiesce
// lock is held; from then on a failure leaves one of the states the unlock
// resumes or cleans up.
B2bResult<MigrationOutcome> migrate_owner_vault_to_ntv6(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& root,
                                                        const MigrationInputs& inputs);

// The same in two halves, for a caller that holds locks of its own around
// the publication. prepare_owner_migration does every costly step and
// writes nothing; it also refuses (InvalidData) keys that do not open the
// old vault.meta's items key as `inputs.items_key`.
struct PreparedMigration {
  Key32 group_key;
  kelo_format::Bytes old_meta;  // the vault.meta the new one was built from
  kelo_format::Bytes meta;      // the new vault.meta
  protocol::types::AccountNumberHash hash;
};
B2bResult<PreparedMigration> prepare_owner_migration(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                                     const MigrationInputs& inputs);
// The same from vault.meta bytes the caller has already read.
B2bResult<PreparedMigration> prepare_owner_migration(kelo_format::Bytes old_meta, const MigrationInputs& inputs);
// The caller holds the singleton quiesce lock exclusively; this takes the
// vault.meta writer lock. On failure, a journal left on disk means some
// files may already be published under the new group key.
B2bResult<MigrationOutcome> publish_prepared_migration(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& root,
                                                       const MigrationInputs& inputs, PreparedMigration prepared);

}  // namespace kelo_core::plugins::vault_migrate::b2b

// The command "sync_start_b2b_migration" of the "sync" plugin: turns the
// active owner vault into a group vault, then brings the unlocked slot (its
// digest and group key, so its singleton tier is the group tier at once),
// the sync state's re-base flag and the person's vault carrier in line.
//
// The authentication permit is tried, never waited for, and held for the
// whole command; the active vault's id and keys are read under it. The
// publication runs with the slot map held for writing and then the quiesce
// lock, and the slot switches tiers before either is released. A failure
// that leaves a journal behind closes the vault (with the lock's teardown):
// the next unlock finishes the migration.
//
// Thread safety: run on a worker; the migration runs on the blocking pool.

namespace kelo_core::plugins::device_binding {
struct ClaimServices;
}  // namespace kelo_core::plugins::device_binding

namespace kelo_core::plugins::vault_migrate::b2b {

// The command's neighbours; null members are owners not present in this
// build (no roster parser: a vault whose membership field carries a roster
// is refused; no carrier writer: no refresh).
struct B2bMigrationServices {
  const LocalRosterParser* roster_parser = nullptr;
  CarrierRefresher* carrier = nullptr;
  // Binds this device to the owner in the new vault, so what she writes is
  // named as a member's writing is; none leaves that to the next unlock.
  const device_binding::ClaimServices* claims = nullptr;
};

struct B2bMigrationResult {
  std::uint64_t group_key_epoch = 0;
  std::size_t singletons_migrated = 0;
  friend bool operator==(const B2bMigrationResult&, const B2bMigrationResult&) = default;
};

// {"group_key_epoch":E,"singletons_migrated":N}
std::string to_json_text(const B2bMigrationResult& result);

// Failures, in this order: Busy (the authentication permit is taken),
// NotEnrolled (no Unlocked active slot, or no person identity or person id
// in the session), NotOwner (the slot holds no root key), Transport (no app
// data directory, vault.meta missing), BadRequest (any migration failure,
// keys that do not open this vault.meta, the slot gone or changed before
// publication, or an "NTV6" vault.meta that does not parse; when a journal
// was left the vault is closed), Internal (the blocking task failed). An
// already migrated vault succeeds with its epoch and 0 files.
kelo::Result<B2bMigrationResult, sync::SyncDeviceError> start_b2b_migration_from_host(
    const CommandEnv& env, const B2bMigrationServices& services, std::string_view owner_display_name);

}  // namespace kelo_core::plugins::vault_migrate::b2b

// The unlock's VaultMetaLifecycle as the vault lifecycle operations serve
// it: the resume of an interrupted owner-to-group migration and the discard
// of a staged vault.meta.incoming.
//
// Thread safety: stateless; called by the unlock with the authentication
// permit and the vault.meta writer lock held.

namespace kelo_core::plugins::vault_migrate {

class CoreVaultMetaLifecycle final : public vault_unlock::VaultMetaLifecycle {
 public:
  // An I/O failure of the resume is Io, every other failure Content.
  kelo::Result<void, vault_unlock::MigrationRecoveryFailure> recover_pending_b2b_migration(
      const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
  void discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
};

}  // namespace kelo_core::plugins::vault_migrate
