// A shared vault on disk for the member-name and attribution tests: a real
// group tail whose roster is signed by the owner with the protocol's own
// writers, persons from fixed seeds, the session state to unlock it in, and
// writers for the names and bindings files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "device_records_fixture.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/member_names.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "unlock_fixtures.hpp"

namespace member_names_rig {

namespace mn = kelo_core::plugins::member_names;
namespace pi = protocol::person_invite;
namespace names_blob = protocol::member_names_blob;
namespace bindings_blob = protocol::device_binding_blob;
using protocol::person_key::PersonKeyPair;
using Id = std::array<std::uint8_t, 16>;

template <std::size_t N>
std::array<std::uint8_t, N> seeded(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed * 29 + i * 5 + 3);
  return a;
}

// The seeds a person's keys come from, for the oracle.
struct Seeds {
  std::array<std::uint8_t, 64> kem;
  std::array<std::uint8_t, 32> ed, mldsa;
};
inline Seeds seeds_of(std::uint8_t seed) { return {seeded<64>(seed), seeded<32>(seed + 60), seeded<32>(seed + 120)}; }
inline PersonKeyPair person(std::uint8_t seed) {
  const auto s = seeds_of(seed);
  return PersonKeyPair::generate_raw(s.kem, s.ed, s.mldsa);
}
inline const PersonKeyPair& owner() {
  static const auto p = person(41);
  return p;
}
inline const PersonKeyPair& ada() {
  static const auto p = person(42);
  return p;
}
inline const PersonKeyPair& bob() {
  static const auto p = person(43);
  return p;
}
inline const PersonKeyPair& eve() {
  static const auto p = person(44);
  return p;
}
inline Id id_of(std::uint8_t seed) {
  Id id{};
  id.fill(seed);
  return id;
}
inline const Id kOwnerId = id_of(0xA0), kAdaId = id_of(0xA1), kBobId = id_of(0xA2), kEveId = id_of(0xA3);
inline std::string hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }

inline const unlock_fixtures::Vault& fixture_vault() {
  static const unlock_fixtures::Vault v;
  return v;
}

// `of` with one hex digit of its Ed25519 (or ML-DSA) key changed, as a
// damaged identity code carries it: the first such digit whose change still
// leaves a curve point, since a key that is no point takes no package and
// is refused anyway.
inline protocol::person_key::PersonPublicHalf digit_changed(const protocol::person_key::PersonPublicHalf& of, bool ed) {
  for (std::size_t at = 0;; ++at) {
    auto ed_hex = hex(of.ed_pk());
    auto mldsa_hex = hex(of.mldsa_vk());
    auto& field = ed ? ed_hex : mldsa_hex;
    field[at] = field[at] == '0' ? '1' : '0';
    auto half = *protocol::person_key::PersonPublicHalf::from_parts_hex(hex(of.kem_ek()), ed_hex, mldsa_hex);
    if (protocol::person_key::member_montgomery(half.ed_pk())) return half;
  }
}

// A roster row for a person; a tombstoned member holds no wrapped key.
inline pi::GroupRosterMember roster_row(const PersonKeyPair& p, std::optional<Id> person_id, bool is_owner = false,
                                        bool tombstone = false) {
  pi::GroupRosterMember m;
  m.fingerprint_hex = hex(p.fingerprint());
  if (person_id) m.person_id_hex = hex(*person_id);
  m.display_name = "as invited";
  m.role = is_owner ? pi::GroupRosterRole::Owner : pi::GroupRosterRole::Member;
  m.state = tombstone ? pi::GroupMemberState::Tombstone : pi::GroupMemberState::Live;
  m.member_kem_ek_hex = hex(p.kem_ek());
  m.member_ed_pk_hex = hex(p.ed_pk());
  m.member_mldsa_vk_hex = hex(p.mldsa_vk());
  if (!is_owner && !tombstone) m.wrapped_group_key_hex = std::string(2416, 'a');
  return m;
}

