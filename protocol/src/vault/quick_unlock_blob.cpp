/*
 * Seals a 32-byte root key into a small fixed-layout blob and opens it again. The header carries a
 * kind and a salt in the clear, so a caller can read them before it has the sealing key. The id is
 * not stored: it and the kind are bound in as associated data, and decoding must be given the same
 * id that was used for sealing.
 */
#include "protocol/vault/quick_unlock_blob.hpp"

#include "format_bytes.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"

namespace protocol::quick_unlock_blob {
namespace fb = protocol::format_bytes;

namespace {
// Four bytes of magic, a version and a kind put the salt at 6; 6 + 16 = 22 and 22 + 24 = 46
// follow. The encoder appends its fields in order without these offsets, so a layout change must
// touch both.
constexpr std::size_t kOffSalt = 6;
constexpr std::size_t kOffNonce = 22;
constexpr std::size_t kOffSealedLen = 46;
constexpr std::size_t kSealedLen = 64;

bool valid_kind(std::uint8_t k) { return k == kKindBiometric || k == kKindPin; }

// The checks shared by the header reader and the decoder.
kelo::Result<void, QuickUnlockBlobError> check_header(std::span<const std::uint8_t> b) {
  using E = QuickUnlockBlobError;
  // The length test must come first, as the tests below index into the header.
  if (b.size() < kHeaderLen) return kelo::err(E::HeaderTooShort);
  if (!fb::has_magic(b, "KLQ1")) return kelo::err(E::MagicMismatch);
  if (b[4] != 0x01) return kelo::err(E::ProtocolVersionMismatch);
  if (!valid_kind(b[5])) return kelo::err(E::InvalidKind);
  return {};
}
}  // namespace

kelo::Result<std::vector<std::uint8_t>, QuickUnlockBlobError> encode_quick_unlock_blob(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id, std::uint8_t kind,
    std::span<const std::uint8_t, 16> credential_salt, std::span<const std::uint8_t, 32> root_key) {
  kelo::SecretArray<24> nonce;
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(QuickUnlockBlobError::RandomnessUnavailable);
  return encode_quick_unlock_blob_raw(sealing_key, id, kind, credential_salt, root_key, nonce.span());
}

kelo::Result<std::vector<std::uint8_t>, QuickUnlockBlobError> encode_quick_unlock_blob_raw(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id, std::uint8_t kind,
    std::span<const std::uint8_t, 16> credential_salt, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t, 24> nonce) {
  // Readers refuse an unknown kind, so sealing one would give a blob that can't be opened.
  if (!valid_kind(kind)) return kelo::err(QuickUnlockBlobError::InvalidKind);
  auto sealed = protocol::aead::aead_seal_ctx(sealing_key, nonce, root_key,
                                              protocol::aead::aad_quick_unlock_blob(id, kind));
  if (!sealed || sealed->size() != kSealedLen) return kelo::err(QuickUnlockBlobError::AeadFail);
  std::vector<std::uint8_t> out;
  out.reserve(kBlobLen);
  fb::append(out, std::string_view("KLQ1"));
  out.push_back(0x01);
  out.push_back(kind);
  fb::append(out, credential_salt);
  fb::append(out, nonce);
  // The length takes four bytes here, not two as in the item blobs, so the sealed key starts at 50
  // and the blob ends at 114.
  fb::append_be32(out, kSealedLen);
  fb::append(out, *sealed);
  return out;
}

kelo::Result<QuickUnlockHeader, QuickUnlockBlobError> parse_quick_unlock_header(
    std::span<const std::uint8_t> b) {
  if (auto ok = check_header(b); !ok) return kelo::err(ok.error());
  QuickUnlockHeader h;
  h.credential_salt = fb::take<16>(b, kOffSalt);
  h.kind = b[5];
  return h;
}

kelo::Result<kelo::SecretArray<32>, QuickUnlockBlobError> decode_quick_unlock_blob(
    std::span<const std::uint8_t, 32> sealing_key, std::span<const std::uint8_t, 16> id,
    std::span<const std::uint8_t> b) {
  using E = QuickUnlockBlobError;
  if (auto ok = check_header(b); !ok) return kelo::err(ok.error());
  if (fb::be32(b, kOffSealedLen) != kSealedLen) return kelo::err(E::CiphertextLenMismatch);
  // Only the header's length was settled until now; this covers the sealed bytes that the slice
  // below takes.
  if (b.size() < kBlobLen) return kelo::err(E::CiphertextTruncated);
  // The kind is taken from the blob itself, so one altered to the other valid value passes
  // check_header but fails to open.
  auto opened = protocol::aead::aead_open_ctx(sealing_key, fb::fixed<24>(b, kOffNonce),
                                              b.subspan(kHeaderLen, kSealedLen),
                                              protocol::aead::aad_quick_unlock_blob(id, b[5]));
  if (!opened) return kelo::err(E::AeadFail);
  if (opened->size() != 32) return kelo::err(E::PlaintextLenMismatch);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

std::string_view to_string(QuickUnlockBlobError e) noexcept {
  return KELO_ENUM_NAMES(QuickUnlockBlobError, KELO_QUICK_UNLOCK_BLOB_ERROR_KINDS).name(e, "HeaderTooShort");
}

}  // namespace protocol::quick_unlock_blob
