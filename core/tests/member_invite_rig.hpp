// Shared vaults of every group generation for the invite and roster-listing
// tests: a real "NTV6" from the owner-to-group migration, "NTV7" and "NTV8"
// from the protocol writers at test cost with a roster signed by the owner,
// and the session state to open them as owner or member.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "member_names_rig.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "vault_meta_hash.hpp"

namespace member_invite_rig {

using namespace member_names_rig;
using Bytes = std::vector<std::uint8_t>;
using kelo_core::testing::FakeDeviceKeyStore;

enum class Gen { Ntv6Migrated, Ntv7, Ntv8 };

inline std::string gen_name(Gen g) {
  return g == Gen::Ntv6Migrated ? "NTV6 (migrated)" : g == Gen::Ntv7 ? "NTV7" : "NTV8";
}

// A vault.meta of the generation with its group key.
struct GroupMeta {
  Bytes meta;
  std::array<std::uint8_t, 32> group_key{};
};

// The fixture's tail with a roster of `members` signed by `signer`.
inline Bytes sealed_roster_of(const protocol::vault_meta_v0_2::B2bVaultMeta& tail,
                              std::vector<pi::GroupRosterMember> members, const PersonKeyPair& signer = owner()) {
  pi::GroupRosterPayload roster;
  roster.account_number_hash_hex = hex(tail.meta.account_number_hash.bytes);
  roster.group_key_epoch = tail.group_key_epoch;
  roster.owner_fingerprint_hex = hex(owner().fingerprint());
  roster.members = std::move(members);
  kelo_core::rng::OsRng rng;
  auto signed_roster = pi::sign_group_roster(signer, roster, rng);
  EXPECT_TRUE(signed_roster);
  return *pi::seal_group_roster(protocol::subkey::GroupKey(fixture_vault().group_key),
                                tail.meta.account_number_hash.bytes, tail.group_key_epoch, seeded<24>(9),
                                *signed_roster);
}

inline GroupMeta group_meta(Gen g, std::vector<pi::GroupRosterMember> members = {roster_row(owner(), kOwnerId, true)},
                            const PersonKeyPair& signer = owner()) {
  const auto& v = fixture_vault();
  if (g == Gen::Ntv6Migrated) {
    const kelo_core::plugins::vault_migrate::b2b::MigrationInputs inputs{v.root_key, v.items_key, owner(), kOwnerId,
                                                                         "Owner", nullptr};
    auto prepared = kelo_core::plugins::vault_migrate::b2b::prepare_owner_migration(v.ntv5, inputs);
    EXPECT_TRUE(prepared);
    GroupMeta out{prepared->meta, {}};
    std::copy(prepared->group_key.span().begin(), prepared->group_key.span().end(), out.group_key.begin());
    return out;
  }
  if (g == Gen::Ntv7) {
    auto m = *protocol::vault_meta_ntv7::parse_vault_meta_ntv7(v.ntv7);
    m.sealed_group_roster = sealed_roster_of(m.as_ntv6_tail(), std::move(members), signer);
    return {*protocol::vault_meta_ntv7::serialize_vault_meta_ntv7(m), v.group_key};
  }
  auto m = *protocol::vault_meta_ntv8::parse_vault_meta_ntv8(v.ntv8);
  auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(v.ntv8);
  m.sealed_group_roster = sealed_roster_of(tail, std::move(members), signer);
  return {*protocol::vault_meta_ntv8::serialize_vault_meta_ntv8(m), v.group_key};
}

// The same file, opened with a group key it was not sealed with.
inline GroupMeta with_other_key(GroupMeta meta) {
  meta.group_key[0] ^= 1;
  return meta;
}

// The signed roster stored in `meta`, opened with `group_key`.
inline pi::SignedGroupRoster stored_roster(const Bytes& meta, std::span<const std::uint8_t, 32> group_key) {
  const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta);
  auto opened = pi::open_group_roster(protocol::subkey::GroupKey(group_key), tail.meta.account_number_hash.bytes,
                                      tail.group_key_epoch, tail.sealed_group_roster);
  EXPECT_TRUE(opened);
  return *opened;
}

class GroupVault : public SharedVault {
 protected:
  // Writes `meta` and opens vault 1: as owner (root key) or member (none);
  // with or without the group key; the slot's digest that of `meta`.
  void open(const GroupMeta& meta, bool as_owner = true, const PersonKeyPair* as = &owner(), Id person_id = kOwnerId,
            bool with_group_key = true) {
    put_meta(meta.meta);
    group_key = meta.group_key;
    state.take(device_records::vault_id(1));
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture_vault().items_key);
    if (as_owner) v.root_key.emplace(fixture_vault().root_key);
    if (with_group_key) v.group_key.emplace(meta.group_key);
    v.meta_sha256 = kelo_core::vault_meta_hash::vault_meta_sha256(meta.meta);
    install_and_sign_in(std::move(v), as, person_id);
  }

  Bytes meta_bytes() {
    const auto t = testkit::read_text(root / "vault.meta");
    return Bytes(t.begin(), t.end());
  }
  kelo_core::Digest32 slot_digest() { return state.slot_read_active()->unlocked()->meta_sha256; }

  std::array<std::uint8_t, 32> group_key{};
};

}  // namespace member_invite_rig
