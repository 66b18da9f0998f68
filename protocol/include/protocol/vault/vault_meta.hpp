// The vault key file `vault.meta`, protocol v0.1 ("KLV1", 345 bytes), and
// its parsed core `VaultMeta`, which is also the first 345 bytes of every
// later generation. The file carries in the clear what starting an unlock
// needs (account-number hash, Argon2id parameters) and, sealed, the root key
// twice (password side, recovery side) and the items key under a subkey of
// the root key.
//
// Pure functions on byte slices; safe from any thread. The rewrite runs
// Argon2id with the stored parameters: call it on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/error.hpp"

namespace protocol::vault_meta {

using protocol::error::ProtocolError;
using protocol::types::AccountNumberHash;
using protocol::types::KdfParams;

// Layout of the 345-byte core (offsets in bytes, numbers big-endian).
inline constexpr std::size_t kCoreLen = 345;
inline constexpr std::size_t kOffFlags = 5;
inline constexpr std::size_t kOffAccountNumberHash = 6;
inline constexpr std::size_t kOffKdfId = 22;
inline constexpr std::size_t kOffMemory = 23;
inline constexpr std::size_t kOffIterations = 27;
inline constexpr std::size_t kOffParallelism = 31;
inline constexpr std::size_t kOffArgonVersion = 32;
inline constexpr std::size_t kOffPasswordSalt = 33;
inline constexpr std::size_t kOffRecoverySalt = 49;
inline constexpr std::size_t kOffPasswordNonce = 65;
inline constexpr std::size_t kOffPasswordWrappedRootKey = 89;
inline constexpr std::size_t kOffRecoveryNonce = 153;
inline constexpr std::size_t kOffRecoveryWrappedRootKey = 177;
inline constexpr std::size_t kOffItemsKeyId = 241;
inline constexpr std::size_t kOffItemsKeyNonce = 257;
inline constexpr std::size_t kOffWrappedItemsKey = 281;

using Id16 = std::array<std::uint8_t, 16>;
using Nonce24 = std::array<std::uint8_t, 24>;
using Sealed64 = std::array<std::uint8_t, 64>;
using Sealed48 = std::array<std::uint8_t, 48>;

// The optional v0.2 sections (NTV5) that ride along in the parsed core; the
// v0.1 form has no place for them.
struct SealedRoster {
  std::vector<std::uint8_t> sealed;  // 33..65536 bytes when sealed here
  Nonce24 nonce{};
  bool operator==(const SealedRoster&) const = default;
};

struct MembershipSection {
  Nonce24 nonce{};
  Sealed48 sealed{};  // the sealed 16-byte account id
  std::optional<SealedRoster> roster;
  bool operator==(const MembershipSection&) const = default;
};

struct PersonBindingSection {
  Nonce24 nonce{};
  Sealed48 sealed{};  // the sealed 16-byte person id
  bool operator==(const PersonBindingSection&) const = default;
};

// The parsed core. Holds nothing secret in the clear; copies are deep.
struct VaultMeta {
  std::optional<MembershipSection> membership;
  AccountNumberHash account_number_hash{};
  Id16 password_salt{};
  Id16 recovery_salt{};
  Nonce24 password_nonce{};
  Sealed64 password_wrapped_root_key{};
  Nonce24 recovery_nonce{};
  Sealed64 recovery_wrapped_root_key{};
  Id16 items_key_id{};
  Nonce24 items_key_nonce{};
  Sealed64 wrapped_items_key{};
  KdfParams kdf_params{};
  std::optional<PersonBindingSection> person_binding;
  bool operator==(const VaultMeta&) const = default;
};

using CoreBytes = std::array<std::uint8_t, kCoreLen>;

// Exactly 345 bytes of "KLV1", 0x01, flags 0, KDF id 0x01, Argon2 version
// 0x13; else InvalidVaultMeta. Parameter ranges are not examined here
// (validate_kdf_params does that).
kelo::Result<VaultMeta, ProtocolError> parse_vault_meta(std::span<const std::uint8_t> bytes);

// The 345 v0.1 bytes; the optional v0.2 sections are not written.
CoreBytes serialize_vault_meta(const VaultMeta& meta);

// Opens the items key under the root key's v0.1 items-key subkey.
// AeadFailure when it does not open or is not 32 bytes.
kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta);

// Password change of a v0.1 file: only the password salt, password nonce and
// password-wrapped root key change. KdfFailure, AeadFailure.
kelo::Result<CoreBytes, ProtocolError> rewrite_vault_meta_password_side(
    const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce);

}  // namespace protocol::vault_meta
