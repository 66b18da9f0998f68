/*
 * Seals an attachment in two layers and opens it again: a per-file key encrypts the content, and
 * the items key encrypts that file key. The public encoders and decoders pick a generation, v0.1
 * or v0.2, and pass it to encode_with or decode_with, which hold the shared steps. Fresh encoding
 * first draws the file key and nonces, while the raw variants take them from the caller. Both
 * layers bind the items key id and the attachment id as associated data, so decoding needs the
 * same values again.
 */
#include "protocol/vault/attachment_blob.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"
#include "vault/item_blob.hpp"

namespace protocol::attachment_blob {
namespace ib = protocol::item_blob;
namespace fb = protocol::format_bytes;
using protocol::aead::AadVersion;

namespace {

// The three values that change together between blob generations. Sealing and opening must use the
// same row: a KLA1 blob goes with version byte 0x01 and v0.1 associated data, so changing one
// field alone would leave stored blobs unopenable.
struct Generation {
  std::string_view magic;
  std::uint8_t version;
  AadVersion aad;
};
constexpr Generation kV0_1{"KLA1", 0x01, AadVersion::V0_1};
constexpr Generation kV0_2{"KLA5", 0x02, AadVersion::V0_2};

// Associated data of the wrapped file key: the version's opening, the 16-byte items key id, then
// the 32-byte attachment id. The order is part of the stored format, since the AEAD opens only
// with identical bytes. A wrapped key copied into another attachment's blob therefore fails to
// open.
std::vector<std::uint8_t> wrap_aad(AadVersion v, std::span<const std::uint8_t, 16> items_key_id,
                                   std::span<const std::uint8_t, 32> attachment_id) {
  auto aad = protocol::aead::aad_begin(v);
  protocol::aead::aad_push_bytes(aad, items_key_id);
  protocol::aead::aad_push_bytes(aad, attachment_id);
  return aad;
}

// Extends the wrap data with the content type, so the content layer also fails when the type
// differs: sealed as image/png, a blob does not open as text/html.
std::vector<std::uint8_t> content_aad(AadVersion v, std::span<const std::uint8_t, 16> items_key_id,
                                      std::span<const std::uint8_t, 32> attachment_id,
                                      std::span<const std::uint8_t> content_type) {
  // Callers check the length first; a longer type cannot be bound faithfully.
  if (content_type.size() > kMaxContentTypeLen) std::abort();
  auto aad = wrap_aad(v, items_key_id, attachment_id);
  // The length goes in as two big-endian bytes: image/png has 9 characters, so 0x00 0x09 precedes
  // it.
  fb::append_be16(aad, static_cast<std::uint16_t>(content_type.size()));
  protocol::aead::aad_push_bytes(aad, content_type);
  return aad;
}

// Does the sealing for both generations and has no randomness of its own, so equal inputs give
// equal blobs. The caller must not repeat wrap_nonce under one items key, nor content_nonce under
// one file key: a repeated nonce breaks the AEAD's guarantees.
Encoded encode_with(const Generation& g, std::span<const std::uint8_t, 32> items_key,
                    std::span<const std::uint8_t, 16> items_key_id,
                    std::span<const std::uint8_t, 32> attachment_id,
                    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t> content,
                    std::span<const std::uint8_t, 32> file_key, std::span<const std::uint8_t, 24> wrap_nonce,
                    std::span<const std::uint8_t, 24> content_nonce) {
  if (content.size() > kMaxContentLen) return kelo::err(AttachmentBlobError::TooLarge);
  // Has to come before content_aad, which aborts the process on a type this long instead of
  // returning an error.
  if (content_type.size() > kMaxContentTypeLen) return kelo::err(AttachmentBlobError::Crypto);
  auto wrapped = protocol::aead::aead_seal_ctx(items_key, wrap_nonce, file_key,
                                               wrap_aad(g.aad, items_key_id, attachment_id));
  if (!wrapped) return kelo::err(AttachmentBlobError::Crypto);
  auto sealed = protocol::aead::aead_seal_ctx(file_key, content_nonce, content,
                                              content_aad(g.aad, items_key_id, attachment_id, content_type));
  if (!sealed) return kelo::err(AttachmentBlobError::Crypto);
  std::vector<std::uint8_t> out;
  out.reserve(ib::kHeaderLen + sealed->size());
  // Both writers append to out, so the head goes first. Neither is given the content type or the
  // attachment id; a reader has to know them from elsewhere.
  ib::write_head(out, g.magic, g.version, items_key_id, wrap_nonce, *wrapped);
  ib::write_content(out, content_nonce, *sealed);
  return out;
}

Encoded encode_fresh(const Generation& g, std::span<const std::uint8_t, 32> items_key,
                     std::span<const std::uint8_t, 16> items_key_id,
                     std::span<const std::uint8_t, 32> attachment_id,
                     std::span<const std::uint8_t> content_type, std::span<const std::uint8_t> content) {
  // Per-file key, wrap nonce, content nonce, drawn in that order.
  kelo::SecretArray<80> fresh;
  kelo_core::rng::OsRng rng;
  // A failed draw ends here, before anything is sealed with key bytes that were not filled.
  if (!rng.try_fill_bytes(fresh.span())) return kelo::err(AttachmentBlobError::Csprng);
  // The 80 bytes split as 0 to 31 for the file key, 32 to 55 for the wrap nonce and 56 to 79 for
  // the content nonce.
  const auto s = std::span<const std::uint8_t, 80>(fresh.span());
  return encode_with(g, items_key, items_key_id, attachment_id, content_type, content, s.subspan<0, 32>(),
                     s.subspan<32, 24>(), s.subspan<56, 24>());
}

// Reverses encode_with: parse, match the key id, unwrap the file key, open the content. The
// content type and attachment id come from the caller and are confirmed only by the AEAD checks.
// Every refusal returns the same Crypto error, so the caller cannot tell a wrong key from a
// damaged blob.
kelo::Result<kelo::SecretBytes, AttachmentBlobError> decode_with(
    const Generation& g, std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id) {
  const auto fail = kelo::err(AttachmentBlobError::Crypto);
  if (content_type.size() > kMaxContentTypeLen) return fail;
  const auto v = ib::parse(blob, g.magic, g.version, kMaxContentLen);
  if (!v) return fail;
  // A blob marked with another items key id is refused here without trying to decrypt. Past this
  // line the parsed id and the expected id are equal, so either would give the same associated
  // data.
  if (!std::equal(v->items_key_id.begin(), v->items_key_id.end(), expected_items_key_id.begin())) return fail;
  auto opened_key = protocol::aead::aead_open_ctx(items_key, v->wrap_nonce, v->wrapped_key,
                                                  wrap_aad(g.aad, expected_items_key_id, attachment_id));
  // The length test must precede the fixed 32-byte span below, which is built without a check of
  // its own: a 31-byte result would be read past its end.
  if (!opened_key || opened_key->size() != 32) return fail;
  const kelo::SecretArray<32> file_key(std::span<const std::uint8_t, 32>(opened_key->data(), 32));
  auto content = protocol::aead::aead_open_ctx(
      file_key.span(), v->content_nonce, v->ciphertext,
      content_aad(g.aad, expected_items_key_id, attachment_id, content_type));
  if (!content) return fail;
  return std::move(*content);
}

}  // namespace

// Derives a subkey from the vault key and returns HMAC-SHA256 of the content under it, so equal
// content in one vault gets the same id and another vault key gives a different one. The decoders
// do not recompute it; a caller who wants the id checked against opened content has to call this.
AttachmentId compute_attachment_id(std::span<const std::uint8_t, 32> vault_key,
                                   std::span<const std::uint8_t> content) {
  const auto subkey =
      protocol::subkey::derive_with_context(vault_key, protocol::labels::bytes_of(protocol::labels::ATTACHMENT_ID_SUBKEY));
  AttachmentId id{};
  unsigned int len = 0;
  // An empty span may carry a null pointer; HMAC wants a valid one.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = content.empty() ? &kEmpty : content.data();
  if (HMAC(EVP_sha256(), subkey.data(), static_cast<int>(subkey.size()), data, content.size(), id.data(),
           &len) == nullptr ||
      len != id.size())
    std::abort();  // HMAC-SHA256 over memory cannot fail short of a broken library
  return id;
}

// This and the three functions after it expose the associated data exactly as encode_with and
// decode_with build it, with the version fixed by the name.
std::vector<std::uint8_t> aad_wrap_attachment_key(std::span<const std::uint8_t, 16> items_key_id,
                                                  std::span<const std::uint8_t, 32> attachment_id) {
  return wrap_aad(AadVersion::V0_1, items_key_id, attachment_id);
}
std::vector<std::uint8_t> aad_wrap_attachment_key_v0_2(std::span<const std::uint8_t, 16> items_key_id,
                                                       std::span<const std::uint8_t, 32> attachment_id) {
  return wrap_aad(AadVersion::V0_2, items_key_id, attachment_id);
}
std::vector<std::uint8_t> aad_encrypt_attachment(std::span<const std::uint8_t, 16> items_key_id,
                                                 std::span<const std::uint8_t, 32> attachment_id,
                                                 std::span<const std::uint8_t> content_type) {
  return content_aad(AadVersion::V0_1, items_key_id, attachment_id, content_type);
}
std::vector<std::uint8_t> aad_encrypt_attachment_v0_2(std::span<const std::uint8_t, 16> items_key_id,
                                                      std::span<const std::uint8_t, 32> attachment_id,
                                                      std::span<const std::uint8_t> content_type) {
  return content_aad(AadVersion::V0_2, items_key_id, attachment_id, content_type);
}

Encoded encode_attachment_blob(std::span<const std::uint8_t, 32> items_key,
                               std::span<const std::uint8_t, 16> items_key_id,
                               std::span<const std::uint8_t, 32> attachment_id,
                               std::span<const std::uint8_t> content_type, std::span<const std::uint8_t> content) {
  return encode_fresh(kV0_1, items_key, items_key_id, attachment_id, content_type, content);
}
Encoded encode_attachment_blob_v0_2(std::span<const std::uint8_t, 32> items_key,
                                    std::span<const std::uint8_t, 16> items_key_id,
                                    std::span<const std::uint8_t, 32> attachment_id,
                                    std::span<const std::uint8_t> content_type,
                                    std::span<const std::uint8_t> content) {
  return encode_fresh(kV0_2, items_key, items_key_id, attachment_id, content_type, content);
}
Encoded encode_attachment_blob_raw(std::span<const std::uint8_t, 32> items_key,
                                   std::span<const std::uint8_t, 16> items_key_id,
                                   std::span<const std::uint8_t, 32> attachment_id,
                                   std::span<const std::uint8_t> content_type, std::span<const std::uint8_t> content,
                                   std::span<const std::uint8_t, 32> file_key,
                                   std::span<const std::uint8_t, 24> wrap_nonce,
                                   std::span<const std::uint8_t, 24> content_nonce) {
  return encode_with(kV0_1, items_key, items_key_id, attachment_id, content_type, content, file_key, wrap_nonce,
                     content_nonce);
}
Encoded encode_attachment_blob_v0_2_raw(std::span<const std::uint8_t, 32> items_key,
                                        std::span<const std::uint8_t, 16> items_key_id,
                                        std::span<const std::uint8_t, 32> attachment_id,
                                        std::span<const std::uint8_t> content_type,
                                        std::span<const std::uint8_t> content,
                                        std::span<const std::uint8_t, 32> file_key,
                                        std::span<const std::uint8_t, 24> wrap_nonce,
                                        std::span<const std::uint8_t, 24> content_nonce) {
  return encode_with(kV0_2, items_key, items_key_id, attachment_id, content_type, content, file_key, wrap_nonce,
                     content_nonce);
}
// A version other than V0_2 encodes as v0.1.
Encoded encode_attachment_blob_versioned(aead::AadVersion version, std::span<const std::uint8_t, 32> items_key,
                                         std::span<const std::uint8_t, 16> items_key_id,
                                         std::span<const std::uint8_t, 32> attachment_id,
                                         std::span<const std::uint8_t> content_type,
                                         std::span<const std::uint8_t> content) {
  return version == aead::AadVersion::V0_2
             ? encode_attachment_blob_v0_2(items_key, items_key_id, attachment_id, content_type, content)
             : encode_attachment_blob(items_key, items_key_id, attachment_id, content_type, content);
}

kelo::Result<kelo::SecretBytes, AttachmentBlobError> decode_attachment_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id) {
  // Only the KLA5 magic selects v0.2. Other input, an empty blob included, takes the v0.1 path and
  // is judged by its parse step.
  if (fb::has_magic(blob, kV0_2.magic))
    return decode_attachment_blob_v0_2(blob, attachment_id, content_type, items_key, expected_items_key_id);
  return decode_with(kV0_1, blob, attachment_id, content_type, items_key, expected_items_key_id);
}

kelo::Result<kelo::SecretBytes, AttachmentBlobError> decode_attachment_blob_v0_2(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t> content_type, std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id) {
  return decode_with(kV0_2, blob, attachment_id, content_type, items_key, expected_items_key_id);
}

std::string_view to_string(AttachmentBlobError e) noexcept {
  return KELO_ENUM_NAMES(AttachmentBlobError, KELO_ATTACHMENT_BLOB_ERROR_KINDS).name(e, "Crypto");
}

}  // namespace protocol::attachment_blob
