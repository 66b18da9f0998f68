// Removing a member: the roster moves to the next epoch, every remaining
// live member gets the new group key in a package, the old epoch is retired
// for both namespaces.
#include <algorithm>
#include <limits>

#include "kelo/big_endian.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/roster_rotation.hpp"

namespace protocol::person_invite {
namespace {

// Encoding comes first, so a retirement whose epochs do not follow each other is never signed; it
// comes back as BadSignature.
kelo::Result<SignedGroupRetirement, PersonKeyError> sign_retirement(const PersonKeyPair& owner,
                                                                    const GroupRetirement& retirement,
                                                                    kelo_core::rng::RandomSource& rng) {
  const auto statement = encode_group_retirement(retirement);
  if (!statement) return kelo::err(PersonKeyError::BadSignature);
  auto sig = owner.sign(class_message(labels::GROUP_RETIREMENT_SIG, *statement), rng);
  if (!sig) return kelo::err(sig.error());
  return SignedGroupRetirement{*statement, std::move(*sig)};
}

}  // namespace

// Layout: retired epoch at 0, replacement epoch at 8, both big-endian, the namespace kind at 16
// and the id from 17. Retiring epoch 4 is accepted only with replacement 5.
std::optional<std::array<std::uint8_t, kRetirementBytes>> encode_group_retirement(const GroupRetirement& r) {
  // The largest epoch is refused by itself because adding 1 would wrap to 0 and let a replacement
  // of 0 pass the comparison.
  if (r.retired_epoch == 0 || r.retired_epoch == std::numeric_limits<std::uint64_t>::max() ||
      r.replacement_epoch != r.retired_epoch + 1)
    return std::nullopt;
  std::array<std::uint8_t, kRetirementBytes> out{};
  kelo::bytes::put_be64(out.data(), r.retired_epoch);
  kelo::bytes::put_be64(out.data() + 8, r.replacement_epoch);
  out[16] = r.namespace_kind;
  std::copy(r.namespace_id.begin(), r.namespace_id.end(), out.begin() + 17);
  return out;
}

// All checks on signer, attestation and target run before any key is wrapped. Then the rows are
// rebuilt, the roster is signed over the finished rows, and the two retirements are signed. Any
// failure returns an error alone, so the caller never gets a partial rotation.
kelo::Result<RotatedGroupRoster, PersonKeyError> rotate_group_roster_signed_by(
    const PersonKeyPair& owner, const DeviceKeyPair* device, const OwnerDeviceAttestation* attestation,
    const GroupRosterPayload& current, std::string_view removed_fingerprint_hex, Key32 new_group_key,
    Id16 account_number_hash, Id16 second_namespace_id, kelo_core::rng::RandomSource& rng) {
  // Device and attestation come as a pair or not at all: with both, the device signs the roster;
  // with neither, the owner does.
  if ((device == nullptr) != (attestation == nullptr)) return kelo::err(PersonKeyError::BadSignature);
  const PersonPublicHalf owner_half = owner.public_half();
  if (attestation != nullptr && !attestation->verifies_against(owner_half))
    return kelo::err(PersonKeyError::BadSignature);
  // Refuse up front what every reader would refuse later: a roster signed by
  // someone other than its owner, or by a device the attestation does not name.
  if (hex_of(owner.fingerprint()) != current.owner_fingerprint_hex) return kelo::err(PersonKeyError::BadSignature);
  if (device != nullptr) {
    const auto attested = attestation->device_public_half();
    if (!attested || !(*attested == device->public_half())) return kelo::err(PersonKeyError::BadSignature);
  }

  // Only a live row matches, so removing someone who is already a tombstone fails, as does an
  // unknown fingerprint or the owner's own row.
  const auto removed = std::find_if(current.members.begin(), current.members.end(), [&](const GroupRosterMember& m) {
    return m.fingerprint_hex == removed_fingerprint_hex && m.state == GroupMemberState::Live;
  });
  if (removed == current.members.end() || removed->role == GroupRosterRole::Owner)
    return kelo::err(PersonKeyError::BadSignature);

  const std::uint64_t epoch = current.group_key_epoch;
  // Without this, next would wrap to 0 at the largest epoch.
  if (epoch == std::numeric_limits<std::uint64_t>::max()) return kelo::err(PersonKeyError::Malformed);
  const std::uint64_t next = epoch + 1;

  // Stays empty when the owner signs directly; otherwise every package carries the same
  // attestation.
  std::optional<OwnerDeviceAttestation> carried;
  if (attestation != nullptr) carried = *attestation;

  RotatedGroupRoster out;
  GroupRosterPayload rotated{current.account_number_hash_hex, next, current.owner_fingerprint_hex, {}};
  rotated.members.reserve(current.members.size());
  // Rows keep their order and number. The removed member becomes a tombstone, live members get a
  // new package, and any other row is copied as it stands.
  for (const auto& row : current.members) {
    GroupRosterMember copy = row;
    if (row.fingerprint_hex == removed_fingerprint_hex) {
      copy.state = GroupMemberState::Tombstone;
      // The tombstone must not go on carrying the wrapped key from the previous epoch.
      copy.wrapped_group_key_hex.reset();
    } else if (row.role == GroupRosterRole::Member && row.state == GroupMemberState::Live) {
      // One row with unusable keys fails the whole rotation, so no live member is silently left
      // without the new key.
      auto half = PersonPublicHalf::from_parts_hex(row.member_kem_ek_hex, row.member_ed_pk_hex, row.member_mldsa_vk_hex);
      if (!half) return kelo::err(half.error());
      auto package =
          create_group_package_with_attestation(owner, *half, new_group_key, account_number_hash, next, carried, rng);
      if (!package) return kelo::err(package.error());
      // The wrapped key is read back out of the package just made, so the roster row and the
      // package hold the same value.
      auto payload = read_group_package_payload(package->payload_json);
      if (!payload) return kelo::err(PersonKeyError::Malformed);
      copy.wrapped_group_key_hex = std::move(payload->wrapped_group_key_hex);
      out.packages.push_back(std::move(*package));
    }
    rotated.members.push_back(std::move(copy));
  }

  auto signed_roster =
      device != nullptr ? sign_group_roster_with_device(*device, rotated, rng) : sign_group_roster(owner, rotated, rng);
  if (!signed_roster) return kelo::err(signed_roster.error());
  out.signed_roster = std::move(*signed_roster);

  // The initializer takes the id before the kind, while the encoding writes the kind first. Kind 1
  // goes with the account number hash and kind 2 with the second namespace.
  GroupRetirement first{epoch, next, {}, 1};
  std::copy(account_number_hash.begin(), account_number_hash.end(), first.namespace_id.begin());
  GroupRetirement second{epoch, next, {}, 2};
  std::copy(second_namespace_id.begin(), second_namespace_id.end(), second.namespace_id.begin());
  for (const auto& r : {first, second}) {
    // The owner signs the retirements even when a device signed the roster. A current epoch of 0
    // ends here, since encode_group_retirement refuses it.
    auto signed_retirement = sign_retirement(owner, r, rng);
    if (!signed_retirement) return kelo::err(signed_retirement.error());
    out.retirements.push_back(std::move(*signed_retirement));
  }
  out.new_epoch = next;
  return out;
}

}  // namespace protocol::person_invite
