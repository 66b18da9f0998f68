/*
 * Seals and opens the chats catalog blob, bound to its vault id, through the shared singleton
 * framing. A reader that knows the version uses the versioned decoder, and one that does not lets
 * the magic decide.
 */
#include "protocol/records/chats_catalog_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::chats_catalog_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
// The final true rejects a blob with bytes after its ciphertext, and this holds for both decoders.
constexpr fr::SingletonKind kKind{fr::env::make_magic("KLM1"), fr::env::make_magic("KLM5"), 1,
                                  protocol::labels::AAD_CHATS_CATALOG, kPlaintextCap, true};
// Used by the versioned decoder only; the other one accepts just kKind.format, so a second format
// added here would not reach it.
constexpr std::uint8_t kFormats[] = {1};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_chats_catalog_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext) {
  return fr::seal_singleton(kKind, version, key, vault_id, plaintext, kKind.format);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_chats_catalog_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  return fr::open_singleton(kKind, version, key, vault_id, blob, kFormats);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_chats_catalog_blob(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob) {
  return fr::open_singleton_by_magic(kKind, key, vault_id, blob);
}

}  // namespace protocol::chats_catalog_blob
