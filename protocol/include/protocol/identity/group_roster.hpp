// Group rosters: the owner-signed member list of one epoch, in a fixed
// compact JSON text whose readers accept only the exact written form,
// framed with its signature pair (the frame of group packages) and sealed
// under the roster subkey.
//
// Pure functions; safe from any thread; signing and verifying are costly:
// call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::person_invite {

using device_key::DeviceKeyPair;
using device_key::DevicePublicHalf;

inline constexpr std::size_t kMinSealedRoster = 56;
inline constexpr std::size_t kRosterAadBytes = 54;

enum class GroupRosterRole : std::uint8_t { Owner, Member };
enum class GroupMemberState : std::uint8_t { Live, Tombstone };
enum class GroupKeyContinuity : std::uint8_t { Current, Changed, OwnerConfirmed };

struct GroupRosterMember {
  std::string fingerprint_hex;
  std::optional<std::string> person_id_hex;
  std::string display_name;
  GroupRosterRole role = GroupRosterRole::Member;
  GroupMemberState state = GroupMemberState::Live;
  std::optional<std::string> wrapped_group_key_hex;
  std::string member_kem_ek_hex;
  std::string member_ed_pk_hex;
  std::string member_mldsa_vk_hex;
  std::optional<std::string> previous_fingerprint_hex;
  GroupKeyContinuity continuity = GroupKeyContinuity::Current;
  std::optional<std::string> transition_hex;
  bool operator==(const GroupRosterMember&) const = default;
};

struct GroupRosterPayload {
  std::string account_number_hash_hex;
  std::uint64_t group_key_epoch = 0;
  std::string owner_fingerprint_hex;
  std::vector<GroupRosterMember> members;
  bool operator==(const GroupRosterPayload&) const = default;
};

struct SignedGroupRoster {
  std::vector<std::uint8_t> roster_text;  // the canonical text
  PersonSigned signature;                 // by the owner's person key or an owner device
};

bool validate_group_roster(const GroupRosterPayload& roster);
// The canonical text of a sorted copy, or nothing for an invalid roster.
std::optional<std::string> encode_group_roster(const GroupRosterPayload& roster);
// Only the exact canonical text of a valid roster.
std::optional<GroupRosterPayload> parse_group_roster(std::span<const std::uint8_t> text);

kelo::Result<SignedGroupRoster, PersonKeyError> sign_group_roster(const PersonKeyPair& owner,
                                                                  const GroupRosterPayload& roster,
                                                                  kelo_core::rng::RandomSource& rng);
kelo::Result<SignedGroupRoster, PersonKeyError> sign_group_roster_with_device(const DeviceKeyPair& device,
                                                                              const GroupRosterPayload& roster,
                                                                              kelo_core::rng::RandomSource& rng);
// The person signature is tried first, then each device in order.
kelo::Result<GroupRosterPayload, PersonKeyError> verify_group_roster(const PersonPublicHalf& owner,
                                                                     std::span<const DevicePublicHalf> owner_devices,
                                                                     const SignedGroupRoster& roster,
                                                                     Id16 account_number_hash);

// The frame shared with group packages; the payload comes back in
// `roster_text`.
std::optional<SignedGroupRoster> decode_signed_group_frame(std::span<const std::uint8_t> frame);

std::array<std::uint8_t, kRosterAadBytes> aad_group_roster(Id16 account_number_hash, std::uint64_t epoch);
// nonce (24) | frame sealed under the group-roster subkey.
std::optional<std::vector<std::uint8_t>> seal_group_roster(const subkey::GroupKey& group_key,
                                                           Id16 account_number_hash, std::uint64_t epoch,
                                                           std::span<const std::uint8_t, 24> nonce,
                                                           const SignedGroupRoster& roster);
// Still has to pass verify_group_roster.
std::optional<SignedGroupRoster> open_group_roster(const subkey::GroupKey& group_key, Id16 account_number_hash,
                                                   std::uint64_t epoch, std::span<const std::uint8_t> sealed);

}  // namespace protocol::person_invite
