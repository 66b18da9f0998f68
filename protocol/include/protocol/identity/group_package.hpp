// Group packages: one epoch's group key wrapped to one member, in a JSON
// payload the owner signs, optionally carrying the owner-device attestation
// (the owner's own signed device binding), and the length-prefixed signed
// frame that group rosters share.
//
// Pure functions; safe from any thread; signing, verifying and wrapping are
// costly: call them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/json/json_tree.hpp"

namespace protocol::person_invite {

using device_binding_blob::DeviceBindingEntry;
using device_key::DevicePublicHalf;

struct OwnerDeviceAttestation {
  std::string device_id_hex;
  DeviceBindingEntry entry;

  // A live binding with device keys, signed by `owner` for that owner.
  bool verifies_against(const PersonPublicHalf& owner) const;
  // The entry's device keys, tombstone and signature not consulted.
  std::optional<DevicePublicHalf> device_public_half() const;
  bool operator==(const OwnerDeviceAttestation&) const = default;
};

// Compact JSON: device_id_hex, then the entry.
void write_attestation_json(std::string& out, const OwnerDeviceAttestation& attestation);
// Both keys required, others skipped, none twice; or a two-element array.
std::optional<OwnerDeviceAttestation> read_attestation(const json_tree::JsonValue& value);

struct GroupPackagePayload {
  std::string account_number_hash_hex;
  std::uint64_t group_key_epoch = 0;
  std::string recipient_fingerprint_hex;
  std::string wrapped_group_key_hex;
  std::optional<OwnerDeviceAttestation> owner_device;
  bool operator==(const GroupPackagePayload&) const = default;
};

// Declaration order, owner_device last and left out when absent.
std::string encode_group_package_payload(const GroupPackagePayload& payload);
// Keys in any order, unknown ones skipped, none twice, the first four
// required, owner_device missing or null = absent; or a five-element array.
// Widths and hex are not checked here.
std::optional<GroupPackagePayload> read_group_package_payload(std::span<const std::uint8_t> json);

struct SignedGroupPackage {
  std::vector<std::uint8_t> payload_json;  // exactly as signed
  PersonSigned signature;
};

kelo::Result<SignedGroupPackage, PersonKeyError> create_group_package_with_attestation(
    const PersonKeyPair& owner, const PersonPublicHalf& recipient, Key32 group_key, Id16 account_number_hash,
    std::uint64_t epoch, const std::optional<OwnerDeviceAttestation>& attestation, kelo_core::rng::RandomSource& rng);
// Signature first, then the payload: read, exact re-encoding, widths.
kelo::Result<GroupPackagePayload, PersonKeyError> verify_group_package(const PersonPublicHalf& owner,
                                                                       const SignedGroupPackage& package);
kelo::Result<kelo::SecretArray<32>, PersonKeyError> open_group_package(const PersonPublicHalf& owner,
                                                                       const PersonKeyPair& own,
                                                                       const SignedGroupPackage& package,
                                                                       Id16 account_number_hash,
                                                                       std::uint64_t expected_epoch);

// be32 L | L bytes | Ed25519 (64) | ML-DSA-65 (3309); L in 1..62159.
std::optional<std::vector<std::uint8_t>> encode_signed_group_package(const SignedGroupPackage& package);
std::optional<SignedGroupPackage> decode_signed_group_package(std::span<const std::uint8_t> frame);

}  // namespace protocol::person_invite
