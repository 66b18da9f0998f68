// The extracted-text blob "KLE1" (`attachments-text`): the text extracted
// from one attachment, sealed in the envelope layout and bound to the vault
// id, the attachment id and the extractor version (3).
//
//   0 "KLE1" | 4 protocol_version 0x01 | 5 extractor_version 0x03 |
//   6 nonce(24) | 30 ciphertext_len N (u32) | 34 ciphertext; trailing ignored
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::attachment_text_blob {

inline constexpr std::size_t kPlaintextCap = 4u * 1024 * 1024;  // inclusive
inline constexpr std::uint8_t kExtractorVersion = 0x03;

// The codes of the blob envelope, with texts of their own.
enum class AttachmentTextBlobError : std::uint8_t {
  TooShort = 0,
  MagicMismatch = 1,
  VersionMismatch = 2,
  ExtractorVersionUnsupported = 3,
  CiphertextTooLarge = 4,
  Truncated = 5,
  AeadFailure = 6,
  PlaintextTooLarge = 7,
  Csprng = 8,
};

std::string_view to_string(AttachmentTextBlobError e) noexcept;

kelo::Result<std::vector<std::uint8_t>, AttachmentTextBlobError> encode_attachment_text_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> plaintext);
kelo::Result<std::vector<std::uint8_t>, AttachmentTextBlobError> encode_attachment_text_blob_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t, 24> nonce);
kelo::Result<kelo::SecretBytes, AttachmentTextBlobError> decode_attachment_text_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::attachment_text_blob
