// The vault label blob "KLL1" (`vault.label`): the vault's display label
// sealed under a per-vault label key from the desktop keychain, readable
// before the vault itself is unlocked. Bound to the registry vault id.
//
//   0 "KLL1" | 4 0x01 | 5 vault id(16) | 21 nonce(24) | 45 L (u32, <= 4128) |
//   49 sealed label (label <= 4096 bytes, + 32)        total exactly 49 + L
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/uuid.hpp"
#include "kelo/zeroizing.hpp"

namespace protocol::vault_label_blob {

inline constexpr std::size_t kHeaderLen = 49;
inline constexpr std::size_t kMaxLabelLen = 4096;
inline constexpr std::size_t kMaxSealedLen = kMaxLabelLen + 32;

enum class VaultLabelBlobError : std::uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  ProtocolVersionMismatch = 2,
  VaultIdMismatch = 3,
  CiphertextLenOverflow = 4,
  CiphertextTruncated = 5,
  TrailingBytes = 6,
  AeadFail = 7,
  RandomnessUnavailable = 8,
};

// The fixed reason text logged when a label does not open.
std::string_view to_string(VaultLabelBlobError e) noexcept;

kelo::Result<std::vector<std::uint8_t>, VaultLabelBlobError> encode_vault_label_blob(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& vault_id,
    std::span<const std::uint8_t> label);
kelo::Result<std::vector<std::uint8_t>, VaultLabelBlobError> encode_vault_label_blob_raw(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& vault_id,
    std::span<const std::uint8_t> label, std::span<const std::uint8_t, 24> nonce);
// The label bytes (UTF-8 is the caller's check).
kelo::Result<kelo::SecretBytes, VaultLabelBlobError> decode_vault_label_blob(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& expected_vault_id,
    std::span<const std::uint8_t> blob);

}  // namespace protocol::vault_label_blob
