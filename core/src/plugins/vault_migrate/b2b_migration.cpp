// The owner-to-group migration: the new vault.meta is built (every costly
// step) before the quiesce lock is taken; then the singletons are resealed,
// staged, journalled and published.
#include <algorithm>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "vault_meta_lock.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "kelo_core/singleton_reseal.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

namespace b2b_migration {
namespace {

namespace fs = std::filesystem;
namespace pi = protocol::person_invite;
namespace v02 = protocol::vault_meta_v0_2;
using E = B2bMigrationError;
using protocol::vault_meta::VaultMeta;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_migrate::b2b";
// The same epoch goes into the key wrap's associated data, the member packages, the roster and
// vault.meta; they have to agree.
constexpr std::uint64_t kFirstEpoch = 1;

// A failed draw ends the migration, so no key or nonce is used while it still holds its initial
// zeros.
template <std::size_t N>
B2bResult<void> draw(kelo_core::rng::RandomSource& rng, std::span<std::uint8_t, N> out) {
  if (!rng.try_fill_bytes(out)) return kelo::err(E::Randomness);
  return {};
}

// `secret` sealed into a 64-byte field (32 bytes and the committing tag).
B2bResult<std::array<std::uint8_t, 64>> seal_key_field(KeySpan32 wrapping_key, std::span<const std::uint8_t, 24> nonce,
                                                       KeySpan32 secret, std::span<const std::uint8_t> aad) {
  auto sealed = protocol::aead::aead_seal_ctx(wrapping_key, nonce, secret, aad);
  // The length is checked before the copy, which would otherwise overrun the fixed array or leave
  // part of it zero.
  if (!sealed || sealed->size() != 64) return kelo::err(E::Crypto);
  std::array<std::uint8_t, 64> out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

// The members of the roster in the old membership field, by fingerprint;
// empty without one.
B2bResult<std::map<std::string, RosterMemberEntry>> old_roster(const VaultMeta& core, const MigrationInputs& in) {
  if (!core.membership || !core.membership->roster) return std::map<std::string, RosterMemberEntry>{};
  auto json = v02::unseal_membership_roster(in.root_key, *core.membership->roster, core.account_number_hash.span());
  if (!json) return kelo::err(E::Crypto);
  // A parser is required only once there is a roster to read; a vault without one migrates with a
  // null parser.
  if (!in.roster_parser) return kelo::err(E::InvalidData);
  auto parsed = in.roster_parser->parse_roster(*json);
  if (!parsed) return kelo::err(E::InvalidData);
  return std::move(*parsed);
}

// Leaves the wrapped group key unset: the owner gets that key through the wrap in vault.meta,
// which opens with a subkey of the root key.
pi::GroupRosterMember owner_row(const MigrationInputs& in) {
  pi::GroupRosterMember row;
  row.fingerprint_hex = kelo::hex::encode_lower(in.owner.fingerprint());
  row.person_id_hex = kelo::hex::encode_lower(in.person_id);
  row.display_name = std::string(in.owner_display_name);
  row.role = pi::GroupRosterRole::Owner;
  row.state = pi::GroupMemberState::Live;
  row.member_kem_ek_hex = kelo::hex::encode_lower(in.owner.kem_ek());
  row.member_ed_pk_hex = kelo::hex::encode_lower(in.owner.ed_pk());
  row.member_mldsa_vk_hex = kelo::hex::encode_lower(in.owner.mldsa_vk());
  row.continuity = pi::GroupKeyContinuity::Current;
  return row;
}

// Without a previous fingerprint the key is Current. With one, a transition makes it Changed, and
// a missing transition makes it OwnerConfirmed.
pi::GroupKeyContinuity continuity_of(const RosterMemberEntry& e) {
  if (!e.previous_fingerprint_hex) return pi::GroupKeyContinuity::Current;
  return e.transition_hex ? pi::GroupKeyContinuity::Changed : pi::GroupKeyContinuity::OwnerConfirmed;
}

// A migrated member's row, its wrapped group key taken from a package made
// for it and verified at once (the package itself is not kept).
B2bResult<pi::GroupRosterMember> member_row(const std::string& fingerprint, const RosterMemberEntry& e,
                                            const MigrationInputs& in, const pi::PersonPublicHalf& owner_public,
                                            KeySpan32 group_key, const protocol::types::AccountNumberHash& hash,
                                            kelo_core::rng::RandomSource& rng) {
  // A member whose public keys do not parse fails the whole migration; nobody is dropped silently.
  auto recipient =
      pi::PersonPublicHalf::from_parts_hex(e.member_kem_ek_hex, e.member_ed_pk_hex, e.member_mldsa_vk_hex);
  if (!recipient) return kelo::err(E::InvalidData);
  auto package = pi::create_group_package_with_attestation(in.owner, *recipient, group_key, hash.span(), kFirstEpoch,
                                                           std::nullopt, rng);
  if (!package) return kelo::err(E::Crypto);
  // Checked against the owner's public half as a recipient would see it, and the row below takes
  // its wrapped key from this verified result.
  auto verified = pi::verify_group_package(owner_public, *package);
  if (!verified) return kelo::err(E::Crypto);

  pi::GroupRosterMember row;
  row.fingerprint_hex = fingerprint;
  row.display_name = e.display_name;
  row.role = pi::GroupRosterRole::Member;
  row.state = pi::GroupMemberState::Live;
  row.wrapped_group_key_hex = verified->wrapped_group_key_hex;
  row.member_kem_ek_hex = e.member_kem_ek_hex;
  row.member_ed_pk_hex = e.member_ed_pk_hex;
  row.member_mldsa_vk_hex = e.member_mldsa_vk_hex;
  row.previous_fingerprint_hex = e.previous_fingerprint_hex;
  row.continuity = continuity_of(e);
  row.transition_hex = e.transition_hex;
  return row;
}

// The roster of epoch 1: the owner first, then the live old members in key
// order (an old row for the owner gives way to the fresh one).
B2bResult<pi::GroupRosterPayload> new_roster(const std::map<std::string, RosterMemberEntry>& old,
                                             const MigrationInputs& in, KeySpan32 group_key,
                                             const protocol::types::AccountNumberHash& hash,
                                             kelo_core::rng::RandomSource& rng) {
  pi::GroupRosterPayload roster;
  roster.account_number_hash_hex = kelo::hex::encode_lower(hash.bytes);
  roster.group_key_epoch = kFirstEpoch;
  // The owner's row must go in first: the next line takes the owner's fingerprint from the front
  // of the list.
  roster.members.push_back(owner_row(in));
  roster.owner_fingerprint_hex = roster.members.front().fingerprint_hex;
  const auto owner_public = in.owner.public_half();
  for (const auto& [fingerprint, entry] : old) {
    // Fingerprints are compared as text, the map's key against the owner's in lower-case hex.
    if (entry.deleted || fingerprint == roster.owner_fingerprint_hex) continue;
    pi::GroupRosterMember row;
    KELO_TRY(row, member_row(fingerprint, entry, in, owner_public, group_key, hash, rng));
    roster.members.push_back(std::move(row));
  }
  return roster;
}

using Prepared = PreparedMigration;

// The keys must be this vault's: the root key opens the old items key and
// it is the one given, else the new file would wrap another vault's key.
B2bResult<void> check_keys_open(const VaultMeta& core, const MigrationInputs& in) {
  // Compares in constant time, as both sides are key material.
  auto items = v02::derive_items_key_v0_2(in.root_key, core);
  if (!items || sodium_memcmp(items->data(), in.items_key.data(), in.items_key.size()) != 0)
    return kelo::err(E::InvalidData);
  return {};
}

// Builds the new vault.meta in memory from the old bytes. A fresh group key is wrapped under a
// subkey of the root key, the unchanged items key is wrapped under a subkey of the group key, and
// the old members move into a roster signed by the owner and sealed for the group. No file is
// touched, so a failure here leaves the vault as it was.
B2bResult<Prepared> prepare(const kelo_format::Bytes& old_bytes, const MigrationInputs& in) {
  // Four bytes must be there before the two magic comparisons read them.
  if (old_bytes.size() < 4) return kelo::err(E::InvalidData);
  // Has its own error, apart from an unknown format, so the caller can answer a repeated request
  // with the recorded epoch instead of a failure.
  if (std::memcmp(old_bytes.data(), "NTV6", 4) == 0) return kelo::err(E::AlreadyMigrated);
  if (std::memcmp(old_bytes.data(), "NTV5", 4) != 0) return kelo::err(E::InvalidData);
  auto core = v02::parse_vault_meta_v0_2(old_bytes);
  if (!core) return kelo::err(E::InvalidData);
  if (auto ok = check_keys_open(*core, in); !ok) return kelo::err(ok.error());

  kelo_core::rng::OsRng rng;
  Prepared out;
  out.hash = core->account_number_hash;
  std::array<std::uint8_t, 24> group_nonce{};
  std::array<std::uint8_t, 24> items_nonce{};
  if (auto ok = draw<32>(rng, out.group_key.span()); !ok) return kelo::err(ok.error());
  if (auto ok = draw<24>(rng, group_nonce); !ok) return kelo::err(ok.error());
  if (auto ok = draw<24>(rng, items_nonce); !ok) return kelo::err(ok.error());

  v02::B2bVaultMeta next;
  // Starts from a copy, so fields not named below carry over. The membership and person binding
  // are taken out; the members return in the sealed group roster.
  next.meta = *core;
  next.meta.membership.reset();
  next.meta.person_binding.reset();
  next.group_key_nonce = group_nonce;
  next.group_key_epoch = kFirstEpoch;
  const auto owner_wrap =
      protocol::subkey::derive_owner_subkey_v0_2(in.root_key, protocol::subkey::OwnerPurpose::GroupKeyWrap);
  // The associated data is made from the account hash and the epoch, so the wrapped key opens only
  // with the same two values. The nonce used here is the one stored in group_key_nonce.
  KELO_TRY(next.wrapped_group_key,
           seal_key_field(owner_wrap.span(), group_nonce, out.group_key.span(),
                          protocol::aead::aad_vault_group_key_wrap_v0_2(out.hash, kFirstEpoch)));
  const protocol::subkey::GroupKey group(out.group_key.span());
  const auto items_wrap = protocol::subkey::derive_group_subkey_v0_2(group, protocol::subkey::GroupPurpose::ItemsKeyWrap);
  // The items key keeps its value and its id; only its nonce and the key that wraps it change.
  next.meta.items_key_nonce = items_nonce;
  KELO_TRY(next.meta.wrapped_items_key,
           seal_key_field(items_wrap.span(), items_nonce, in.items_key,
                          protocol::aead::aad_vault_items_key_wrap_v0_2(core->items_key_id)));

  std::map<std::string, RosterMemberEntry> old;
  KELO_TRY(old, old_roster(*core, in));
  pi::GroupRosterPayload roster;
  KELO_TRY(roster, new_roster(old, in, out.group_key.span(), out.hash, rng));
  // Signed first and sealed second, so a member who can open the roster with the group key can
  // also check that it is the owner's.
  auto signed_roster = pi::sign_group_roster(in.owner, roster, rng);
  if (!signed_roster) return kelo::err(E::Crypto);
  // Drawn separately from the two nonces above, so each sealed field has its own.
  std::array<std::uint8_t, 24> roster_nonce{};
  if (auto ok = draw<24>(rng, roster_nonce); !ok) return kelo::err(ok.error());
  auto sealed = pi::seal_group_roster(group, out.hash.span(), kFirstEpoch, roster_nonce, *signed_roster);
  if (!sealed) return kelo::err(E::InvalidData);
  next.sealed_group_roster = std::move(*sealed);

  auto bytes = v02::serialize_vault_meta_ntv6(next);
  if (!bytes) return kelo::err(E::InvalidData);
  out.meta = std::move(*bytes);
  return out;
}

// A singleton already sealed for the group but not yet written; `live` is the path it will
// replace, not where the bytes are now.
struct Resealed {
  fs::path live;
  kelo_format::Bytes bytes;
};

// Reseals all singletons in memory before the first is written, so one that does not open stops
// the migration with the disk unchanged.
B2bResult<std::vector<Resealed>> reseal_all(const kelo_format::VaultIo& io, const fs::path& root,
                                            const MigrationInputs& in, const Prepared& p) {
  std::vector<Resealed> out;
  for (const auto& s : RESEALABLE_SINGLETONS) {
    const fs::path live = root / s.name;
    // No kind's format holds more; a larger file is not one of ours and is
    // never read whole. (No writer runs under the quiesce lock.)
    const std::size_t max_len = max_singleton_blob_len(s.name);
    // A failed or empty stat is not an error by itself: the read below decides, and the length is
    // checked again on what it returned.
    auto size = io.stat(live);
    if (size && *size && (*size)->len > max_len) return kelo::err(E::InvalidData);
    auto blob = io.read(live);
    // A vault need not have every singleton; a missing one is skipped and gets no journal entry.
    if (!blob && blob.error() == kelo_format::IoFailureKind::NotFound) continue;
    if (!blob) return kelo::err(E::Io);
    if (blob->size() > max_len) return kelo::err(E::InvalidData);
    kelo_format::Bytes next;
    KELO_TRY(next, reseal_shared_singleton(s.name, *blob, SourceTier::Owner, in.root_key, p.group_key.span(), p.hash));
    out.push_back({live, std::move(next)});
  }
  return out;
}

// Writes every staged file; on a failure removes what was staged (the
// failed one too) and reports Io.
B2bResult<void> stage_all(const kelo_format::VaultIo& io, const std::vector<Resealed>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Staged files lie beside the live ones, which still hold the old bytes at this point.
    if (io.write(staged_path(files[i].live), files[i].bytes, kelo_format::WriteOptions::vault_file())) continue;
    for (std::size_t j = 0; j <= i; ++j) (void)io.remove_file(staged_path(files[j].live));
    return kelo::err(E::Io);
  }
  return {};
}

// The locked half: reseal, stage, journal, publish, write vault.meta.
B2bResult<std::size_t> publish_locked(const kelo_format::VaultIo& io, const fs::path& root,
                                      const kelo_format::Bytes& old_bytes, const MigrationInputs& in,
                                      const Prepared& p) {
  // vault.meta must still be the file the new one was built from: a writer
  // that got in since (the lock was not held while the keys were sealed)
  // would otherwise be overwritten.
  auto current = io.read(root / "vault.meta");
  // Expects both the quiesce lock and the vault.meta writer lock to be held, so that the
  // comparison below stays true until the new file is written.
  if (!current) return kelo::err(E::Io);
  if (*current != old_bytes) return kelo::err(E::InvalidData);

  std::vector<Resealed> files;
  KELO_TRY(files, reseal_all(io, root, in, p));
  if (auto ok = stage_all(io, files); !ok) return kelo::err(ok.error());

  Journal journal{p.meta, {}};
  // The digest is of the new bytes, so it fits the staged file before publication and the live
  // file after it. Only the file name is stored, as publish_and_verify looks names up in the fixed
  // list.
  for (const auto& f : files) journal.entries.push_back({f.live.filename().string(), sha256_of(f.bytes)});
  kelo_format::Bytes encoded;
  KELO_TRY(encoded, encode_journal(journal));
  const fs::path jpath = journal_path(root);
  // The turning point. A run that stops before this leaves the live files old, and the next unlock
  // removes the staged ones; a run that stops after it is completed from the journal.
  if (!io.write(jpath, std::move(encoded), kelo_format::WriteOptions::vault_file())) return kelo::err(E::Io);
  // On a failure the journal is kept on purpose: some singletons may be under the group key
  // already, and only the journal can bring the rest along.
  if (auto ok = publish_and_verify(io, root, journal); !ok) return kelo::err(ok.error());
  // Written last: as long as the old vault.meta is in place, a journal beside it means unfinished
  // work to the resume.
  if (!io.write(root / "vault.meta", p.meta, kelo_format::WriteOptions::vault_file())) return kelo::err(E::Io);
  // Only logged, since the migration itself is complete: the resume finds a vault.meta that is no
  // longer "NTV5" and removes the journal without publishing.
  if (!io.remove_file(jpath))
    kelo::log::warn(kLogTarget, "the migration journal could not be removed; the next unlock may refuse",
                    {{"stage", "b2b_migration"}, {"event", "journal_remove_failed"}});
  // Counts the singletons that were resealed; missing ones are not included.
  return files.size();
}

}  // namespace
}  // namespace b2b_migration

