// `vault.meta` generation "NTV8": a person's shared vault reachable by
// password only. The NTV6 core and group tail with magic "NTV8", the core's
// recovery side all zero, and nothing after the roster (445 + L bytes).
//
// Pure functions; safe from any thread. The rewrite runs Argon2id: call it
// on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace protocol::vault_meta_ntv8 {

using protocol::error::ProtocolError;
using protocol::vault_meta::VaultMeta;
using protocol::vault_meta_v0_2::B2bVaultMeta;

struct PasswordOnlyVaultMeta {
  std::vector<std::uint8_t> sealed_group_roster;
  VaultMeta meta;  // recovery side all zero, no membership section
  std::array<std::uint8_t, 24> group_key_nonce{};
  std::array<std::uint8_t, 64> wrapped_group_key{};
  std::uint64_t group_key_epoch = 0;

  B2bVaultMeta as_ntv6_tail() const;
  bool operator==(const PasswordOnlyVaultMeta&) const = default;
};

// InvalidVaultMeta as for NTV7, with the length exactly 445 + L.
kelo::Result<PasswordOnlyVaultMeta, ProtocolError> parse_vault_meta_ntv8(std::span<const std::uint8_t> bytes);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv8(const PasswordOnlyVaultMeta& meta);

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv8(
    const PasswordOnlyVaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);

}  // namespace protocol::vault_meta_ntv8
