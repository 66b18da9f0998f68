// Removing a member from a shared vault: the roster moves to the next epoch,
// every remaining live member gets the new group key in a package, and the
// old epoch is retired by owner-signed retirement statements.
//
// Pure functions; safe from any thread; signing and wrapping are costly:
// call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/membership.hpp"

namespace protocol::person_invite {

inline constexpr std::size_t kRetirementBytes = 33;

struct GroupRetirement {
  std::uint64_t retired_epoch = 0;
  std::uint64_t replacement_epoch = 0;
  std::array<std::uint8_t, 16> namespace_id{};
  std::uint8_t namespace_kind = 0;  // 1: account-number hash, 2: items-key id
};

struct SignedGroupRetirement {
  std::array<std::uint8_t, kRetirementBytes> statement{};
  PersonSigned signature;
};

struct RotatedGroupRoster {
  SignedGroupRoster signed_roster;
  std::vector<SignedGroupPackage> packages;         // one per remaining live member, roster order
  std::vector<SignedGroupRetirement> retirements;   // kind 1, then kind 2
  std::uint64_t new_epoch = 0;
};

// be64 retired | be64 replacement | kind | namespace id; nothing for a zero
// retired epoch or a replacement other than retired + 1.
std::optional<std::array<std::uint8_t, kRetirementBytes>> encode_group_retirement(const GroupRetirement& retirement);

// Removes `removed_fingerprint_hex` (tombstone, no wrapped key), wraps
// `new_group_key` to every other live member at the next epoch, signs the
// roster (with `device` when given, which then needs `attestation`) and two
// retirements with the owner's person key. The owner pair must be the
// roster's owner and the attestation must name `device`'s keys, or
// BadSignature.
kelo::Result<RotatedGroupRoster, PersonKeyError> rotate_group_roster_signed_by(
    const PersonKeyPair& owner, const device_key::DeviceKeyPair* device, const OwnerDeviceAttestation* attestation,
    const GroupRosterPayload& current, std::string_view removed_fingerprint_hex, Key32 new_group_key,
    Id16 account_number_hash, Id16 second_namespace_id, kelo_core::rng::RandomSource& rng);

}  // namespace protocol::person_invite