B2bResult<PreparedMigration> prepare_owner_migration(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                                     const MigrationInputs& inputs) {
  auto old_bytes = io.read(root / "vault.meta");
  if (!old_bytes) return kelo::err(B2bMigrationError::Io);
  return prepare_owner_migration(std::move(*old_bytes), inputs);
}

// Works on bytes the caller has already read and does no file access of its own, so it can run
// before any lock is taken.
B2bResult<PreparedMigration> prepare_owner_migration(kelo_format::Bytes old_meta, const MigrationInputs& inputs) {
  PreparedMigration prepared;
  KELO_TRY(prepared, b2b_migration::prepare(old_meta, inputs));
  // Moved only after prepare() has read it. The publication compares these exact bytes with the
  // file on disk to notice a write made in between.
  prepared.old_meta = std::move(old_meta);
  return prepared;
}

// The caller must already hold the quiesce lock; only the vault.meta writer lock is taken here.
// `inputs` refers to keys held elsewhere, and the root key is needed again for the resealing, so
// they must stay alive until this returns.
B2bResult<MigrationOutcome> publish_prepared_migration(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& root,
                                                       const MigrationInputs& inputs, PreparedMigration prepared) {
  std::size_t count = 0;
  {
    // Held from the comparison with the old file until the journal is removed, and released before
    // the outcome is put together.
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    KELO_TRY(count, b2b_migration::publish_locked(io, root, prepared.old_meta, inputs, prepared));
  }
  // Hands the group key over to the caller, with the digest of the vault.meta just written, so an
  // open vault can switch to both.
  return MigrationOutcome{std::move(prepared.group_key), sha256_of(prepared.meta), count};
}

B2bResult<MigrationOutcome> migrate_owner_vault_to_ntv6(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& root,
                                                        const MigrationInputs& inputs) {
  // Preparing comes before the quiesce lock, so singleton writers wait only for the file work and
  // not for the signing and wrapping.
  PreparedMigration prepared;
  KELO_TRY(prepared, prepare_owner_migration(io, root, inputs));
  // Lock order: the quiesce lock, then the vault.meta writer lock. Every
  // singleton writer has finished, and none starts, until the journal is
  // gone.
  const auto quiesce = singleton_quiesce::exclusive();
  return publish_prepared_migration(io, root, inputs, std::move(prepared));
}

}  // namespace kelo_core::plugins::vault_migrate::b2b
