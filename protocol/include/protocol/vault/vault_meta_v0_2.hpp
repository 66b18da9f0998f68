// `vault.meta` of protocol v0.2: the personal generation "NTV5" (the core
// plus optional membership, roster and person-binding sections chosen by a
// flags byte) and the first shared generation "NTV6" (the core plus the group
// tail: the group key sealed under the owner's root key, its epoch and the
// sealed group roster). Also the dispatch by magic that every reader of the
// file starts with, and the version dispatch of items-key opening and of the
// password rewrite.
//
// Pure functions; safe from any thread. The password operations run Argon2id:
// call them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace protocol::vault_meta_v0_2 {

using protocol::error::ProtocolError;
using protocol::vault_meta::MembershipSection;
using protocol::vault_meta::PersonBindingSection;
using protocol::vault_meta::SealedRoster;
using protocol::vault_meta::VaultMeta;

// NTV5 flags.
inline constexpr std::uint8_t kFlagMembership = 0x01;
inline constexpr std::uint8_t kFlagMembershipWithRoster = 0x02;
inline constexpr std::uint8_t kFlagPersonBinding = 0x10;
inline constexpr std::uint8_t kFlagsReservedMask = 0xEC;

// Group tail offsets, common to NTV6, NTV7 and NTV8.
inline constexpr std::size_t kOffGroupKeyNonce = 345;
inline constexpr std::size_t kOffWrappedGroupKey = 369;
inline constexpr std::size_t kOffGroupKeyEpoch = 433;
inline constexpr std::size_t kOffRosterLen = 441;
inline constexpr std::size_t kOffRoster = 445;
inline constexpr std::size_t kMinGroupRosterLen = 56;
inline constexpr std::size_t kMaxGroupRosterLen = 65536;
// NTV5 roster bounds: the stored sealed length, and the plaintext a seal takes.
inline constexpr std::size_t kMaxNtv5RosterLen = 65536;
inline constexpr std::size_t kMaxRosterPlaintextLen = 65504;

enum class MetaVersion : std::uint8_t { V0_1, V0_2 };

// The parsed NTV6 file, and the shape NTV7 and NTV8 are read into.
struct B2bVaultMeta {
  std::vector<std::uint8_t> sealed_group_roster;  // 56..65536 bytes, kept unread
  VaultMeta meta;                                 // no membership, no person binding
  std::array<std::uint8_t, 24> group_key_nonce{};
  std::array<std::uint8_t, 64> wrapped_group_key{};
  std::uint64_t group_key_epoch = 0;  // never 0
  bool operator==(const B2bVaultMeta&) const = default;
};

// --- Dispatch (no key needed; look at the magic only, except the parser) ---

// The core of any generation: "KLV1", "NTV5", or the first 345 bytes of
// "NTV6".."NTV8" (the tail after 345 is neither read nor checked).
kelo::Result<VaultMeta, ProtocolError> parse_vault_meta_any(std::span<const std::uint8_t> bytes);
std::optional<MetaVersion> meta_version_of(std::span<const std::uint8_t> bytes);
// The associated-data generation of the keys under a meta: v0.2 for
// NTV5..NTV8, v0.1 for KLV1 and for bytes too short or unknown.
aead::AadVersion aad_version_of_meta(std::span<const std::uint8_t> bytes);
// 0 for KLV1/NTV5/unknown, 1 NTV6, 2 NTV7, 3 NTV8.
std::uint8_t vault_meta_generation(std::span<const std::uint8_t> bytes);
bool has_b2b_tail(std::span<const std::uint8_t> bytes);

// --- NTV5 ---

kelo::Result<VaultMeta, ProtocolError> parse_vault_meta_v0_2(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serialize_vault_meta_v0_2(const VaultMeta& meta);
std::vector<std::uint8_t> serialize_vault_meta_versioned(aead::AadVersion version, const VaultMeta& meta);

// The membership, person-binding and roster seals, under the membership
// subkey (owner list) of `key`, the root key; `id` is the vault's
// account-number hash.
kelo::Result<MembershipSection, ProtocolError> seal_membership_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> membership_value,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce);
kelo::Result<PersonBindingSection, ProtocolError> seal_person_binding_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> person_binding,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce);
// Roster of 1..65504 bytes (else InvalidVaultMeta).
kelo::Result<SealedRoster, ProtocolError> seal_membership_roster_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> roster,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce);
kelo::Result<kelo::SecretBytes, ProtocolError> unseal_membership_roster(
    std::span<const std::uint8_t, 32> key, const SealedRoster& roster,
    std::span<const std::uint8_t, 16> id);

// --- NTV6 ---

kelo::Result<B2bVaultMeta, ProtocolError> parse_vault_meta_ntv6(std::span<const std::uint8_t> bytes);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv6(const B2bVaultMeta& meta);

// Shared by the NTV6, NTV7 and NTV8 readers and writers. The reader checks
// `magic`, 0x02, byte 5 = 0, L in 56..65536, length exactly
// 445 + L + `trailer_len`, the core and a non-zero epoch; the bytes after the
// roster (the trailer) are the caller's. The writer refuses a membership
// section, epoch 0 or a roster out of range and writes everything up to the
// end of the roster (a person binding is not written).
kelo::Result<B2bVaultMeta, ProtocolError> parse_group_generation(
    std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t trailer_len);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_group_generation(
    std::string_view magic, const B2bVaultMeta& meta);

// --- Key openings (results are wiping) ---

kelo::Result<kelo::SecretArray<32>, ProtocolError> unlock_root_key_v0_2_password(
    const VaultMeta& meta, std::span<const std::uint8_t> password,
    const protocol::types::AccountNumberHash& account_number_hash);
kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key_v0_2(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta);
kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta);
// The group key (its epoch is `meta.group_key_epoch`, kept by the caller).
kelo::Result<protocol::subkey::GroupKey, ProtocolError> unlock_group_key_ntv6(
    const B2bVaultMeta& meta, std::span<const std::uint8_t, 32> root_key);
kelo::Result<kelo::SecretArray<32>, ProtocolError> unlock_items_key_ntv6(
    const B2bVaultMeta& meta, const protocol::subkey::GroupKey& group_key);

// --- Password rewrites: complete new file bytes ---

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_v0_2(
    const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv6(
    const B2bVaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_versioned(
    aead::AadVersion version, const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);

}  // namespace protocol::vault_meta_v0_2
