// `vault.meta` generation "NTV7": a shared vault whose root key is also
// sealed to the owner's person key, so the owner can recover the vault with
// the person's own recovery phrase. It keeps the NTV6 core and group tail,
// with the core's recovery side all zero, and appends the person-wrapped
// root key:
//   NTV6 layout (magic "NTV7") | kem_ct (1088) | ephemeral_pk (32) | nonce (24) | sealed (64)
// Also the one reader of the group tail of every generation that has one.
//
// Pure functions; safe from any thread. Opening the person-wrapped key
// expands the person's lattice key and the rewrite runs Argon2id: call them
// on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace protocol::vault_meta_ntv7 {

using protocol::error::ProtocolError;
using protocol::vault_meta::VaultMeta;
using protocol::vault_meta_v0_2::B2bVaultMeta;

// kem_ct, ephemeral_pk, nonce, sealed root key.
inline constexpr std::size_t kPersonWrappedRootKeyBytes = 1088 + 32 + 24 + 64;
inline constexpr std::size_t kPersonWrappedRootKeyAadBytes = 81;

struct PersonWrappedVaultMeta {
  std::vector<std::uint8_t> sealed_group_roster;
  VaultMeta meta;  // recovery side all zero, no membership section
  std::array<std::uint8_t, 24> group_key_nonce{};
  std::array<std::uint8_t, 64> wrapped_group_key{};
  std::uint64_t group_key_epoch = 0;
  person_key::PersonWrappedKey person_wrapped_root_key;  // sealed part is 64 bytes

  // The first five fields (a deep copy), so the NTV6 key openings serve NTV7.
  B2bVaultMeta as_ntv6_tail() const;
  bool operator==(const PersonWrappedVaultMeta&) const = default;
};

// InvalidVaultMeta for a wrong magic, version or flags byte, a length other
// than 1653 + L, L outside 56..65536, a refused core, a non-zero byte in the
// recovery side, or epoch 0. The person-wrapped key is not examined.
kelo::Result<PersonWrappedVaultMeta, ProtocolError> parse_vault_meta_ntv7(std::span<const std::uint8_t> bytes);

// InvalidVaultMeta for a membership section, a recovery side that is not
// zero, epoch 0, a roster outside 56..65536 bytes, or a person-wrapped
// sealed part that is not 64 bytes (it would not fit the layout).
kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv7(const PersonWrappedVaultMeta& meta);

// v0.2 prefix | be16 20 | root-key label | owner fingerprint | context id.
std::array<std::uint8_t, kPersonWrappedRootKeyAadBytes> aad_person_wrapped_root_key(
    std::span<const std::uint8_t, 32> owner_fingerprint, std::span<const std::uint8_t, 16> context_id);

// The root key opened with the owner's pair; the context id is the core's
// items-key id. Every failure is AeadFailure.
kelo::Result<kelo::SecretArray<32>, ProtocolError> open_person_wrapped_root_key(
    const person_key::PersonKeyPair& owner, const person_key::PersonWrappedKey& wrapped,
    std::span<const std::uint8_t, 16> context_id);

// New password side; everything from offset 345 on, the person-wrapped root
// key included, is kept.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv7(
    const PersonWrappedVaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);

// The group tail of an NTV6, NTV7 or NTV8 file; any other magic (KLV1 and
// NTV5 included) is InvalidVaultMeta.
kelo::Result<B2bVaultMeta, ProtocolError> parse_b2b_tail_any(std::span<const std::uint8_t> bytes);

}  // namespace protocol::vault_meta_ntv7
