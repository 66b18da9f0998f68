/*
 * Derives keys, seeds and ids from secrets along two paths. Low-entropy or long-term secrets go
 * through Argon2id: a label and two 16-byte values are hashed into a salt, then the secret is
 * stretched with the caller's cost parameters. Input that is already a 32-byte key goes through
 * HKDF, which is cheap and separates outputs by label. The Argon2id functions return a result that
 * can fail, while the HKDF ones return plain values because a failure there aborts.
 */
#include "protocol/crypto/kdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/argon2_internal.hpp"
#include "crypto/hkdf_internal.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/labels.hpp"

namespace protocol::kdf {
namespace {

// Fills the second salt slot for derivations that have no stored random salt, so the hashed input
// keeps the shape label + 16 + 16 bytes.
constexpr std::array<std::uint8_t, 16> kZero16{};

// Hashes the parts back to back with no separators or lengths, then keeps the first 16 of the 32
// digest bytes. Callers must therefore keep the split unambiguous: with two 16-byte ids at the
// end, the last 32 bytes are the ids and whatever precedes them is the label.
std::array<std::uint8_t, 16> sha256_first16(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (auto p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  std::uint8_t digest[32];
  crypto_hash_sha256_final(&st, digest);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest, 16, out.begin());
  // The hash state and full digest are cleared with sodium_memzero, which the optimiser may not
  // drop as it could a plain memset.
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&st, sizeof st);
  return out;
}

// Common route of the Argon2id wrappers below. They differ only in label and in what fills the two
// id slots, so changing a label or swapping the slots changes the derived key and existing data no
// longer opens.
KdfResult salted(std::string_view label, Secret secret, Id16 first, Id16 second,
                 const types::KdfParams& params) {
  const auto salt = build_salt(label, first, second);
  return argon2id_derive(secret, salt, params);
}

}  // namespace

std::array<std::uint8_t, 16> build_salt(std::string_view label, Id16 first, Id16 second) {
  return sha256_first16({labels::bytes_of(label), first, second});
}

kelo::Result<DerivedKey, ProtocolError> argon2id_derive(Secret secret,
                                                        std::span<const std::uint8_t, 16> salt,
                                                        const types::KdfParams& params) {
  // These are Argon2's own minimums, not the policy range that validate_kdf_params enforces.
  // Memory must be at least 8 KiB per lane: with parallelism 4, 32 KiB passes and 16 KiB is
  // refused.
  if (params.version != types::ARGON2_VERSION_13 || params.parallelism == 0 ||
      params.iterations == 0 || params.memory_kib < 8 ||
      params.memory_kib < 8u * params.parallelism)
    return kelo::err(ProtocolError::KdfFailure);

  DerivedKey out;
  if (!detail::argon2id_raw(secret, salt, {}, {}, params.iterations, params.memory_kib,
                            params.parallelism, out.span()))
    return kelo::err(ProtocolError::KdfFailure);  // `out` wipes itself
  return out;
}

std::array<std::uint8_t, 16> person_id_hash(std::span<const std::uint8_t> input) {
  return sha256_first16({labels::bytes_of(labels::PERSON_ID), input});
}

std::array<std::uint8_t, 16> person_profile_id(Id16 first, Id16 second) {
  return sha256_first16({labels::bytes_of(labels::PERSON_PROFILE_ID), first, second});
}

// Expands one seed into three independent ones, each with its own label and with the length of its
// destination field. The result is deterministic, so the same identity seed recreates the same key
// seeds.
PersonIdentitySeeds expand_person_identity_key_seeds(std::span<const std::uint8_t, 32> identity_seed) {
  PersonIdentitySeeds s;
  detail::hkdf_sha256_zero_salt(identity_seed, labels::bytes_of(labels::SEED_ML_KEM),
                                s.ml_kem_768.span());
  detail::hkdf_sha256_zero_salt(identity_seed, labels::bytes_of(labels::SEED_ED25519),
                                s.ed25519.span());
  detail::hkdf_sha256_zero_salt(identity_seed, labels::bytes_of(labels::SEED_ML_DSA),
                                s.ml_dsa_65.span());
  return s;
}