// The fixture vault's group metadata with a roster of `members` signed by
// `signer` (the owner unless said otherwise), or by a device, and sealed
// under the group key.
inline std::vector<std::uint8_t> shared_meta(std::vector<pi::GroupRosterMember> members,
                                             const PersonKeyPair& signer = owner(),
                                             const protocol::device_key::DeviceKeyPair* device = nullptr) {
  auto meta = *protocol::vault_meta_ntv7::parse_b2b_tail_any(fixture_vault().ntv6);
  pi::GroupRosterPayload roster;
  roster.account_number_hash_hex = hex(meta.meta.account_number_hash.bytes);
  roster.group_key_epoch = meta.group_key_epoch;
  roster.owner_fingerprint_hex = hex(owner().fingerprint());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  roster.members = std::move(members);
  kelo_core::rng::OsRng rng;
  auto signed_roster = device ? pi::sign_group_roster_with_device(*device, roster, rng)
                              : pi::sign_group_roster(signer, roster, rng);
  EXPECT_TRUE(signed_roster);
  const auto nonce = seeded<24>(7);
  meta.sealed_group_roster = *pi::seal_group_roster(protocol::subkey::GroupKey(fixture_vault().group_key),
                                                    meta.meta.account_number_hash.bytes, meta.group_key_epoch, nonce,
                                                    *signed_roster);
  return *protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(meta);
}

// The usual roster: the owner, Ada and Bob live, each with a person id.
inline std::vector<pi::GroupRosterMember> usual_roster(bool bob_tombstoned = false) {
  return {roster_row(owner(), kOwnerId, true), roster_row(ada(), kAdaId), roster_row(bob(), kBobId, false, bob_tombstoned)};
}

// Hooks that count the local-change bumps.
struct CountingHooks : kelo_core::NoopHooks {
  int bumps = 0;
  void bump_local_change() override { ++bumps; }
};

class SharedVault : public device_records::DeviceRecords {
 protected:
  SharedVault() {
    root = make_vault(device_records::vault_id(1));
    put_meta(shared_meta(usual_roster()));
    names_key = std::make_unique<kelo_core::plugins::group_tier::GroupTier>(
        *mn::resolve_names_from_group_key(io, root, fixture_vault().group_key));
  }

  void put_meta(const std::vector<std::uint8_t>& bytes) {
    testkit::put_file(root / "vault.meta", std::string(bytes.begin(), bytes.end()));
  }

  // Unlocks vault 1: as a shared vault or an owner vault; with the given
  // person signed in, or none.
  void unlock(bool shared, const PersonKeyPair* as = nullptr, Id person_id = {}) {
    state.take(device_records::vault_id(1));
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture_vault().items_key);
    v.root_key.emplace(fixture_vault().root_key);
    v.binding_id = fixture_vault().binding_id;
    if (shared) v.group_key.emplace(fixture_vault().group_key);
    install_and_sign_in(std::move(v), as, person_id);
  }

  // Installs `v` as vault 1's slot, then signs `as` in (none: signed out).
  void install_and_sign_in(kelo_core::UnlockedVault v, const PersonKeyPair* as, Id person_id) {
    ASSERT_TRUE(state.set_unlocked_locking_others(device_records::vault_id(1), std::move(v), state.lock_ticket()));
    state.clear_person_session();
    if (as == nullptr) return;
    kelo_core::PersonSessionInstall install;
    install.key_pair = std::make_unique<PersonKeyPair>(as->clone());
    install.person_id = person_id;
    ASSERT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
  }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks, nullptr}; }

  std::string names_file() { return testkit::read_text(root / "vault.member-names"); }
  void write_names(const names_blob::MemberNamesMap& map, std::uint64_t epoch_shift = 0) {
    auto sealed = names_blob::encode_member_names_blob(names_key->key.span(), names_key->vault_id,
                                                       names_key->key_epoch + epoch_shift, map);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(io.write(root / "vault.member-names", std::move(*sealed), kelo_format::WriteOptions::vault_file()));
  }
  static names_blob::MemberNameEntry name_entry(const PersonKeyPair& signer, const Id& id, std::uint64_t version,
                                                bool tombstone, std::string_view name) {
    kelo_core::rng::OsRng rng;
    return *names_blob::sign_member_name(signer, id, version, tombstone, name, rng);
  }

  void write_bindings(const bindings_blob::DeviceBindingsMap& map) {
    const auto tier = *kelo_core::plugins::device_binding::resolve_bindings_from_group_key(io, root,
                                                                                           fixture_vault().group_key);
    auto sealed = bindings_blob::encode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch, map);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(io.write(root / "vault.device-bindings", std::move(*sealed), kelo_format::WriteOptions::vault_file()));
  }
  static bindings_blob::DeviceBindingEntry binding(const PersonKeyPair& p, const Id& device, std::uint64_t version = 1,
                                                   bool tombstone = false) {
    kelo_core::rng::OsRng rng;
    return *bindings_blob::sign_device_binding(p, device, p.fingerprint(), version, tombstone, rng);
  }

  std::filesystem::path root;
  std::unique_ptr<kelo_core::plugins::group_tier::GroupTier> names_key;
  kelo_core::VaultRuntimeState state;
  CountingHooks hooks;
};

}  // namespace member_names_rig
