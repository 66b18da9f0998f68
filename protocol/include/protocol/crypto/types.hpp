// Shared protocol types: the Argon2id parameter record kept beside every
// wrapped secret, the random root key, and the 16-byte account-number hash
// that identifies a vault inside sealed data.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"

namespace protocol::types {

// The account-number hash: the 16 bytes at offset 6 of `vault.meta`. This is
// the "vault id" bound into associated data and salts. It is deliberately a
// different type from the registry's directory id (kelo::Uuid, a UUIDv7), so
// the two cannot be swapped by accident.
struct AccountNumberHash {
  std::array<std::uint8_t, 16> bytes{};

  std::span<const std::uint8_t, 16> span() const noexcept { return bytes; }
  friend bool operator==(const AccountNumberHash&, const AccountNumberHash&) = default;
  friend auto operator<=>(const AccountNumberHash&, const AccountNumberHash&) = default;
};

// Argon2id parameters, stored serialized (11 bytes) beside a wrapped secret.
struct KdfParams {
  std::uint32_t memory_kib = 0;  // memory cost in KiB
  std::uint32_t iterations = 0;  // time cost
  std::uint8_t parallelism = 0;  // lanes
  std::uint8_t version = 0x13;   // Argon2 version; only 0x13 derives
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::uint8_t ARGON2_VERSION_13 = 0x13;
inline constexpr std::uint8_t KDF_ID_ARGON2ID = 0x01;
inline constexpr std::size_t SERIALIZED_KDF_PARAMS_LEN = 11;

// The fixed cost of the person identity seed and server-auth key.
inline constexpr KdfParams PERSON_KDF_PARAMS{262144, 3, 2, ARGON2_VERSION_13};

// Bounds checked on parameters read from storage.
inline constexpr std::uint32_t KDF_MEMORY_MIN_KIB = 8192;
inline constexpr std::uint32_t KDF_MEMORY_MAX_KIB = 4194304;
inline constexpr std::uint32_t KDF_ITERATIONS_MIN = 1;
inline constexpr std::uint32_t KDF_ITERATIONS_MAX = 16;
inline constexpr std::uint8_t KDF_PARALLELISM_MIN = 1;
inline constexpr std::uint8_t KDF_PARALLELISM_MAX = 16;

using RootKey = kelo::SecretArray<32>;

// 32 fresh bytes from the system random source, or Csprng.
kelo::Result<RootKey, ProtocolError> generate_root_key();
kelo::Result<RootKey, ProtocolError> generate_root_key(kelo_core::rng::RandomSource& rng);

// InvalidVaultMeta when memory, iterations or parallelism is out of range;
// the version byte is left to argon2id_derive.
kelo::Result<void, ProtocolError> validate_kdf_params(const KdfParams& p) noexcept;

// 0x01, memory (be32), iterations (be32), parallelism, version.
std::array<std::uint8_t, SERIALIZED_KDF_PARAMS_LEN> serialize_kdf_params(const KdfParams& p) noexcept;

}  // namespace protocol::types
