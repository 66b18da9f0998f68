// A real shared vault for the rotation and removal tests: the landed
// migration's owner vault with two members (one kept, one to remove), content
// of every kind, all singletons, names, bindings and a sync state naming the
// account; the open slot over it; the check that every file opens under the
// one key set its vault.meta names.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "b2b_rig.hpp"
#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace member_rotation_rig {

namespace fs = std::filesystem;
namespace pi = protocol::person_invite;
namespace v02 = protocol::vault_meta_v0_2;
namespace b2b = kelo_core::plugins::vault_migrate::b2b;
namespace st = kelo_core::plugins::sync::state;
using namespace kelo_core::plugins::sync::member_removal;
using kelo_format::Bytes;
using protocol::person_key::PersonKeyPair;
using unlock_fixtures::filled;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;

// Built on first use and then shared by reference. Tests that fork call owner(), kept() and
// removed() beforehand, so the children inherit finished pairs and do not derive them again.
inline const PersonKeyPair& owner() {
  static const auto pair = unlock_fixtures::person_pair(unlock_fixtures::kPassword);
  return pair;
}
inline const kelo_core::Id16 kOwnerId = filled<16>(0x31);

// Deterministic, so a seed names the same member in every run. Seed 0x41 fills its inputs with
// 0x41, 0x42 and 0x43, and seed 0x51 with 0x51 to 0x53, so the two members share no input byte.
inline PersonKeyPair member_pair(std::uint8_t seed) {
  return PersonKeyPair::generate_raw(filled<64>(seed), filled<32>(seed + 1), filled<32>(seed + 2));
}
inline const PersonKeyPair& kept() {
  static const auto p = member_pair(0x41);
  return p;
}
inline const PersonKeyPair& removed() {
  static const auto p = member_pair(0x51);
  return p;
}
inline std::string fp(const PersonKeyPair& p) { return kelo::hex::encode_lower(p.fingerprint()); }
// Both ids have the 32 hex digits of a person id, and the letters used are already lower case.
inline const std::string kKeptId = std::string(32, 'b');
inline const std::string kRemovedId = std::string(32, 'c');

inline constexpr std::string_view kNote = "0190f5a0-0000-7000-8000-000000000001";
inline constexpr std::string_view kSnap = "0190f5a0-0000-7000-8000-0000000000aa";
// The attachment's id is also its file name, written as lower-case hex. kType is handed to both
// the encoder and the decoder, so the two sides must keep using the same value.
inline const std::array<std::uint8_t, 32> kAttachment = filled<32>(0x77);
inline const Bytes kType = {'a', '/', 'b'};

inline std::array<std::uint8_t, 16> note_id() { return *parse_uuid(kNote); }

// The keys a vault.meta names under the fixture's root key.
struct MetaKeys {
  std::array<std::uint8_t, 32> group{};
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> items_key_id{};
  std::array<std::uint8_t, 16> hash{};
  std::uint64_t epoch = 0;
};
// Walks the key chain: the root key opens the group key, and the group key opens the items key. It
// returns a value, so it cannot use ASSERT; a failed step records an EXPECT failure and returns
// the zeroed MetaKeys with epoch 0. This works before and after a rotation as long as the vault
// keeps the fixture's root key.
inline MetaKeys keys_of(const Bytes& meta) {
  MetaKeys k;
  auto tail = v02::parse_vault_meta_ntv6(meta);
  EXPECT_TRUE(tail);
  if (!tail) return k;
  auto group = v02::unlock_group_key_ntv6(*tail, vault().root_key);
  EXPECT_TRUE(group);
  if (!group) return k;
  auto items = v02::unlock_items_key_ntv6(*tail, *group);
  EXPECT_TRUE(items);
  if (!items) return k;
  std::copy(group->span().begin(), group->span().end(), k.group.begin());
  std::copy(items->span().begin(), items->span().end(), k.items.begin());
  k.items_key_id = tail->meta.items_key_id;
  k.hash = tail->meta.account_number_hash.bytes;
  k.epoch = tail->group_key_epoch;
  return k;
}

// Reads through a string, which may hold zero bytes, so binary blobs keep their full length.
inline Bytes read_file(const fs::path& p) {
  const auto t = testkit::read_text(p);
  return Bytes(t.begin(), t.end());
}

