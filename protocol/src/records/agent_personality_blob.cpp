/*
 * Seals and opens the agent personality blob, bound to its vault id, through the shared singleton
 * framing; the caller has to name the same version for both directions.
 */
#include "protocol/records/agent_personality_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::agent_personality_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
// The final true makes opening insist that the blob ends exactly where its ciphertext does;
// surplus bytes give Truncated.
constexpr fr::SingletonKind kKind{fr::env::make_magic("KLZ1"), fr::env::make_magic("KLZ5"), 1,
                                  protocol::labels::AAD_AGENT_PERSONALITY, kPlaintextCap, true};
// Formats accepted on opening; the format in kKind must stay among them, or newly sealed blobs
// could not be read.
constexpr std::uint8_t kFormats[] = {1};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_personality_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> plaintext) {
  return fr::seal_singleton(kKind, version, key, vault_id, plaintext, kKind.format);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_agent_personality_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  return fr::open_singleton(kKind, version, key, vault_id, blob, kFormats);
}

}  // namespace protocol::agent_personality_blob
