/*
 * Packs an AEAD-sealed value into a self-describing blob and unpacks it again. The layout is a
 * 4-byte magic, a version byte, a format byte, a 24-byte nonce, a 32-bit big-endian length and
 * then the sealed bytes. The encoders that draw a nonce go through seal_with_fresh_nonce to
 * encode_blob_envelope_raw, and decoding goes through decode_blob_envelope_formats, which checks
 * the header before any cryptography. The singleton functions add a choice of magic and associated
 * data by protocol version.
 */
#include "protocol/crypto/blob_envelope.hpp"

#include <algorithm>

#include "kelo/big_endian.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"

namespace protocol::blob_envelope {
namespace {

// What sealing adds to the plaintext: 1000 bytes of plaintext become 1032 sealed bytes.
constexpr std::size_t kCommitment = aead::COMMITMENT_LEN;

// Draws into a wiping buffer so the nonce copy is cleared on every path.
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> seal_with_fresh_nonce(
    kelo_core::rng::RandomSource& rng, KeySpan key, const Magic& magic, std::uint8_t format,
    Bytes aad, std::size_t cap, Bytes plaintext) {
  kelo::SecretArray<24> nonce;
  // A failed draw ends here, before sealing, because going on with an unfilled buffer could repeat
  // a nonce under the same key.
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(EnvelopeError::Csprng);
  return encode_blob_envelope_raw(key, magic, format, aad, cap, plaintext, nonce.span());
}

}  // namespace

std::string_view to_string(EnvelopeError e) noexcept {
  return KELO_ENUM_NAMES(EnvelopeError, KELO_ENVELOPE_ERROR_KINDS).name(e, "Unknown");
}

// The caller supplies the nonce and must never use it twice with one key, since a repeat would
// reuse the keystream. An empty plaintext is accepted and gives a 66-byte blob: 34 of header and
// 32 of commitment.
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope_raw(
    KeySpan key, const Magic& magic, std::uint8_t format, Bytes aad, std::size_t plaintext_cap,
    Bytes plaintext, std::span<const std::uint8_t, 24> nonce) {
  // The cap is inclusive and is tested first, so an oversized input costs no encryption.
  if (plaintext.size() > plaintext_cap) return kelo::err(EnvelopeError::PlaintextTooLarge);
  auto sealed = aead::aead_seal_ctx(key, nonce, plaintext, aad);
  if (!sealed) return kelo::err(EnvelopeError::AeadFailure);
  // The length field is 32 bits; a sealed value that does not fit it could
  // never be opened again, so it is refused like any over-cap plaintext.
  if (sealed->size() > 0xFFFFFFFFull) return kelo::err(EnvelopeError::PlaintextTooLarge);

  std::vector<std::uint8_t> out;
  out.reserve(ENVELOPE_HEADER_LEN + sealed->size());
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(ENVELOPE_VERSION);
  out.push_back(format);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The check above makes this narrowing lossless. A sealed size of 1032 (0x0408) is written as 00
  // 00 04 08.
  const auto len = static_cast<std::uint32_t>(sealed->size());
  out.push_back(static_cast<std::uint8_t>(len >> 24));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope(
    KeySpan key, const Magic& magic, std::uint8_t format, Bytes aad, std::size_t plaintext_cap,
    Bytes plaintext) {
  kelo_core::rng::OsRng rng;
  return seal_with_fresh_nonce(rng, key, magic, format, aad, plaintext_cap, plaintext);
}

// The random source comes from the caller. One that replays its output also replays nonces, so it
// must not do so under a key already in use.
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope(
    kelo_core::rng::RandomSource& rng, KeySpan key, const Magic& magic, std::uint8_t format,
    Bytes aad, std::size_t plaintext_cap, Bytes plaintext) {
  return seal_with_fresh_nonce(rng, key, magic, format, aad, plaintext_cap, plaintext);
}

kelo::Result<kelo::SecretBytes, EnvelopeError> decode_blob_envelope_formats(
    KeySpan key, const Magic& magic, std::span<const std::uint8_t> accepted_formats, Bytes aad,
    std::size_t plaintext_cap, Bytes blob) {
  // Has to come first: the fixed offsets read below, and the subtraction in the truncation check,
  // rely on a complete header.
  if (blob.size() < ENVELOPE_HEADER_LEN) return kelo::err(EnvelopeError::TooShort);
  if (!std::equal(magic.begin(), magic.end(), blob.begin()))
    return kelo::err(EnvelopeError::MagicMismatch);
  if (blob[4] != ENVELOPE_VERSION) return kelo::err(EnvelopeError::VersionMismatch);
  // An empty list of accepted formats refuses every blob.
  if (std::find(accepted_formats.begin(), accepted_formats.end(), blob[5]) ==
      accepted_formats.end())
    return kelo::err(EnvelopeError::FormatNotAllowed);
  // Offset 30 is 4 bytes of magic, 1 of version, 1 of format and 24 of nonce.
  const std::uint64_t declared = kelo::bytes::be32(blob, 30);
  // Checked before truncation, in 64 bits so a cap near SIZE_MAX cannot wrap.
  if (declared > std::uint64_t{plaintext_cap} + kCommitment)
    return kelo::err(EnvelopeError::CiphertextTooLarge);
  // Only a shortfall is refused. Bytes beyond the declared length are left out of the slice opened
  // below.
  if (blob.size() - ENVELOPE_HEADER_LEN < declared) return kelo::err(EnvelopeError::Truncated);

  const auto nonce = blob.subspan<6, 24>();
  auto opened = aead::aead_open_ctx(key, nonce, blob.subspan(ENVELOPE_HEADER_LEN, declared), aad);
  // A wrong key, different associated data, altered sealed bytes and a declared length under 32
  // all end in this one error, so callers cannot tell them apart.
  if (!opened) return kelo::err(EnvelopeError::AeadFailure);
  return std::move(*opened);
}

kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_singleton_versioned(
    aead::AadVersion version, KeySpan key, const Magic& magic_v0_1, const Magic& magic_v0_2, std::uint8_t format,
    std::string_view purpose_label, const types::AccountNumberHash& vault_id, std::size_t plaintext_cap,
    Bytes plaintext) {
  kelo_core::rng::OsRng rng;
  return encode_singleton_versioned(rng, version, key, magic_v0_1, magic_v0_2, format, purpose_label, vault_id,
                                    plaintext_cap, plaintext);
}

kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_singleton_versioned(
    kelo_core::rng::RandomSource& rng, aead::AadVersion version, KeySpan key, const Magic& magic_v0_1,
    const Magic& magic_v0_2, std::uint8_t format, std::string_view purpose_label,
    const types::AccountNumberHash& vault_id, std::size_t plaintext_cap, Bytes plaintext) {
  // The associated data and the magic must follow the same version; the decoder below makes the
  // same pair of choices, so any change has to be made in both.
  const auto aad = version == aead::AadVersion::V0_2 ? aead::aad_singleton_blob_v0_2(purpose_label, vault_id)
                                                     : aead::aad_singleton_blob(purpose_label, vault_id);
  return seal_with_fresh_nonce(rng, key, version == aead::AadVersion::V0_2 ? magic_v0_2 : magic_v0_1, format, aad,
                               plaintext_cap, plaintext);
}

kelo::Result<kelo::SecretBytes, EnvelopeError> decode_singleton_versioned(
    aead::AadVersion version, KeySpan key, const Magic& magic_v0_1, const Magic& magic_v0_2, std::uint8_t format,
    std::string_view purpose_label, const types::AccountNumberHash& vault_id, std::size_t plaintext_cap, Bytes blob) {
  // The version is what the caller expects and is not detected from the blob. Asking for the wrong
  // one gives MagicMismatch if the two magics differ, and otherwise AeadFailure through the
  // associated data.
  const auto aad = version == aead::AadVersion::V0_2 ? aead::aad_singleton_blob_v0_2(purpose_label, vault_id)
                                                     : aead::aad_singleton_blob(purpose_label, vault_id);
  const std::uint8_t formats[] = {format};
  return decode_blob_envelope_formats(key, version == aead::AadVersion::V0_2 ? magic_v0_2 : magic_v0_1, formats, aad,
                                      plaintext_cap, blob);
}

}  // namespace protocol::blob_envelope
