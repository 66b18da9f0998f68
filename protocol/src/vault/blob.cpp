/*
 * Seals a note's text in two layers and opens it again: an item key encrypts the text, and the
 * items key encrypts that item key. Decoding yields an object that holds the text, the item key
 * and the blob's first 112 bytes, enough to seal edited text later without the items key. An
 * update therefore repeats the wrapped key and replaces only the content nonce, length and
 * ciphertext.
 */
#include "protocol/vault/blob.hpp"

#include <algorithm>

#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "vault/item_blob.hpp"

namespace protocol::blob {
namespace ib = protocol::item_blob;

namespace {

constexpr std::string_view kMagic = "KL01";
constexpr std::uint8_t kVersion = 0x01;

}  // namespace

// Overwrites the whole capacity, not just the current length, because bytes past the end may still
// hold earlier text. This must precede clear(), which drops the length without promising to erase.
// The item key is replaced by a default one, so the object must not be used for an update
// afterwards.
void DecryptedNote::wipe() noexcept {
  kelo::secure_wipe(text_.data(), text_.capacity());
  text_.clear();
  item_key_ = kelo::SecretArray<32>();
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_new_note(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t> text) {
  // Item key, wrap nonce, content nonce, drawn in that order.
  kelo::SecretArray<80> fresh;
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(fresh.span())) return kelo::err(ProtocolError::Csprng);
  const auto s = std::span<const std::uint8_t, 80>(fresh.span());
  return encode_new_note_blob_raw(items_key, items_key_id, note_id, s.subspan<0, 32>(),
                                  s.subspan<32, 24>(), s.subspan<56, 24>(), text);
}

// Neither nonce may be used twice with its key: the wrap nonce under the items key, the content
// nonce under the item key.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_new_note_blob_raw(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t, 32> item_key,
    std::span<const std::uint8_t, 24> wrap_nonce, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> text) {
  if (text.size() > MAX_PLAINTEXT_LEN) return kelo::err(ProtocolError::PlaintextTooLarge);
  auto wrapped = protocol::aead::aead_seal_ctx(items_key, wrap_nonce, item_key,
                                               protocol::aead::aad_note_item_key_wrap(items_key_id, note_id));
  if (!wrapped) return kelo::err(wrapped.error());
  auto sealed = protocol::aead::aead_seal_ctx(item_key, content_nonce, text,
                                              protocol::aead::aad_note_content_encrypt(items_key_id, note_id));
  if (!sealed) return kelo::err(sealed.error());
  std::vector<std::uint8_t> out;
  // Sealing adds 32 bytes, so 100 bytes of text become 132 of ciphertext and a blob of 140 + 132 =
  // 272 bytes.
  out.reserve(kHeaderLen + sealed->size());
  ib::write_head(out, kMagic, kVersion, items_key_id, wrap_nonce, *wrapped);
  ib::write_content(out, content_nonce, *sealed);
  return out;
}

kelo::Result<DecryptedNote, NoteBlobError> decode_note(std::span<const std::uint8_t> blob,
                                                       std::span<const std::uint8_t, 16> note_id,
                                                       std::span<const std::uint8_t, 32> items_key,
                                                       std::span<const std::uint8_t, 16> expected_items_key_id,
                                                       DecodeStage* stage) {
  // Callers get the same error value for every failure; the step that failed goes out through
  // `stage`, which may be null and is left untouched on success.
  auto fail = [&](DecodeStage s) {
    if (stage) *stage = s;
    return kelo::err(NoteBlobError{});
  };
  const auto v = ib::parse(blob, kMagic, kVersion, MAX_PLAINTEXT_LEN);
  if (!v) return fail(DecodeStage::Parse);
  if (!std::equal(v->items_key_id.begin(), v->items_key_id.end(), expected_items_key_id.begin()))
    return fail(DecodeStage::ItemsKeyIdMismatch);
  // note_id is not stored in the blob. It enters only as associated data, so a blob presented
  // under another note's id fails here.
  auto opened_key = protocol::aead::aead_open_ctx(
      items_key, v->wrap_nonce, v->wrapped_key,
      protocol::aead::aad_note_item_key_wrap(expected_items_key_id, note_id));
  if (!opened_key || opened_key->size() != 32) return fail(DecodeStage::OuterAead);
  kelo::SecretArray<32> item_key(std::span<const std::uint8_t, 32>(opened_key->data(), 32));
  auto text = protocol::aead::aead_open_ctx(
      item_key.span(), v->content_nonce, v->ciphertext,
      protocol::aead::aad_note_content_encrypt(expected_items_key_id, note_id));
  if (!text) return fail(DecodeStage::InnerAead);
  // Kept so that encode_update_blob_raw can repeat the wrapped key byte for byte; parse has
  // already ensured that there are at least 140 bytes to copy from.
  std::array<std::uint8_t, kHeadLen> head{};
  std::copy_n(blob.begin(), kHeadLen, head.begin());
  std::array<std::uint8_t, 16> id{};
  std::copy(note_id.begin(), note_id.end(), id.begin());
  return DecryptedNote(std::move(*text), head, id, std::move(item_key));
}

// Consumes the note even when the random source fails, so a caller who wants to retry must decode
// again. The item key stays the same across updates, which is why each one needs a new nonce.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_update(DecryptedNote&& note,
                                                                     std::span<const std::uint8_t> text) {
  DecryptedNote owned = std::move(note);
  kelo_core::rng::OsRng rng;
  std::array<std::uint8_t, 24> nonce{};
  if (!rng.try_fill_bytes(nonce)) return kelo::err(ProtocolError::Csprng);
  return encode_update_blob_raw(std::move(owned), nonce, text);
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_update_blob_raw(
    DecryptedNote&& note, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> text) {
  DecryptedNote owned = std::move(note);  // wiped when this scope ends, on every path
  if (text.size() > MAX_PLAINTEXT_LEN) return kelo::err(ProtocolError::PlaintextTooLarge);
  const auto& head = owned.head();
  const auto items_key_id = std::span<const std::uint8_t, 16>(head.data() + kOffItemsKeyId, 16);
  auto sealed = protocol::aead::aead_seal_ctx(
      owned.item_key().span(), content_nonce, text,
      protocol::aead::aad_note_content_encrypt(items_key_id, owned.note_id()));
  if (!sealed) return kelo::err(sealed.error());
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + sealed->size());
  out.insert(out.end(), head.begin(), head.end());
  ib::write_content(out, content_nonce, *sealed);
  return out;
}

}  // namespace protocol::blob
