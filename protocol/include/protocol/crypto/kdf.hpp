// Keys derived from what a person knows or holds: the Argon2id derivations
// that turn a password, recovery phrase or PIN into a 32-byte wrapping key,
// the person-id and profile-id hashes, and the expansion of a person's
// identity seed into the seeds of the person's key pair.
//
// Argon2id runs all lanes on the calling thread and takes the memory its
// parameters ask for (up to 4 GiB): run it on the blocking pool.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/error.hpp"

namespace protocol::phrase {
class RecoveryPhrase;
}

namespace protocol::kdf {

using Id16 = std::span<const std::uint8_t, 16>;
using Secret = std::span<const std::uint8_t>;
using DerivedKey = kelo::SecretArray<32>;

// First 16 bytes of SHA-256(label || first || second).
std::array<std::uint8_t, 16> build_salt(std::string_view label, Id16 first, Id16 second);

// Argon2id (RFC 9106, v0x13), 32-byte output. KdfFailure for a version other
// than 0x13, zero lanes or passes, memory below 8 or below 8 x lanes, or any
// failure of the computation (out of memory included). Run
// types::validate_kdf_params first on parameters read from storage.
kelo::Result<DerivedKey, ProtocolError> argon2id_derive(Secret secret,
                                                        std::span<const std::uint8_t, 16> salt,
                                                        const types::KdfParams& params);

// First 16 bytes of SHA-256(person-id label || input): the person id.
std::array<std::uint8_t, 16> person_id_hash(std::span<const std::uint8_t> input);
// First 16 bytes of SHA-256(profile-id label || first || second); ordered.
std::array<std::uint8_t, 16> person_profile_id(Id16 first, Id16 second);

// The seeds of one person's key pair, wiped when dropped.
struct PersonIdentitySeeds {
  kelo::SecretArray<64> ml_kem_768;
  kelo::SecretArray<32> ed25519;
  kelo::SecretArray<32> ml_dsa_65;
};

// Three separate HKDF-SHA256 expansions of the identity seed.
PersonIdentitySeeds expand_person_identity_key_seeds(std::span<const std::uint8_t, 32> identity_seed);

// HKDF-SHA256(zero salt, gate key, info = gate label || id) to 32 bytes.
DerivedKey derive_person_vault_profile_key_from_gate(std::span<const std::uint8_t, 32> gate_key,
                                                     Id16 id);

// ---- Argon2id wrappers: salt = build_salt(own label, first, second) -------
using KdfResult = kelo::Result<DerivedKey, ProtocolError>;

KdfResult derive_password_wrap_key(Secret password, const types::AccountNumberHash& vault_id,
                                   Id16 password_salt, const types::KdfParams& params);
KdfResult derive_password_wrap_key_v0_2(Secret password, const types::AccountNumberHash& vault_id,
                                        Id16 password_salt, const types::KdfParams& params);
KdfResult derive_recovery_wrap_key_from_normalized(Secret normalized_phrase,
                                                   const types::AccountNumberHash& vault_id,
                                                   Id16 recovery_salt,
                                                   const types::KdfParams& params);
KdfResult derive_recovery_wrap_key_from_normalized_v0_2(Secret normalized_phrase,
                                                        const types::AccountNumberHash& vault_id,
                                                        Id16 recovery_salt,
                                                        const types::KdfParams& params);
// Joins the phrase (join_normalized) first; the joined text is wiped.
KdfResult derive_recovery_wrap_key_v0_2(const phrase::RecoveryPhrase& phrase,
                                        const types::AccountNumberHash& vault_id,
                                        Id16 recovery_salt, const types::KdfParams& params);
KdfResult derive_quick_unlock_pin_wrap_key(Secret pin, Id16 id, Id16 pin_salt,
                                           const types::KdfParams& params);
// Second salt input is 16 zero bytes: secret and person id alone decide.
KdfResult derive_person_identity_seed(Secret person_secret, Id16 person_id,
                                      const types::KdfParams& params);
KdfResult derive_person_server_auth_key(Secret person_secret, Id16 person_id,
                                        const types::KdfParams& params);
KdfResult derive_person_vault_profile_key(Secret person_secret, Id16 person_profile_id,
                                          const types::KdfParams& params);
KdfResult derive_person_vault_member_unlock_key(Secret member_unlock_password, Id16 id, Id16 salt,
                                                const types::KdfParams& params);
KdfResult derive_person_keypair_wrap_key_from_normalized(Secret normalized_phrase, Id16 id,
                                                         Id16 salt,
                                                         const types::KdfParams& params);

}  // namespace protocol::kdf
