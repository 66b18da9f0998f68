// The chats catalog (`vault.chats`): the catalog of chat conversations.
// Singleton framing: "KLM1" with v0.1 associated data, "KLM5" with v0.2,
// format byte 1, plaintext cap 4194304 bytes. Bytes after the sealed part are refused (Truncated), after opening.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::chats_catalog_blob {

inline constexpr std::size_t kPlaintextCap = 4u * 1024 * 1024;
using ChatsCatalogError = protocol::blob_envelope::EnvelopeError;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_chats_catalog_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_chats_catalog_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);
// The version from the blob's magic.
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_chats_catalog_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::chats_catalog_blob
