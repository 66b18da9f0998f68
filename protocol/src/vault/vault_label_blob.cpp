/*
 * Packs a vault's label into a single blob, sealed under a 32-byte key, and unpacks it again.
 * encode_vault_label_blob draws a fresh nonce and hands over to the raw variant, which seals the
 * label and writes a plain header in front of the sealed bytes. decode_vault_label_blob checks
 * that header field by field and opens the sealed part last, so each kind of malformed blob gets
 * its own error.
 */
#include "protocol/vault/vault_label_blob.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"

namespace protocol::vault_label_blob {
namespace fb = protocol::format_bytes;

namespace {
// The encoder appends its fields in sequence without these offsets, so the two must agree: magic
// 0-3, version 4, vault id 5-20, nonce 21-44, be32 sealed length 45-48, sealed bytes from 49.
constexpr std::size_t kOffVaultId = 5;
constexpr std::size_t kOffNonce = 21;
constexpr std::size_t kOffSealedLen = 45;
}  // namespace

std::string_view to_string(VaultLabelBlobError e) noexcept {
  switch (e) {
    case VaultLabelBlobError::HeaderTooShort: return "header_too_short";
    case VaultLabelBlobError::MagicMismatch: return "magic_mismatch";
    case VaultLabelBlobError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case VaultLabelBlobError::VaultIdMismatch: return "vault_id_mismatch";
    case VaultLabelBlobError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case VaultLabelBlobError::CiphertextTruncated: return "ciphertext_truncated";
    case VaultLabelBlobError::TrailingBytes: return "trailing_bytes";
    case VaultLabelBlobError::AeadFail: return "aead_fail";
    case VaultLabelBlobError::RandomnessUnavailable: return "randomness_unavailable";
  }
  return "aead_fail";
}

kelo::Result<std::vector<std::uint8_t>, VaultLabelBlobError> encode_vault_label_blob(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& vault_id,
    std::span<const std::uint8_t> label) {
  kelo::SecretArray<24> nonce;
  kelo_core::rng::OsRng rng;
  // Sealing must not go ahead without random bytes, because a nonce repeated under the same key
  // breaks the AEAD's guarantees.
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(VaultLabelBlobError::RandomnessUnavailable);
  return encode_vault_label_blob_raw(label_key, vault_id, label, nonce.span());
}

// Here the caller answers for the nonce being unique. The vault id is used twice: readable in the
// header and bound into the associated data.
kelo::Result<std::vector<std::uint8_t>, VaultLabelBlobError> encode_vault_label_blob_raw(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& vault_id,
    std::span<const std::uint8_t> label, std::span<const std::uint8_t, 24> nonce) {
  if (label.size() > kMaxLabelLen) return kelo::err(VaultLabelBlobError::CiphertextLenOverflow);
  auto sealed = protocol::aead::aead_seal_ctx(label_key, nonce, label,
                                              protocol::aead::aad_vault_label_blob(vault_id));
  if (!sealed) return kelo::err(VaultLabelBlobError::AeadFail);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + sealed->size());
  fb::append(out, std::string_view("KLL1"));
  out.push_back(0x01);
  fb::append(out, vault_id.bytes);
  fb::append(out, nonce);
  fb::append_be32(out, static_cast<std::uint32_t>(sealed->size()));
  fb::append(out, *sealed);
  return out;
}

kelo::Result<kelo::SecretBytes, VaultLabelBlobError> decode_vault_label_blob(
    std::span<const std::uint8_t, 32> label_key, const kelo::Uuid& expected_vault_id,
    std::span<const std::uint8_t> b) {
  using E = VaultLabelBlobError;
  if (b.size() < kHeaderLen) return kelo::err(E::HeaderTooShort);
  if (!fb::has_magic(b, "KLL1")) return kelo::err(E::MagicMismatch);
  if (b[4] != 0x01) return kelo::err(E::ProtocolVersionMismatch);
  // A foreign vault id would also fail the AEAD, but only as AeadFail; comparing first gives the
  // specific error.
  if (!std::equal(expected_vault_id.bytes.begin(), expected_vault_id.bytes.end(), b.begin() + kOffVaultId))
    return kelo::err(E::VaultIdMismatch);
  const std::size_t l = fb::be32(b, kOffSealedLen);
  if (l > kMaxSealedLen) return kelo::err(E::CiphertextLenOverflow);
  // The length must match exactly: a sealed length of 42 needs 49 + 42 = 91 bytes, so 90 is
  // truncated and 92 has trailing bytes. The subspan opened below is therefore just the sealed
  // part.
  if (b.size() < kHeaderLen + l) return kelo::err(E::CiphertextTruncated);
  if (b.size() > kHeaderLen + l) return kelo::err(E::TrailingBytes);
  auto opened = protocol::aead::aead_open_ctx(label_key, fb::fixed<24>(b, kOffNonce), b.subspan(kHeaderLen),
                                              protocol::aead::aad_vault_label_blob(expected_vault_id));
  if (!opened) return kelo::err(E::AeadFail);
  return std::move(*opened);
}

}  // namespace protocol::vault_label_blob
