// The attachment reference index (`vault.attachment-refs`): which
// attachments each note embeds, as of the note version it was read from.
// Envelope framing: "KLR1", format byte 1 (the only one read), v0.1
// associated data over the purpose label and the vault id in every vault
// generation; plaintext cap 67108864 bytes; bytes after the sealed part are
// ignored.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::attachment_refs_blob {

inline constexpr std::size_t kPlaintextCap = 64u * 1024 * 1024;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_attachment_refs_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_attachment_refs_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);

}  // namespace protocol::attachment_refs_blob
