/*
 * Seals and opens a vault's attachment references through the shared envelope framing, with the
 * vault id as the only bound id.
 */
#include "protocol/records/attachment_refs_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::attachment_refs_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
// There is one magic and one version, so callers pass no version. Version and label enter the
// associated data; changing either would make existing blobs fail to open.
constexpr fr::EnvelopeKind kKind{fr::env::make_magic("KLR1"), protocol::aead::AadVersion::V0_1, 1,
                                 protocol::labels::AAD_ATTACHMENT_REFS, kPlaintextCap};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_attachment_refs_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext) {
  return fr::seal_envelope(kKind, key, vault_id.bytes, plaintext);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_attachment_refs_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  return fr::open_envelope(kKind, key, vault_id.bytes, blob);
}

}  // namespace protocol::attachment_refs_blob
