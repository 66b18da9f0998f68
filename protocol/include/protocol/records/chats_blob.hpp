// One chat conversation (`chats/<conversation id hex>`).
// Record framing: the envelope layout with the protocol version in byte 4
// ("KLJ1" 0x01 for v0.1, "KLJ5" 0x02 for v0.2), format byte 1, associated
// data over the purpose label, the record's own id and the vault id; cap
// 16777216 bytes; bytes after the sealed part are refused before opening (Truncated).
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

namespace protocol::chats_blob {

inline constexpr std::size_t kPlaintextCap = 16u * 1024 * 1024;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_chats_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> conversation_id, std::span<const std::uint8_t> plaintext);
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_chats_blob_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> conversation_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce);
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_chats_blob_v0_2_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> conversation_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_chats_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> conversation_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::chats_blob