// Makes the roster row that goes with a real package for this member. The package is created and
// then verified with the owner's public half, and the row takes its wrapped key from the verified
// form. An empty `person_id` leaves the row without one.
inline pi::GroupRosterMember member_row(const PersonKeyPair& p, const std::optional<std::string>& person_id,
                                        const MetaKeys& k) {
  kelo_core::rng::OsRng rng;
  auto package = pi::create_group_package_with_attestation(owner(), p.public_half(), k.group, k.hash, k.epoch,
                                                           std::nullopt, rng);
  auto verified = pi::verify_group_package(owner().public_half(), *package);
  pi::GroupRosterMember row;
  row.fingerprint_hex = fp(p);
  row.person_id_hex = person_id;
  row.display_name = "m";
  row.wrapped_group_key_hex = verified->wrapped_group_key_hex;
  row.member_kem_ek_hex = kelo::hex::encode_lower(p.kem_ek());
  row.member_ed_pk_hex = kelo::hex::encode_lower(p.ed_pk());
  row.member_mldsa_vk_hex = kelo::hex::encode_lower(p.mldsa_vk());
  return row;
}

// A shared vault at epoch 1: the migration's, then two members with person
// ids, content of every kind, all eight singletons, names, bindings and a
// sync state naming the account (the removed member with `removed_id`). Its
// group key comes back.
inline std::array<std::uint8_t, 32> make_shared_vault(const kelo_format::VaultIo& io, const fs::path& root,
                                                      const std::optional<std::string>& removed_id = kRemovedId) {
  // The order matters from here on: the migration creates the group key, keys_of reads it back
  // from vault.meta, and everything added later is sealed under those keys.
  b2b_rig::put_owner_vault(root, b2b_rig::all_singletons());
  const b2b::MigrationInputs in{vault().root_key, vault().items_key, owner(), kOwnerId, "Ada", nullptr};
  auto migrated = b2b::migrate_owner_vault_to_ntv6(io, root, in);
  EXPECT_TRUE(migrated);
  const Bytes meta = read_file(root / "vault.meta");
  const MetaKeys k = keys_of(meta);

  auto tail = *v02::parse_vault_meta_ntv6(meta);
  const protocol::subkey::GroupKey group(k.group);
  auto signed_roster = pi::open_group_roster(group, k.hash, 1, tail.sealed_group_roster);
  auto payload = *pi::verify_group_roster(owner().public_half(), {}, *signed_roster, k.hash);
  // Both rows go in before the roster is signed again, since the owner's signature has to cover
  // the final member list.
  payload.members.push_back(member_row(kept(), kKeptId, k));
  payload.members.push_back(member_row(removed(), removed_id, k));
  kelo_core::rng::OsRng rng;
  auto resigned = pi::sign_group_roster(owner(), payload, rng);
  EXPECT_TRUE(resigned);
  // Only the sealed roster is replaced, under the same group key and epoch 1. The wrapped keys in
  // the tail stay untouched, so `k` remains valid for the content written below.
  tail.sealed_group_roster = *pi::seal_group_roster(group, k.hash, 1, filled<24>(0x91), *resigned);
  const Bytes with_members = *v02::serialize_vault_meta_ntv6(tail);
  testkit::put_file(root / "vault.meta", std::string(with_members.begin(), with_members.end()));

  const auto put = [&](const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    testkit::put_file(p, std::string(b.begin(), b.end()));
  };
  const Bytes text = {'#', ' ', 'x'};
  const std::string note_name = std::string(kNote) + ".kln";
  // One encoded note is stored in all four directories under different file names. The id inside
  // is note_id() each time, which is why expect_one_key_set can decode every file with that one
  // id.
  const auto note = *protocol::blob::encode_new_note(k.items, k.items_key_id, note_id(), text);
  put(root / "notes" / note_name, note);
  put(root / "snapshots" / (std::string(kNote) + "__" + std::string(kSnap) + ".kln"), note);
  put(root / "conflicts" / (std::string(kNote) + "-2.kln"), note);
  put(root / "quarantine" / note_name, note);
  put(root / "attachments" / kelo::hex::encode_lower(kAttachment),
      *protocol::attachment_blob::encode_attachment_blob_versioned(protocol::aead::AadVersion::V0_2, k.items,
                                                                   k.items_key_id, kAttachment, kType, Bytes(500, 7)));
  const auto names_key =
      protocol::subkey::derive_group_subkey_v0_2(group, protocol::subkey::GroupPurpose::MemberNamesKey);
  // An empty name map, sealed at epoch 1 under a subkey of the group key. The file has to exist
  // here because expect_one_key_set decodes it.
  put(root / "vault.member-names", *protocol::member_names_blob::encode_member_names_blob(names_key.span(), k.hash, 1, {}));
  const auto bindings_key =
      protocol::subkey::derive_group_subkey_v0_2(group, protocol::subkey::GroupPurpose::DeviceBindingKey);
  // One device of the removed member, signed by the owner.
  protocol::device_binding_blob::DeviceBindingsMap bindings;
  // The map key is the hex form of the signed device id: sixteen bytes of 0xee give 32 letters
  // 'e'. The row starts at version 1 and is not a tombstone, so after the removal the rotation
  // test expects a tombstone at version 2.
  bindings[std::string(32, 'e')] = *protocol::device_binding_blob::sign_device_binding(
      owner(), filled<16>(0xee), removed().fingerprint(), 1, false, rng);
  put(root / "vault.device-bindings",
      *protocol::device_binding_blob::encode_device_binding_blob(bindings_key.span(), k.hash, 1, bindings));
  EXPECT_TRUE(st::write_content_epoch(io, root, 1));
  st::SyncState s;
  s.account_hash_hex = kelo::hex::encode_lower(k.hash);
  s.device_id_hex = std::string(32, 'd');
  // Only one of the sync ids that a rotation retires gets a record, at version 3. The rotation
  // test therefore expects exactly one orphan tombstone, with base version 3.
  s.blobs[group_rotation_reclaim_sync_ids(k.group)[1]].version = 3;
  EXPECT_TRUE(st::write_record(io, root, s));
  return k.group;
}

