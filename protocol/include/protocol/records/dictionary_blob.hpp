// The personal spell-check dictionary (`vault.dictionary`).
// Singleton framing: "KLD1" with v0.1 associated data, "KLD5" with v0.2,
// plaintext cap 4 MiB. The format byte names the payload encoding: 2 is
// written, 1 (the older encoding) and 2 are read; the reader takes it from
// byte 5 of the blob. Bytes after the sealed part are ignored.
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

namespace protocol::dictionary_blob {

inline constexpr std::size_t kPlaintextCap = 4u * 1024 * 1024;
inline constexpr std::uint8_t kFormatCurrent = 2;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_dictionary_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext);
// Writes the caller's format byte (a reseal keeps the old blob's encoding).
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError>
encode_dictionary_blob_versioned_with_format(aead::AadVersion version, std::span<const std::uint8_t, 32> key,
                                             const protocol::types::AccountNumberHash& vault_id,
                                             std::span<const std::uint8_t> plaintext, std::uint8_t format);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_dictionary_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);

}  // namespace protocol::dictionary_blob
