// Attachments: the content-addressed attachment id, and the sealed
// attachment blob "KLA1" (protocol v0.1) / "KLA5" (v0.2). The blob has the
// 140-byte header of a note blob (protocol/vault/blob.hpp); a random per-file key
// is sealed under the items key, and the content under the per-file key. The
// attachment id and the content type are bound through the associated data,
// not stored.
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
#include "protocol/crypto/aad_version.hpp"

namespace protocol::attachment_blob {

inline constexpr std::size_t kMaxContentLen = 64u * 1024 * 1024;  // inclusive
inline constexpr std::size_t kMaxContentTypeLen = 65535;

// The values are the list order, from 0.
#define KELO_ATTACHMENT_BLOB_ERROR_KINDS(X) X(Crypto) X(Csprng) X(TooLarge)
enum class AttachmentBlobError : std::uint8_t { KELO_ATTACHMENT_BLOB_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(AttachmentBlobError e) noexcept;

using AttachmentId = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of the bytes under a subkey of `vault_key` (the root key):
// the same bytes give the same id in one vault and another id elsewhere.
AttachmentId compute_attachment_id(std::span<const std::uint8_t, 32> vault_key,
                                   std::span<const std::uint8_t> content);

// Associated data: version prefix, items-key id, attachment id, and for the
// content seals the content type behind a 16-bit length. A content type over
// 65535 bytes cannot be bound: the encoders and decoders refuse it (Crypto),
// and the content builders treat it as a programming error and abort.
std::vector<std::uint8_t> aad_wrap_attachment_key(std::span<const std::uint8_t, 16> items_key_id,
                                                  std::span<const std::uint8_t, 32> attachment_id);
std::vector<std::uint8_t> aad_wrap_attachment_key_v0_2(std::span<const std::uint8_t, 16> items_key_id,
                                                       std::span<const std::uint8_t, 32> attachment_id);
std::vector<std::uint8_t> aad_encrypt_attachment(std::span<const std::uint8_t, 16> items_key_id,
                                                 std::span<const std::uint8_t, 32> attachment_id,
                                                 std::span<const std::uint8_t> content_type);
std::vector<std::uint8_t> aad_encrypt_attachment_v0_2(std::span<const std::uint8_t, 16> items_key_id,
                                                      std::span<const std::uint8_t, 32> attachment_id,
                                                      std::span<const std::uint8_t> content_type);

using Encoded = kelo::Result<std::vector<std::uint8_t>, AttachmentBlobError>;

Encoded encode_attachment_blob(std::span<const std::uint8_t, 32> items_key,
                               std::span<const std::uint8_t, 16> items_key_id,
                               std::span<const std::uint8_t, 32> attachment_id,
                               std::span<const std::uint8_t> content_type,
                               std::span<const std::uint8_t> content);
Encoded encode_attachment_blob_v0_2(std::span<const std::uint8_t, 32> items_key,
                                    std::span<const std::uint8_t, 16> items_key_id,
                                    std::span<const std::uint8_t, 32> attachment_id,
                                    std::span<const std::uint8_t> content_type,
                                    std::span<const std::uint8_t> content);
Encoded encode_attachment_blob_raw(std::span<const std::uint8_t, 32> items_key,
                                   std::span<const std::uint8_t, 16> items_key_id,
                                   std::span<const std::uint8_t, 32> attachment_id,
                                   std::span<const std::uint8_t> content_type,
                                   std::span<const std::uint8_t> content,
                                   std::span<const std::uint8_t, 32> file_key,
                                   std::span<const std::uint8_t, 24> wrap_nonce,
                                   std::span<const std::uint8_t, 24> content_nonce);
Encoded encode_attachment_blob_v0_2_raw(std::span<const std::uint8_t, 32> items_key,
                                        std::span<const std::uint8_t, 16> items_key_id,
                                        std::span<const std::uint8_t, 32> attachment_id,
                                        std::span<const std::uint8_t> content_type,
                                        std::span<const std::uint8_t> content,
                                        std::span<const std::uint8_t, 32> file_key,
                                        std::span<const std::uint8_t, 24> wrap_nonce,
                                        std::span<const std::uint8_t, 24> content_nonce);
Encoded encode_attachment_blob_versioned(aead::AadVersion version, std::span<const std::uint8_t, 32> items_key,
                                         std::span<const std::uint8_t, 16> items_key_id,
                                         std::span<const std::uint8_t, 32> attachment_id,
                                         std::span<const std::uint8_t> content_type,
                                         std::span<const std::uint8_t> content);

// Reads both generations ("KLA5" goes to the v0.2 reader). Every failure is
// Crypto; nothing partial is returned.
kelo::Result<kelo::SecretBytes, AttachmentBlobError> decode_attachment_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id);
kelo::Result<kelo::SecretBytes, AttachmentBlobError> decode_attachment_blob_v0_2(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id);

}  // namespace protocol::attachment_blob
