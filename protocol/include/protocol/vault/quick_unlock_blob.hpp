// The quick-unlock blob "KLQ1" (`vault.quickunlock`): the vault's root key
// sealed under a key derived from a short PIN, bound to the vault's
// account-number hash (not stored) and to the credential kind (stored).
//
//   0 "KLQ1" | 4 0x01 | 5 kind (1 biometric, 2 PIN) | 6 credential salt(16) |
//   22 nonce(24) | 46 sealed length = 64 (u32) | 50 sealed root key(64)
//   total 114; bytes after 114 are ignored
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace protocol::quick_unlock_blob {

inline constexpr std::size_t kBlobLen = 114;
inline constexpr std::size_t kHeaderLen = 50;
inline constexpr std::uint8_t kKindBiometric = 1;
inline constexpr std::uint8_t kKindPin = 2;

// The values are the list order, from 0.
#define KELO_QUICK_UNLOCK_BLOB_ERROR_KINDS(X) \
  X(HeaderTooShort)                           \
  X(MagicMismatch)                            \
  X(ProtocolVersionMismatch)                  \
  X(InvalidKind)                              \
  X(CiphertextLenMismatch)                    \
  X(CiphertextTruncated)                      \
  X(AeadFail)                                 \
  X(PlaintextLenMismatch)                     \
  X(RandomnessUnavailable)
enum class QuickUnlockBlobError : std::uint8_t { KELO_QUICK_UNLOCK_BLOB_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(QuickUnlockBlobError e) noexcept;

struct QuickUnlockHeader {
  std::array<std::uint8_t, 16> credential_salt{};
  std::uint8_t kind = 0;
};

// `id` is the vault's account-number hash.
kelo::Result<std::vector<std::uint8_t>, QuickUnlockBlobError> encode_quick_unlock_blob(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id,
    std::uint8_t kind, std::span<const std::uint8_t, 16> credential_salt,
    std::span<const std::uint8_t, 32> root_key);
kelo::Result<std::vector<std::uint8_t>, QuickUnlockBlobError> encode_quick_unlock_blob_raw(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id,
    std::uint8_t kind, std::span<const std::uint8_t, 16> credential_salt,
    std::span<const std::uint8_t, 32> root_key, std::span<const std::uint8_t, 24> nonce);
// Salt and kind without a key, so the caller can derive the key first.
kelo::Result<QuickUnlockHeader, QuickUnlockBlobError> parse_quick_unlock_header(
    std::span<const std::uint8_t> blob);
kelo::Result<kelo::SecretArray<32>, QuickUnlockBlobError> decode_quick_unlock_blob(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id,
    std::span<const std::uint8_t> blob);

}  // namespace protocol::quick_unlock_blob
