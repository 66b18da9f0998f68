// The person profile (`vault.person-ai` and its copy on the sync server):
// a person's private assistant state, sealed under the person's vault-profile
// key. Envelope framing: "KLY5", format byte 1, v0.2 associated data over the
// purpose label, the vault id and the person-profile id (in that order,
// although the functions take the profile id first); cap 16 MiB; bytes after
// the sealed part are ignored.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::person_profile_blob {

inline constexpr std::size_t kPlaintextCap = 16u * 1024 * 1024;

kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> encode_person_profile_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> person_profile_id, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> plaintext);
kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> decode_person_profile_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> person_profile_id, const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::person_profile_blob
