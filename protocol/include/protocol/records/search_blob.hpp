// The search index snapshot (`vault.search`); its envelope header also
// names the snapshot for the delta log (protocol/records/search_delta.hpp).
// Envelope framing: "KLS1", format byte 1 (the only one read), v0.1
// associated data over the purpose label and the vault id in every vault
// generation; plaintext cap 268435456 bytes; bytes after the sealed part are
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

namespace protocol::search_blob {

inline constexpr std::size_t kPlaintextCap = 256u * 1024 * 1024;
using SearchBlobError = protocol::blob_envelope::EnvelopeError;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_search_index_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> plaintext);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_search_index_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::search_blob
