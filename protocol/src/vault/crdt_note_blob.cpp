/*
 * Seals and opens a whole document in the same two-layer layout as the KL01 notes, under its own
 * magic, version and associated data. Encoding draws a new item key on each call, so there is no
 * update step that reuses a wrapped key. Decoding returns only the document bytes and hands back
 * neither the item key nor the head.
 */
#include "protocol/vault/crdt_note_blob.hpp"

#include <algorithm>

#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "vault/item_blob.hpp"

namespace protocol::crdt_note_blob {
namespace ib = protocol::item_blob;

namespace {

constexpr std::string_view kMagic = "NC05";
constexpr std::uint8_t kVersion = 0x02;

}  // namespace

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_crdt_note_blob(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t> document) {
  // One draw supplies the item key (32), wrap nonce (24) and content nonce (24), and a failed draw
  // ends the call before anything is sealed.
  kelo::SecretArray<80> fresh;
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(fresh.span())) return kelo::err(ProtocolError::Csprng);
  const auto s = std::span<const std::uint8_t, 80>(fresh.span());
  return encode_crdt_note_blob_raw(items_key, items_key_id, note_id, s.subspan<0, 32>(),
                                   s.subspan<32, 24>(), s.subspan<56, 24>(), document);
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_crdt_note_blob_raw(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t, 32> item_key,
    std::span<const std::uint8_t, 24> wrap_nonce, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> document) {
  // The limit is the one used for KL01 notes, and decoding passes the same value to parse, so a
  // document accepted here fits the length range there.
  if (document.size() > protocol::blob::MAX_PLAINTEXT_LEN)
    return kelo::err(ProtocolError::PlaintextTooLarge);
  auto wrapped = protocol::aead::aead_seal_ctx(items_key, wrap_nonce, item_key,
                                               protocol::aead::aad_nc05_item_key_wrap(items_key_id, note_id));
  if (!wrapped) return kelo::err(wrapped.error());
  auto sealed = protocol::aead::aead_seal_ctx(item_key, content_nonce, document,
                                              protocol::aead::aad_nc05_content_encrypt(items_key_id, note_id));
  if (!sealed) return kelo::err(sealed.error());
  std::vector<std::uint8_t> out;
  // An empty document gives 32 bytes of ciphertext, the least that parse accepts, and a blob of
  // 172 bytes.
  out.reserve(ib::kHeaderLen + sealed->size());
  ib::write_head(out, kMagic, kVersion, items_key_id, wrap_nonce, *wrapped);
  ib::write_content(out, content_nonce, *sealed);
  return out;
}

kelo::Result<kelo::SecretBytes, NoteBlobError> decode_crdt_note_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 16> note_id,
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> expected_items_key_id,
    DecodeStage* stage) {
  auto fail = [&](DecodeStage s) {
    if (stage) *stage = s;
    return kelo::err(NoteBlobError{});
  };
  const auto v = ib::parse(blob, kMagic, kVersion, protocol::blob::MAX_PLAINTEXT_LEN);
  if (!v) return fail(DecodeStage::Parse);
  // Checked before any key is used, so a blob that names a different items key is reported as such
  // and not as a failed decryption.
  if (!std::equal(v->items_key_id.begin(), v->items_key_id.end(), expected_items_key_id.begin()))
    return fail(DecodeStage::ItemsKeyIdMismatch);
  auto opened_key = protocol::aead::aead_open_ctx(
      items_key, v->wrap_nonce, v->wrapped_key,
      protocol::aead::aad_nc05_item_key_wrap(expected_items_key_id, note_id));
  if (!opened_key || opened_key->size() != 32) return fail(DecodeStage::OuterAead);
  // The fixed-size span needs exactly 32 bytes, which the test above has settled.
  const kelo::SecretArray<32> item_key(std::span<const std::uint8_t, 32>(opened_key->data(), 32));
  auto doc = protocol::aead::aead_open_ctx(
      item_key.span(), v->content_nonce, v->ciphertext,
      protocol::aead::aad_nc05_content_encrypt(expected_items_key_id, note_id));
  if (!doc) return fail(DecodeStage::InnerAead);
  return std::move(*doc);
}

}  // namespace protocol::crdt_note_blob
