// Note blobs, generation "NC05" (protocol v0.2): the note's serialized CRDT
// document, opaque here apart from the 16 MiB cap. Same 140-byte header and
// envelope encryption as "KL01" (protocol/vault/blob.hpp) with version byte 0x02
// and the v0.2 associated data. Every write seals a brand-new blob with a
// fresh item key and fresh nonces; there is no update operation.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/blob.hpp"

namespace protocol::crdt_note_blob {

using protocol::blob::DecodeStage;
using protocol::blob::NoteBlobError;
using protocol::error::ProtocolError;

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_crdt_note_blob(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t> document);

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_crdt_note_blob_raw(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t, 32> item_key,
    std::span<const std::uint8_t, 24> wrap_nonce, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> document);

// The document bytes; the item key is wiped. `stage` as in decode_note.
kelo::Result<kelo::SecretBytes, NoteBlobError> decode_crdt_note_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 16> note_id,
    std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id, DecodeStage* stage = nullptr);

}  // namespace protocol::crdt_note_blob
