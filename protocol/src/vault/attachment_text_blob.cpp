/*
 * Seals and opens an attachment's text as one blob in the shared envelope format. Encoding draws a
 * nonce and calls the raw form, which builds the associated data from vault id, attachment id and
 * extractor version and hands the rest to the envelope. Decoding rebuilds the same associated
 * data, so a blob moved to another attachment or vault does not open. Envelope errors are turned
 * into this module's own codes on the way out.
 */
#include "protocol/vault/attachment_text_blob.hpp"

#include "kelo/rng.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"

namespace protocol::attachment_text_blob {
namespace env = protocol::blob_envelope;

namespace {

constexpr env::Magic kMagic = env::make_magic("KLE1");

// The envelope codes are this blob's codes, value for value.
AttachmentTextBlobError from_envelope(env::EnvelopeError e) {
  // Holds only while both enums keep the same numbers: a code inserted in the middle of one would
  // shift the later errors to wrong names.
  return static_cast<AttachmentTextBlobError>(static_cast<std::uint8_t>(e));
}

}  // namespace

std::string_view to_string(AttachmentTextBlobError e) noexcept {
  using E = AttachmentTextBlobError;
  switch (e) {
    case E::TooShort: return "attachment-text blob too short to parse a header";
    case E::MagicMismatch: return "attachment-text blob magic mismatch (expected KLE1)";
    case E::VersionMismatch: return "attachment-text blob protocol_version mismatch (expected 0x01)";
    case E::ExtractorVersionUnsupported: return "attachment-text blob extractor_version unsupported";
    case E::CiphertextTooLarge: return "attachment-text ciphertext_len exceeds the plaintext cap";
    case E::Truncated: return "attachment-text blob truncated relative to advertised ciphertext_len";
    case E::AeadFailure: return "attachment-text AEAD verification failed";
    case E::PlaintextTooLarge: return "attachment-text plaintext exceeds the cap";
    case E::Csprng: return "OS CSPRNG unavailable for attachment-text nonce generation";
  }
  // Reached by a number that matches no enumerator, which the cast in from_envelope does not rule
  // out.
  return "attachment-text AEAD verification failed";
}

kelo::Result<std::vector<std::uint8_t>, AttachmentTextBlobError> encode_attachment_text_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> plaintext) {
  kelo::SecretArray<24> nonce;
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(AttachmentTextBlobError::Csprng);
  return encode_attachment_text_blob_raw(key, vault_id, attachment_id, plaintext, nonce.span());
}

// The caller answers for the nonce: using one twice under the same key breaks the AEAD's
// guarantees.
kelo::Result<std::vector<std::uint8_t>, AttachmentTextBlobError> encode_attachment_text_blob_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t, 24> nonce) {
  // The extractor version goes in twice, as the envelope's format byte and inside the associated
  // data, so rewriting the byte alone cannot make an old blob pass as current.
  const auto aad = protocol::aead::aad_attachment_text_blob(vault_id, attachment_id, kExtractorVersion);
  auto out = env::encode_blob_envelope_raw(key, kMagic, kExtractorVersion, aad, kPlaintextCap, plaintext, nonce);
  if (!out) return kelo::err(from_envelope(out.error()));
  return std::move(*out);
}

kelo::Result<kelo::SecretBytes, AttachmentTextBlobError> decode_attachment_text_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 32> attachment_id, std::span<const std::uint8_t> blob) {
  const auto aad = protocol::aead::aad_attachment_text_blob(vault_id, attachment_id, kExtractorVersion);
  // The list holds the current value alone, so raising kExtractorVersion makes decoding refuse
  // earlier blobs.
  const std::uint8_t accepted[] = {kExtractorVersion};
  auto out = env::decode_blob_envelope_formats(key, kMagic, accepted, aad, kPlaintextCap, blob);
  if (!out) {
    // The envelope reports a foreign format byte as FormatNotAllowed; here
    // that byte is the extractor version.
    if (out.error() == env::EnvelopeError::FormatNotAllowed)
      return kelo::err(AttachmentTextBlobError::ExtractorVersionUnsupported);
    return kelo::err(from_envelope(out.error()));
  }
  return std::move(*out);
}

}  // namespace protocol::attachment_text_blob
