// People, devices and roster rows for the tests of the shared-vault identity
// records. Key pairs come from fixed seeds, so every run signs with the
// same keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "identity_rng.hpp"
#include "protocol/hex.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/person_invite.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/identity/person_key_transition.hpp"
#include "protocol/identity/roster_rotation.hpp"

namespace identity_records {

using protocol::device_key::DeviceKeyPair;
using protocol::person_invite::GroupKeyContinuity;
using protocol::person_invite::GroupMemberState;
using protocol::person_invite::GroupRosterMember;
using protocol::person_invite::GroupRosterPayload;
using protocol::person_invite::GroupRosterRole;
using protocol::person_key::PersonKeyPair;

template <std::size_t N>
std::array<std::uint8_t, N> seeded(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return a;
}

inline PersonKeyPair person(std::uint8_t seed) {
  return PersonKeyPair::generate_raw(seeded<64>(seed), seeded<32>(seed + 100), seeded<32>(seed + 200));
}

inline DeviceKeyPair device(std::uint8_t seed) {
  return DeviceKeyPair::generate_raw(seeded<32>(seed + 50), seeded<32>(seed + 150));
}

inline std::string hex(std::span<const std::uint8_t> b) { return protocol::hex::encode_lower(b); }

inline const std::array<std::uint8_t, 16> kVault = seeded<16>(9);
inline const std::array<std::uint8_t, 16> kOtherVault = seeded<16>(10);

// A well-formed wrapped-key text (validation looks only at its width and alphabet).
inline std::string fake_wrapped(char c = 'a') { return std::string(2416, c); }

inline GroupRosterMember row_for(const PersonKeyPair& p, GroupRosterRole role, std::string name) {
  GroupRosterMember m;
  m.fingerprint_hex = hex(p.fingerprint());
  m.display_name = std::move(name);
  m.role = role;
  m.state = GroupMemberState::Live;
  m.member_kem_ek_hex = hex(p.kem_ek());
  m.member_ed_pk_hex = hex(p.ed_pk());
  m.member_mldsa_vk_hex = hex(p.mldsa_vk());
  m.continuity = GroupKeyContinuity::Current;
  if (role == GroupRosterRole::Member) m.wrapped_group_key_hex = fake_wrapped();
  return m;
}

// Owner plus the given members at `epoch`, rows in fingerprint order.
inline GroupRosterPayload roster_of(const PersonKeyPair& owner, std::initializer_list<const PersonKeyPair*> members,
                                    std::uint64_t epoch = 1) {
  GroupRosterPayload r;
  r.account_number_hash_hex = hex(kVault);
  r.group_key_epoch = epoch;
  r.owner_fingerprint_hex = hex(owner.fingerprint());
  r.members.push_back(row_for(owner, GroupRosterRole::Owner, "Owner"));
  char n = 'A';
  for (const auto* m : members) r.members.push_back(row_for(*m, GroupRosterRole::Member, std::string("Member ") + n++));
  std::sort(r.members.begin(), r.members.end(),
            [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  return r;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace identity_records
