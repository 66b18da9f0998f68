/*
 * Seals and opens the personal dictionary blob, bound to its vault id, through the shared
 * singleton framing. New blobs normally get the current format, while the decoder also accepts the
 * other listed one, and the caller names the version in each case.
 */
#include "protocol/records/dictionary_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::dictionary_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
constexpr fr::SingletonKind kKind{fr::env::make_magic("KLD1"), fr::env::make_magic("KLD5"), kFormatCurrent,
                                  protocol::labels::AAD_PERSONAL_DICTIONARY, kPlaintextCap, false};
// kFormatCurrent must stay in this list, or the decoder would refuse what the default encoder
// writes.
constexpr std::uint8_t kFormats[] = {1, 2};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_dictionary_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext) {
  return fr::seal_singleton(kKind, version, key, vault_id, plaintext, kFormatCurrent);
}

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError>
encode_dictionary_blob_versioned_with_format(aead::AadVersion version, std::span<const std::uint8_t, 32> key,
                                             const protocol::types::AccountNumberHash& vault_id,
                                             std::span<const std::uint8_t> plaintext, std::uint8_t format) {
  // The format is passed on as given; the decoder below accepts 1 and 2 alone, so another value
  // would not yield a blob it can read.
  return fr::seal_singleton(kKind, version, key, vault_id, plaintext, format);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_dictionary_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  return fr::open_singleton(kKind, version, key, vault_id, blob, kFormats);
}

}  // namespace protocol::dictionary_blob