// The open vault's slot over the vault on disk.
inline void open_slot(kelo_core::VaultRuntimeState& state, const fs::path& root, const std::array<std::uint8_t, 32>& group) {
  kelo_core::UnlockedVault v;
  v.items_key = kelo_core::Key32(vault().items_key);
  v.root_key = kelo_core::Key32(vault().root_key);
  v.group_key = kelo_core::Key32(group);
  // The digest is taken from the file as it is now, so call this after the last write to
  // vault.meta. A rotation whose slot holds a different digest is refused with Busy.
  v.meta_sha256 = kelo_core::vault_meta_hash::vault_meta_sha256(read_file(root / "vault.meta"));
  // ASSERT in a void helper leaves only this function, so the calling test goes on even when the
  // slot could not be opened.
  ASSERT_TRUE(state.set_unlocked_locking_others(kVaultA, std::move(v), state.lock_ticket()));
  // The session gets its own copy of the key pair, because owner() is a shared constant that later
  // calls still need.
  ASSERT_TRUE(state.install_person_session_if_generation(
      {std::nullopt, kelo_core::copy_key_pair(owner()), kOwnerId, std::nullopt}, state.person_session_generation()));
}

// Every file of the vault opens under the key set its vault.meta names;
// nothing staged or journalled is left; the content epoch is the meta's.
inline void expect_one_key_set(const kelo_format::VaultIo& io, const fs::path& root, const std::string& where) {
  SCOPED_TRACE(where);
  // The keys come from the disk and not from the caller, so the same check fits a vault still at
  // epoch 1 and one that reached epoch 2 or 3.
  const MetaKeys k = keys_of(read_file(root / "vault.meta"));
  // All four directories must exist, as directory_iterator throws otherwise. A test that adds a
  // note with another id to one of them will fail here.
  for (const char* sub : {"notes", "snapshots", "conflicts", "quarantine"})
    for (const auto& e : fs::directory_iterator(root / sub))
      EXPECT_TRUE(protocol::blob::decode_note(read_file(e.path()), note_id(), k.items, k.items_key_id)) << e.path();
  // Checks the fixture's own attachment only; a test that adds others has to decode them itself.
  EXPECT_TRUE(protocol::attachment_blob::decode_attachment_blob(
      read_file(root / "attachments" / kelo::hex::encode_lower(kAttachment)), kAttachment, kType, k.items,
      k.items_key_id));
  const auto tier = b2b_rig::group_tier(k.group);
  for (const auto& name : b2b_rig::all_singletons())
    EXPECT_EQ(b2b_rig::open_as(name, tier, read_file(root / name)), b2b_rig::expected_open(name)) << name;
  const protocol::subkey::GroupKey group(k.group);
  const auto names_key =
      protocol::subkey::derive_group_subkey_v0_2(group, protocol::subkey::GroupPurpose::MemberNamesKey);
  // Passes the meta's epoch, not a fixed 1, so after one rotation the names and bindings are
  // expected at epoch 2.
  EXPECT_TRUE(protocol::member_names_blob::decode_member_names_blob(names_key.span(), k.hash, k.epoch,
                                                                    read_file(root / "vault.member-names")));
  const auto bindings_key =
      protocol::subkey::derive_group_subkey_v0_2(group, protocol::subkey::GroupPurpose::DeviceBindingKey);
  EXPECT_TRUE(protocol::device_binding_blob::decode_device_binding_blob(bindings_key.span(), k.hash, k.epoch,
                                                                        read_file(root / "vault.device-bindings")));
  // Searches subdirectories as well as the root, so a staged copy left among the notes or
  // attachments is also found.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto n = e.path().filename().string();
    EXPECT_FALSE(n.ends_with(".rekeytmp") || n == ".rekey-journal") << e.path();
  }
  // Compared as an optional, so a missing content epoch fails as well as a wrong one. After one
  // rotation both sides have to be 2.
  EXPECT_EQ(*st::read_content_epoch(io, root), std::optional<std::uint64_t>(k.epoch));
}

}  // namespace member_rotation_rig
