/*
 * Seals and opens the custom themes blob, bound to its vault id, through the shared singleton
 * framing. Sealing takes an explicit version; opening either takes one too or reads it from the
 * magic.
 */
#include "protocol/records/themes_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::themes_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
// The final false leaves out the framing's own demand that the blob end with its ciphertext, for
// both decoders.
constexpr fr::SingletonKind kKind{fr::env::make_magic("KLT1"), fr::env::make_magic("KLT5"), 1,
                                  protocol::labels::AAD_CUSTOM_THEMES, kPlaintextCap, false};
// This list serves the versioned decoder; its counterpart below takes kKind.format instead, so a
// format change has to consider both.
constexpr std::uint8_t kFormats[] = {1};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_themes_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext) {
  return fr::seal_singleton(kKind, version, key, vault_id, plaintext, kKind.format);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_themes_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  return fr::open_singleton(kKind, version, key, vault_id, blob, kFormats);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_themes_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob) {
  return fr::open_singleton_by_magic(kKind, key, vault_id, blob);
}

}  // namespace protocol::themes_blob