DerivedKey derive_person_vault_profile_key_from_gate(std::span<const std::uint8_t, 32> gate_key,
                                                     Id16 id) {
  // The info is the gate label followed directly by the 16-byte id, in an array sized at compile
  // time; a different id gives an unrelated key from the same gate key.
  std::array<std::uint8_t, labels::PROFILE_GATE.size() + 16> info{};
  std::copy(labels::PROFILE_GATE.begin(), labels::PROFILE_GATE.end(), info.begin());
  std::copy(id.begin(), id.end(), info.begin() + labels::PROFILE_GATE.size());
  DerivedKey out;
  detail::hkdf_sha256_zero_salt(gate_key, info, out.span());
  return out;
}

KdfResult derive_password_wrap_key(Secret password, const types::AccountNumberHash& vault_id,
                                   Id16 password_salt, const types::KdfParams& params) {
  return salted(labels::SALT_PASSWORD_V0_1, password, vault_id.span(), password_salt, params);
}
// Differs from the function above only in the label, so the same password, ids and parameters give
// a different key for each format version.
KdfResult derive_password_wrap_key_v0_2(Secret password, const types::AccountNumberHash& vault_id,
                                        Id16 password_salt, const types::KdfParams& params) {
  return salted(labels::SALT_PASSWORD_V0_2, password, vault_id.span(), password_salt, params);
}
// The phrase is used byte for byte as given. Callers must normalize it first, since a change in
// spacing or case would yield another key.
KdfResult derive_recovery_wrap_key_from_normalized(Secret normalized_phrase,
                                                   const types::AccountNumberHash& vault_id,
                                                   Id16 recovery_salt,
                                                   const types::KdfParams& params) {
  return salted(labels::SALT_RECOVERY_V0_1, normalized_phrase, vault_id.span(), recovery_salt,
                params);
}
KdfResult derive_recovery_wrap_key_from_normalized_v0_2(Secret normalized_phrase,
                                                        const types::AccountNumberHash& vault_id,
                                                        Id16 recovery_salt,
                                                        const types::KdfParams& params) {
  return salted(labels::SALT_RECOVERY_V0_2, normalized_phrase, vault_id.span(), recovery_salt,
                params);
}
KdfResult derive_recovery_wrap_key_v0_2(const phrase::RecoveryPhrase& phrase,
                                        const types::AccountNumberHash& vault_id,
                                        Id16 recovery_salt, const types::KdfParams& params) {
  // The joined text must outlive the call below, because bytes() only refers to it.
  const kelo::SecretString joined = phrase.join_normalized();  // wiped on return
  return derive_recovery_wrap_key_from_normalized_v0_2(joined.bytes(), vault_id, recovery_salt,
                                                       params);
}
KdfResult derive_quick_unlock_pin_wrap_key(Secret pin, Id16 id, Id16 pin_salt,
                                           const types::KdfParams& params) {
  return salted(labels::SALT_QUICK_UNLOCK_PIN, pin, id, pin_salt, params);
}
// With no random salt, the same secret, id and parameters give the same seed, so it can be
// recomputed without stored salt data. The server auth and vault profile derivations below work
// the same way.
KdfResult derive_person_identity_seed(Secret person_secret, Id16 person_id,
                                      const types::KdfParams& params) {
  return salted(labels::SALT_PERSON_IDENTITY, person_secret, person_id, kZero16, params);
}
KdfResult derive_person_server_auth_key(Secret person_secret, Id16 person_id,
                                        const types::KdfParams& params) {
  return salted(labels::SALT_PERSON_SERVER_AUTH, person_secret, person_id, kZero16, params);
}
KdfResult derive_person_vault_profile_key(Secret person_secret, Id16 person_profile_id,
                                          const types::KdfParams& params) {
  return salted(labels::SALT_PERSON_VAULT_PROFILE, person_secret, person_profile_id, kZero16,
                params);
}
KdfResult derive_person_vault_member_unlock_key(Secret member_unlock_password, Id16 id, Id16 salt,
                                                const types::KdfParams& params) {
  return salted(labels::SALT_PERSON_MEMBER_UNLOCK, member_unlock_password, id, salt, params);
}
KdfResult derive_person_keypair_wrap_key_from_normalized(Secret normalized_phrase, Id16 id,
                                                         Id16 salt,
                                                         const types::KdfParams& params) {
  return salted(labels::SALT_PERSON_KEYPAIR_WRAP, normalized_phrase, id, salt, params);
}

}  // namespace protocol::kdf
