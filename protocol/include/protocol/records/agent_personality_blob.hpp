// The agent personality (`vault.personality`).
// Singleton framing: "KLZ1" with v0.1 associated data, "KLZ5" with v0.2,
// format byte 1, plaintext cap 262144 bytes. Bytes after the sealed part are refused (Truncated), after opening.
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

namespace protocol::agent_personality_blob {

inline constexpr std::size_t kPlaintextCap = 256u * 1024;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_personality_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_agent_personality_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);

}  // namespace protocol::agent_personality_blob
