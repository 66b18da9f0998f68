/*
 * Seals and opens person profiles as envelopes bound to both the vault and the profile. A blob
 * opens only with the same key and the same pair of ids, so one copied to another profile or vault
 * fails authentication.
 */
#include "protocol/records/person_profile_blob.hpp"

#include <algorithm>
#include <array>

#include "protocol/crypto/labels.hpp"
#include "records/vault_blob_framing.hpp"

namespace protocol::person_profile_blob {
namespace fr = protocol::vault_blob_framing;

namespace {
constexpr fr::EnvelopeKind kKind{fr::env::make_magic("KLY5"), protocol::aead::AadVersion::V0_2, 1,
                                 protocol::labels::AAD_PERSON_PROFILE, kPlaintextCap};

// Vault id first, then the profile id.
std::array<std::uint8_t, 32> bound_ids(const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> person_profile_id) {
  // The vault id fills bytes 0 to 15 and the profile id bytes 16 to 31. This order is part of the
  // associated data, so swapping them would make existing blobs unreadable.
  std::array<std::uint8_t, 32> ids{};
  std::copy(vault_id.bytes.begin(), vault_id.bytes.end(), ids.begin());
  std::copy(person_profile_id.begin(), person_profile_id.end(), ids.begin() + 16);
  return ids;
}
}  // namespace

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_person_profile_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> person_profile_id, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> plaintext) {
  // The joined ids are a temporary that lives until this statement ends, so the callee must not
  // keep the span.
  return fr::seal_envelope(kKind, key, bound_ids(vault_id, person_profile_id), plaintext);
}

kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_person_profile_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> person_profile_id, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob) {
  return fr::open_envelope(kKind, key, bound_ids(vault_id, person_profile_id), blob);
}

}  // namespace protocol::person_profile_blob
