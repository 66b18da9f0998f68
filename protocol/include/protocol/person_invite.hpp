// The signed records of a shared vault's membership:
// - vault invites: a payload sealed to the invitee (the items key wrapped to
//   them, the vault label), signed by the owner;
// - group packages: one epoch's group key wrapped to one member, in a JSON
//   payload the owner signs, optionally carrying the owner-device
//   attestation (the owner's own signed device binding);
// - group rosters: the owner-signed member list of one epoch, in a fixed
//   compact JSON text whose readers accept only the exact written form,
//   framed with its signature pair and sealed under the roster subkey;
// - roster rotation (removing a member moves the vault to the next epoch),
//   group retirement statements and person-key transition statements.
//
// Every signed message is a fixed label followed directly by the signed
// bytes (class_message). Pure functions; safe from any thread; signing,
// verifying and wrapping are costly: call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/device_binding_blob.hpp"
#include "protocol/device_key.hpp"
#include "protocol/person_key.hpp"
#include "protocol/subkey.hpp"

namespace protocol::person_invite {

using device_binding_blob::DeviceBindingEntry;
using device_key::DeviceKeyPair;
using device_key::DevicePublicHalf;
using person_key::PersonKeyError;
using person_key::PersonKeyPair;
using person_key::PersonPublicHalf;
using person_key::PersonSigned;
using person_key::PersonWrappedKey;

using Key32 = std::span<const std::uint8_t, 32>;
using Id16 = std::span<const std::uint8_t, 16>;

inline constexpr std::size_t kWrappedKeyBytes = 1208;  // for a 32-byte key
inline constexpr std::size_t kWrappedKeyHexChars = 2 * kWrappedKeyBytes;
inline constexpr std::size_t kWrappedFixedBytes = 1144;  // ephemeral_pk | kem_ct | nonce
inline constexpr std::size_t kFrameOverhead = 4 + person_key::kSignaturePairBytes;  // 3377
inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxFrameText = kMaxFrameBytes - kFrameOverhead;  // 62159
inline constexpr std::size_t kMinSealedRoster = 56;
inline constexpr std::size_t kRosterAadBytes = 54;
inline constexpr std::size_t kInviteAadBytes = 30;
inline constexpr std::size_t kRetirementBytes = 33;
inline constexpr std::size_t kTransitionBytes = 3200;

// label || body: the message of every signature of this module.
std::vector<std::uint8_t> class_message(std::string_view label, std::span<const std::uint8_t> body);

// Lower-case hex, two characters per byte.
std::string hex_of(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------- invites --

struct InvitePayload {
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  std::string wrapped_items_key_hex;
  std::string vault_label;
  std::uint64_t created_at = 0;
};

struct VaultInvite {
  std::vector<std::uint8_t> enc_payload;  // sealed payload: payload length + 32
  person_key::KemCt kem_ct{};
  person_key::EdPk ephemeral_pk{};
  person_key::Nonce nonce{};
  std::string account_number_hash_hex;
  std::string owner_kem_ek_hex;
  std::string owner_mldsa_vk_hex;
  std::string owner_ed25519_pk_hex;
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  PersonSigned signature;
};

// Compact JSON in declaration order (not sorted).
std::string encode_invite_payload(const InvitePayload& payload);
std::array<std::uint8_t, kInviteAadBytes> aad_vault_invite();
// label | kem_ct | ephemeral_pk | nonce | sealed payload.
std::vector<std::uint8_t> invite_signed_message(const VaultInvite& invite);

kelo::Result<VaultInvite, PersonKeyError> create_invite(const PersonKeyPair& owner, const PersonPublicHalf& invitee,
                                                        Key32 items_key, Id16 account_number_hash,
                                                        std::string_view vault_label, std::uint64_t created_at,
                                                        kelo_core::rng::RandomSource& rng);
// Twelve hex members with sorted keys.
std::string vault_invite_to_wire(const VaultInvite& invite);

// --------------------------------------------------------- group packages --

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

// ephemeral_pk | kem_ct | nonce | sealed, as lower-case hex.
std::string encode_wrapped_key(const PersonWrappedKey& wrapped);
// Any even length of at least 2384 lower-case hex characters; else Malformed.
kelo::Result<PersonWrappedKey, PersonKeyError> decode_wrapped_hex(std::string_view text);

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

// ----------------------------------------------------------------- rosters --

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

// --------------------------------------------------------------- rotation --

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
    const PersonKeyPair& owner, const DeviceKeyPair* device, const OwnerDeviceAttestation* attestation,
    const GroupRosterPayload& current, std::string_view removed_fingerprint_hex, Key32 new_group_key,
    Id16 account_number_hash, Id16 second_namespace_id, kelo_core::rng::RandomSource& rng);

struct PersonKeyTransition {
  person_key::KemEk outgoing_kem_ek{};
  person_key::EdPk outgoing_ed_pk{};
  person_key::MldsaVk outgoing_mldsa_vk{};
  person_key::Fingerprint successor_fingerprint{};
};

struct SignedPersonKeyTransition {
  std::vector<std::uint8_t> statement;  // 3200 bytes
  PersonSigned signature;
};

std::vector<std::uint8_t> encode_person_key_transition(const PersonKeyTransition& transition);
kelo::Result<SignedPersonKeyTransition, PersonKeyError> sign_person_key_transition(
    const PersonKeyPair& outgoing, const PersonKeyTransition& transition, kelo_core::rng::RandomSource& rng);

}  // namespace protocol::person_invite
