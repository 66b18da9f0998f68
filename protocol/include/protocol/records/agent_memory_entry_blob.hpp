// One agent memory entry (`memories/<entry id hex>`).
// Record framing: the envelope layout with the protocol version in byte 4
// ("KLX1" 0x01 for v0.1, "KLX5" 0x02 for v0.2), format byte 1, associated
// data over the purpose label, the record's own id and the vault id; cap
// 262144 bytes; bytes after the sealed part are refused after opening (Truncated).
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

namespace protocol::agent_memory_entry_blob {

inline constexpr std::size_t kPlaintextCap = 256u * 1024;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext);
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce);
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_v0_2_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_agent_memory_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::agent_memory_entry_blob
