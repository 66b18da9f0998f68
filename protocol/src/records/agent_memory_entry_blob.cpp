/*
 * Seals and opens agent memory entries as encrypted blobs by handing the shared record framing one
 * constant description of this record type. The key, vault id and entry id used for sealing must
 * be given again for opening, because both ids are bound into the associated data. One encoder
 * draws its own nonce, while the two raw ones take it from the caller and fix the version.
 */
#include "protocol/records/agent_memory_entry_blob.hpp"

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::agent_memory_entry_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
// The first magic goes with V0_1 and the second with V0_2. The final false puts the check for
// surplus bytes after decryption, so a failed authentication is reported before a wrong length.
constexpr fr::RecordKind kKind{fr::env::make_magic("KLX1"), fr::env::make_magic("KLX5"),
                               protocol::labels::AAD_AGENT_MEMORY_ENTRY, kPlaintextCap, false};
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext) {
  return fr::seal_record(kKind, version, key, vault_id, entry_id, plaintext);
}

// The caller must not use a nonce twice with the same key, since that would break the encryption.
kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce) {
  return fr::seal_record_raw(kKind, aead::AadVersion::V0_1, key, vault_id, entry_id, plaintext, nonce);
}

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_agent_memory_blob_v0_2_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, 24> nonce) {
  return fr::seal_record_raw(kKind, aead::AadVersion::V0_2, key, vault_id, entry_id, plaintext, nonce);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_agent_memory_blob_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> entry_id, std::span<const std::uint8_t> blob) {
  // The version is not detected: a blob sealed under the other one fails with MagicMismatch.
  return fr::open_record(kKind, version, key, vault_id, entry_id, blob);
}

}  // namespace protocol::agent_memory_entry_blob
