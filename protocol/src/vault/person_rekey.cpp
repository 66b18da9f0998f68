/*
 * Moves a note or attachment blob from an old items key to a new one by opening its wrapped file
 * key and sealing that key again. The content bytes are copied over unchanged, since the file key
 * stays the same. The magic selects the associated data, and both kinds of blob then go through
 * the same helper that writes the new wrap. Unwrap is reported for blobs that can't be recognised
 * or opened, Rewrap for a failure to seal.
 */
#include "protocol/vault/person_rekey.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "vault/item_blob.hpp"

namespace protocol::person_rekey {
namespace fb = protocol::format_bytes;
namespace ib = protocol::item_blob;

namespace {

// Only the head needs to be there; the rest is not examined.
bool head_ok(std::span<const std::uint8_t> blob) {
  // The length is tested first so that the read at offset 46 stays in bounds. The 112 bytes end
  // where the wrapped key does: 48 + 64.
  return blob.size() >= ib::kHeadLen && fb::be16(blob, ib::kOffWrappedKeyLen) == ib::kWrappedKeyLen;
}

// Call only after head_ok has passed, since the slices at offsets 22 and 48 need a full head.
kelo::Result<kelo::SecretArray<32>, RekeyError> unwrap(std::span<const std::uint8_t> blob,
                                                       std::span<const std::uint8_t, 32> old_items_key,
                                                       std::span<const std::uint8_t> aad) {
  auto opened = protocol::aead::aead_open_ctx(old_items_key, fb::fixed<24>(blob, ib::kOffWrapNonce),
                                              blob.subspan(ib::kOffWrappedKey, ib::kWrappedKeyLen), aad);
  if (!opened || opened->size() != 32) return kelo::err(RekeyError::Unwrap);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

// A copy of the blob with the new wrap nonce and wrapped key in place.
kelo::Result<std::vector<std::uint8_t>, RekeyError> rewrap(std::span<const std::uint8_t> blob,
                                                           const kelo::SecretArray<32>& file_key,
                                                           std::span<const std::uint8_t, 32> new_items_key,
                                                           std::span<const std::uint8_t, 24> new_wrap_nonce,
                                                           std::span<const std::uint8_t> aad) {
  // Callers have parsed the header already; this keeps the writes below in
  // bounds whatever a future caller hands in.
  if (blob.size() < ib::kOffWrappedKey + ib::kWrappedKeyLen ||
      blob.size() < ib::kOffWrapNonce + new_wrap_nonce.size())
    return kelo::err(RekeyError::Rewrap);
  // The ids do not change, so the associated data used for opening serves again. The nonce must be
  // one not yet used with new_items_key.
  auto sealed = protocol::aead::aead_seal_ctx(new_items_key, new_wrap_nonce, file_key.span(), aad);
  // Any other length would overrun or underfill the 64-byte slot, which is followed directly by
  // the content nonce.
  if (!sealed || sealed->size() != ib::kWrappedKeyLen) return kelo::err(RekeyError::Rewrap);
  std::vector<std::uint8_t> out(blob.begin(), blob.end());
  // Only bytes 22-45 and 48-111 change; the length field at 46 and everything from 112 on stay as
  // copied.
  std::copy(new_wrap_nonce.begin(), new_wrap_nonce.end(), out.begin() + ib::kOffWrapNonce);
  std::copy(sealed->begin(), sealed->end(), out.begin() + ib::kOffWrappedKey);
  return out;
}

}  // namespace

kelo::Result<RekeyedNote, RekeyError> rekey_note_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 16> note_id,
    std::span<const std::uint8_t, 16> items_key_id, std::span<const std::uint8_t, 32> old_items_key,
    std::span<const std::uint8_t, 32> new_items_key, std::span<const std::uint8_t, 24> new_wrap_nonce) {
  std::vector<std::uint8_t> aad;
  kelo::SecretArray<32> item_key;
  if (fb::has_magic(blob, "NC05")) {
    // This kind is rekeyed from its head alone, without opening the document.
    if (!head_ok(blob)) return kelo::err(RekeyError::Unwrap);
    aad = protocol::aead::aad_nc05_item_key_wrap(items_key_id, note_id);
    auto k = unwrap(blob, old_items_key, aad);
    if (!k) return kelo::err(k.error());
    item_key = std::move(*k);
  } else {
    // All other magics end up here, and decode_note refuses anything but KL01. It opens the text
    // as well, so a note whose content does not decrypt is not rekeyed.
    auto note = protocol::blob::decode_note(blob, note_id, old_items_key, items_key_id);
    if (!note) return kelo::err(RekeyError::Unwrap);
    // Cloned before wipe(), which replaces the note's own key.
    item_key = note->item_key().clone();
    note->wipe();
    aad = protocol::aead::aad_note_item_key_wrap(items_key_id, note_id);
  }
  auto out = rewrap(blob, item_key, new_items_key, new_wrap_nonce, aad);
  if (!out) return kelo::err(out.error());
  RekeyedNote r;
  r.blob = std::move(*out);
  std::copy(note_id.begin(), note_id.end(), r.note_id.begin());
  // Moved only now because rewrap above still had to read it.
  r.item_key = std::move(item_key);
  std::copy(new_wrap_nonce.begin(), new_wrap_nonce.end(), r.wrap_nonce.begin());
  return r;
}

kelo::Result<std::vector<std::uint8_t>, RekeyError> rekey_attachment_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t, 16> items_key_id, std::span<const std::uint8_t, 32> old_items_key,
    std::span<const std::uint8_t, 32> new_items_key, std::span<const std::uint8_t, 24> new_wrap_nonce) {
  namespace ab = protocol::attachment_blob;
  std::vector<std::uint8_t> aad;
  if (fb::has_magic(blob, "KLA1"))
    aad = ab::aad_wrap_attachment_key(items_key_id, attachment_id);
  else if (fb::has_magic(blob, "KLA5"))
    aad = ab::aad_wrap_attachment_key_v0_2(items_key_id, attachment_id);
  else
    return kelo::err(RekeyError::Unwrap);
  if (!head_ok(blob)) return kelo::err(RekeyError::Unwrap);
  auto key = unwrap(blob, old_items_key, aad);
  if (!key) return kelo::err(key.error());
  // Unlike the note version, this hands back the blob alone; the attachment key is not passed to
  // the caller.
  return rewrap(blob, *key, new_items_key, new_wrap_nonce, aad);
}

std::string_view to_string(RekeyError e) noexcept {
  return KELO_ENUM_NAMES(RekeyError, KELO_PERSON_REKEY_ERROR_KINDS).name(e, "Unwrap");
}

}  // namespace protocol::person_rekey
