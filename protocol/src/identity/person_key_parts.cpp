// The building blocks of the hybrid seal to a person and of the person
// fingerprint, kept apart from the key pair so they can be checked alone.
#include <sodium.h>

#include <algorithm>

#include "identity/identity_primitives.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::person_key {

namespace idd = identity_detail;

// SHA-256 over a label and then the three public keys, back to back with no lengths between them.
// The order of the updates is therefore part of the result, and a change to it or to the label
// gives every person a new fingerprint.
Fingerprint compute_fingerprint(const KemEk& kem_ek, const EdPk& ed_pk, const MldsaVk& mldsa_vk) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto label = labels::bytes_of(labels::PERSON_FINGERPRINT);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, kem_ek.data(), kem_ek.size());
  crypto_hash_sha256_update(&st, ed_pk.data(), ed_pk.size());
  crypto_hash_sha256_update(&st, mldsa_vk.data(), mldsa_vk.size());
  Fingerprint out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::array<std::uint8_t, kPersonWrapAadBytes> aad_person_wrap(std::span<const std::uint8_t, 32> fingerprint,
                                                              ContextId context_id) {
  auto v = aead::aad_begin(aead::AadVersion::V0_2, labels::AAD_PERSON_WRAP);
  aead::aad_push_bytes(v, fingerprint);
  aead::aad_push_bytes(v, context_id);
  std::array<std::uint8_t, kPersonWrapAadBytes> out{};
  // std::copy takes its length from v, so a longer v would run past out and a shorter one would
  // leave zero bytes at its end. The check has to come before the copy.
  if (v.size() != out.size()) idd::fatal("person-wrap associated data has the wrong length");
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Both secrets feed one HMAC, so the wrap key depends on the X25519 secret and the KEM secret
// together. The 32 bytes of the extract step are the key itself; no expand step follows.
kelo::SecretArray<32> hybrid_wrap_key(std::span<const std::uint8_t, 32> x25519_secret,
                                      std::span<const std::uint8_t, 32> kem_secret) {
  // X25519 fills bytes 0 to 31 and the KEM secret bytes 32 to 63. Both sides must keep this order
  // to reach the same key.
  kelo::SecretArray<64> ikm;
  std::copy(x25519_secret.begin(), x25519_secret.end(), ikm.begin());
  std::copy(kem_secret.begin(), kem_secret.end(), ikm.begin() + 32);
  // HKDF-Extract is HMAC-SHA256 keyed with the salt.
  const auto salt = labels::bytes_of(labels::HYBRID_WRAP_SALT);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  kelo::SecretArray<32> out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state is derived from the secrets and is a plain struct, so it is wiped by hand.
  sodium_memzero(&st, sizeof st);
  return out;
}

// Follows Ed25519's own key expansion: the first half of SHA-512 of the seed, clamped. The scalar
// thus belongs to the same public point as the signing key, which member_montgomery converts to
// the X25519 form.
kelo::SecretArray<32> ed25519_dh_scalar(std::span<const std::uint8_t, 32> ed_seed) {
  kelo::SecretArray<64> h;
  crypto_hash_sha512(h.data(), ed_seed.data(), ed_seed.size());
  kelo::SecretArray<32> out;
  std::copy_n(h.begin(), 32, out.begin());
  // Clears the low three bits, which makes the scalar a multiple of the cofactor 8.
  out[0] &= 0xF8;
  // Clears the top two bits, then the next line sets bit 254: a last byte of 0xFF becomes 0x3F and
  // then 0x7F.
  out[31] &= 0x3F;
  out[31] |= 0x40;
  return out;
}

kelo::Result<std::array<std::uint8_t, 32>, PersonKeyError> member_montgomery(
    std::span<const std::uint8_t, 32> ed_pk) {
  auto decoded = idd::decode_edwards(ed_pk);
  // A small-order point would confine the shared secret to a handful of values, so it is refused
  // just like bytes that do not decode.
  if (!decoded || decoded->small_order) return kelo::err(PersonKeyError::InvalidKey);
  return decoded->montgomery_u;
}

kelo::Result<kelo::SecretArray<32>, PersonKeyError> x25519(std::span<const std::uint8_t, 32> scalar,
                                                           std::span<const std::uint8_t, 32> u) {
  auto s = idd::x25519(scalar, u);
  if (!s) return kelo::err(PersonKeyError::InvalidKey);
  return std::move(*s);
}

kelo::Result<std::vector<std::uint8_t>, PersonKeyError> seal_parts(std::span<const std::uint8_t, 32> key,
                                                                   std::span<const std::uint8_t, kNonceBytes> nonce,
                                                                   std::span<const std::uint8_t> plaintext,
                                                                   std::span<const std::uint8_t> aad) {
  // The nonce comes from the caller; nothing here creates or remembers one.
  auto sealed = aead::aead_seal_ctx(key, nonce, plaintext, aad);
  if (!sealed) return kelo::err(PersonKeyError::Malformed);
  return std::move(*sealed);
}

}  // namespace protocol::person_key
