/*
 * Gives a person one identity made of three key pairs, ML-KEM-768, Ed25519 and ML-DSA-65, used for
 * signing and for receiving sealed data. PersonKeyPair holds the three seeds and derives
 * everything else from them, while PersonPublicHalf holds the public keys and a fingerprint over
 * them. Messages are signed by the pair and verified by the public half. Data goes the other way:
 * the public half seals it under a key mixed from an X25519 and an ML-KEM secret, and the pair
 * repeats both exchanges to open it. Sealing and opening must therefore change together.
 */
#include "protocol/identity/person_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "identity/identity_primitives.hpp"
#include "kelo/hex.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/pq/ml_dsa65.hpp"
#include "protocol/pq/ml_kem768.hpp"

namespace protocol::person_key {

namespace kem = pq::ml_kem768;
namespace dsa = pq::ml_dsa65;
namespace idd = identity_detail;

namespace {

// Clears ok on failure and leaves it alone on success, so one flag can gather several calls. The
// zeros returned on failure look like a real value; test ok before using them.
template <std::size_t N>
std::array<std::uint8_t, N> decode_exact_lower_hex(std::string_view text, bool& ok) {
  auto decoded = kelo::hex::decode_lower<N>(text);
  if (!decoded) {
    ok = false;
    return {};
  }
  return *decoded;
}

// The associated data of the pair sealed at rest (32 bytes).
std::vector<std::uint8_t> aad_sealed_pair() {
  return aead::aad_begin(aead::AadVersion::V0_2, labels::AAD_PERSON_KEYPAIR_SEAL);
}

}  // namespace

std::string_view to_string(PersonKeyError e) noexcept {
  return KELO_ENUM_NAMES(PersonKeyError, KELO_PERSON_KEY_ERROR_KINDS).name(e, "Malformed");
}

// ---------------------------------------------------------------------------
// PersonSigned, PersonWrappedKey

PersonSigned::~PersonSigned() {
  kelo::secure_wipe(ed_sig.data(), ed_sig.size());
  // Covers the capacity, not just the size, to reach bytes left behind by a longer earlier value.
  kelo::secure_wipe(mldsa_sig.data(), mldsa_sig.capacity());
  mldsa_sig.clear();
}

// The fixed-width Ed25519 signature goes first, so from_bytes can cut at kEdSigBytes without a
// length field.
std::vector<std::uint8_t> PersonSigned::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(ed_sig.size() + mldsa_sig.size());
  out.insert(out.end(), ed_sig.begin(), ed_sig.end());
  out.insert(out.end(), mldsa_sig.begin(), mldsa_sig.end());
  return out;
}

// Only the Ed25519 part has its length checked. Everything after it becomes the ML-DSA signature,
// even if that is nothing, so success here says nothing about whether the signature is usable.
kelo::Result<PersonSigned, PersonKeyError> PersonSigned::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEdSigBytes) return kelo::err(PersonKeyError::Malformed);
  PersonSigned s;
  std::copy_n(bytes.begin(), kEdSigBytes, s.ed_sig.begin());
  s.mldsa_sig.assign(bytes.begin() + kEdSigBytes, bytes.end());
  return s;
}

PersonWrappedKey::~PersonWrappedKey() {
  kelo::secure_wipe(sealed.data(), sealed.capacity());
  sealed.clear();
  kelo::secure_wipe(kem_ct.data(), kem_ct.size());
  kelo::secure_wipe(ephemeral_pk.data(), ephemeral_pk.size());
  kelo::secure_wipe(nonce.data(), nonce.size());
}

bool PersonWrappedKey::operator==(const PersonWrappedKey& o) const {
  // The four-iterator form of std::equal also returns false when the lengths differ.
  return std::equal(sealed.begin(), sealed.end(), o.sealed.begin(), o.sealed.end()) &&
         kem_ct == o.kem_ct && ephemeral_pk == o.ephemeral_pk && nonce == o.nonce;
}

// ---------------------------------------------------------------------------
// PersonPublicHalf

PersonPublicHalf::~PersonPublicHalf() {
  kelo::secure_wipe(kem_ek_.data(), kem_ek_.size());
  kelo::secure_wipe(ed_pk_.data(), ed_pk_.size());
  kelo::secure_wipe(mldsa_vk_.data(), mldsa_vk_.size());
  kelo::secure_wipe(fingerprint_.data(), fingerprint_.size());
}

// Stops decoding at the first bad part and gives one error whichever part it was. Only width and
// lower-case hex are tested; whether the bytes form usable keys is checked in verify and when
// sealing.
kelo::Result<PersonPublicHalf, PersonKeyError> PersonPublicHalf::from_parts_hex(std::string_view kem_ek_hex,
                                                                                std::string_view ed_pk_hex,
                                                                                std::string_view mldsa_vk_hex) {
  bool ok = true;
  PersonPublicHalf h;
  h.kem_ek_ = decode_exact_lower_hex<kKemEkBytes>(kem_ek_hex, ok);
  if (ok) h.ed_pk_ = decode_exact_lower_hex<kEdPkBytes>(ed_pk_hex, ok);
  if (ok) h.mldsa_vk_ = decode_exact_lower_hex<kMldsaVkBytes>(mldsa_vk_hex, ok);
  if (!ok) return kelo::err(PersonKeyError::MalformedKey);
  // Computed from the decoded keys, not taken as input, so a public half cannot carry a
  // fingerprint that belongs to other keys.
  h.fingerprint_ = compute_fingerprint(h.kem_ek_, h.ed_pk_, h.mldsa_vk_);
  return h;
}

PersonPublicHalf PersonPublicHalf::from_parts(const KemEk& kem_ek, const EdPk& ed_pk, const MldsaVk& mldsa_vk) {
  PersonPublicHalf h;
  h.kem_ek_ = kem_ek;
  h.ed_pk_ = ed_pk;
  h.mldsa_vk_ = mldsa_vk;
  h.fingerprint_ = compute_fingerprint(kem_ek, ed_pk, mldsa_vk);
  return h;
}

kelo::Result<void, PersonKeyError> PersonPublicHalf::verify(std::span<const std::uint8_t> message,
                                                            const PersonSigned& sig) const {
  // Done first so that a key that is not a curve point is reported as InvalidKey, not as a bad
  // signature.
  if (!idd::decode_edwards(ed_pk_)) return kelo::err(PersonKeyError::InvalidKey);
  if (!idd::dual_verify(ed_pk_, mldsa_vk_, message, sig.ed_sig, sig.mldsa_sig))
    return kelo::err(PersonKeyError::BadSignature);
  return {};
}

kelo::Result<PersonWrappedKey, PersonKeyError> PersonPublicHalf::seal_to_member_with_aad(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
    kelo_core::rng::RandomSource& rng) const {
  // Every check of the recipient runs before the first draw.
  if (std::all_of(kem_ek_.begin(), kem_ek_.end(), [](std::uint8_t b) { return b == 0; }))
    return kelo::err(PersonKeyError::InvalidKey);
  if (!kem::encapsulation_key_valid(kem_ek_)) return kelo::err(PersonKeyError::InvalidKey);
  // The Ed25519 key is converted to its X25519 form, so one key serves both for signatures and for
  // key exchange.
  auto recipient_u = member_montgomery(ed_pk_);
  if (!recipient_u) return kelo::err(recipient_u.error());

  PersonWrappedKey out;
  kelo::SecretArray<32> m;
  // The draws run in the order m, e, nonce. With a repeatable RandomSource that order fixes the
  // output, so moving a draw changes the result for the same source.
  idd::draw_or_die(rng, m.span());
  auto enc = kem::encaps_internal(kem_ek_, m.span());
  if (!enc) return kelo::err(PersonKeyError::InvalidKey);
  out.kem_ct = enc->ciphertext;

  kelo::SecretArray<32> e;
  idd::draw_or_die(rng, e.span());
  // Sent in Ed25519 form; the opener converts it with member_montgomery, just as the recipient's
  // key was converted above.
  out.ephemeral_pk = idd::ed25519_public_key(e.span());

  auto scalar = ed25519_dh_scalar(e.span());
  auto shared = x25519(scalar.span(), *recipient_u);
  if (!shared) return kelo::err(shared.error());
  // Both secrets go into the key, so an outsider needs the X25519 and the ML-KEM secret together.
  // The argument order must match open_sealed_with_aad.
  auto key = hybrid_wrap_key(shared->span(), enc->shared_secret.span());

  idd::draw_or_die(rng, out.nonce);
  auto sealed = seal_parts(key.span(), out.nonce, plaintext, aad);
  if (!sealed) return kelo::err(sealed.error());
  out.sealed.assign(sealed->begin(), sealed->end());
  return out;
}

// Ties the wrapped key to the recipient's fingerprint and a context id. unwrap_key rebuilds the
// same associated data, so the caller must keep the context id or be able to derive it again.
kelo::Result<PersonWrappedKey, PersonKeyError> PersonPublicHalf::wrap_key(std::span<const std::uint8_t, 32> key,
                                                                          ContextId context_id,
                                                                          kelo_core::rng::RandomSource& rng) const {
  const auto aad = aad_person_wrap(fingerprint_, context_id);
  return seal_to_member_with_aad(key, aad, rng);
}

// ---------------------------------------------------------------------------
// PersonKeyPair

PersonKeyPair PersonKeyPair::clone() const {
  PersonKeyPair p;
  // Seeds are duplicated only through this explicit call; the public parts are plain copies and
  // nothing is derived again.
  p.kem_seed_ = kem_seed_.clone();
  p.kem_ek_ = kem_ek_;
  p.ed_seed_ = ed_seed_.clone();
  p.ed_pk_ = ed_pk_;
  p.mldsa_seed_ = mldsa_seed_.clone();
  p.mldsa_vk_ = mldsa_vk_;
  p.fingerprint_ = fingerprint_;
  return p;
}

// Handles the plain arrays only; the seeds are SecretArray members and are destroyed after this
// body.
PersonKeyPair::~PersonKeyPair() {
  kelo::secure_wipe(kem_ek_.data(), kem_ek_.size());
  kelo::secure_wipe(ed_pk_.data(), ed_pk_.size());
  kelo::secure_wipe(mldsa_vk_.data(), mldsa_vk_.size());
  kelo::secure_wipe(fingerprint_.data(), fingerprint_.size());
}

// Uses no randomness: the same three seeds give the same keys and fingerprint.
// from_plaintext_bytes depends on this to restore a pair from its seeds.
PersonKeyPair PersonKeyPair::generate_raw(std::span<const std::uint8_t, kKemSeedBytes> kem_seed,
                                          std::span<const std::uint8_t, kEdSeedBytes> ed_seed,
                                          std::span<const std::uint8_t, kMldsaSeedBytes> mldsa_seed) {
  PersonKeyPair p;
  p.kem_seed_ = kelo::SecretArray<kKemSeedBytes>(kem_seed);
  p.ed_seed_ = kelo::SecretArray<kEdSeedBytes>(ed_seed);
  p.mldsa_seed_ = kelo::SecretArray<kMldsaSeedBytes>(mldsa_seed);
  {
    // The expanded private key is dropped at the end of the block. Only the public key is kept,
    // and opening derives the private one again from the seed.
    auto kp = kem::keygen_internal(kem_seed);
    p.kem_ek_ = kp.ek;
  }
  p.ed_pk_ = idd::ed25519_public_key(ed_seed);
  {
    auto kp = dsa::keygen_internal(mldsa_seed);
    p.mldsa_vk_ = kp.pk;
  }
  p.fingerprint_ = compute_fingerprint(p.kem_ek_, p.ed_pk_, p.mldsa_vk_);
  return p;
}

// Layout: the KEM seed fills bytes 0 to 63, the Ed25519 seed 64 to 95 and the ML-DSA seed 96 to
// 127. from_plaintext_bytes cuts at the same offsets, and no public key is stored.
kelo::SecretArray<kSecretFormBytes> PersonKeyPair::to_plaintext_bytes() const {
  kelo::SecretArray<kSecretFormBytes> out;
  std::copy(kem_seed_.begin(), kem_seed_.end(), out.begin());
  std::copy(ed_seed_.begin(), ed_seed_.end(), out.begin() + 64);
  std::copy(mldsa_seed_.begin(), mldsa_seed_.end(), out.begin() + 96);
  return out;
}

PersonKeyPair PersonKeyPair::from_plaintext_bytes(std::span<const std::uint8_t, kSecretFormBytes> bytes) {
  return generate_raw(bytes.subspan<0, 64>(), bytes.subspan<64, 32>(), bytes.subspan<96, 32>());
}

// Draws its nonce from the system generator and returns an error if that fails, instead of taking
// a RandomSource. open needs the nonce as well as the ciphertext, so the two must be stored
// together.
kelo::Result<SealedPersonKeyPair, ProtocolError> PersonKeyPair::seal(std::span<const std::uint8_t, 32> key) const {
  SealedPersonKeyPair out;
  kelo_core::rng::OsRng os;
  if (!os.try_fill_bytes(out.nonce)) return kelo::err(ProtocolError::Csprng);
  auto form = to_plaintext_bytes();
  auto sealed = aead::aead_seal_ctx(key, out.nonce, form.span(), aad_sealed_pair());
  if (!sealed) return kelo::err(sealed.error());
  out.ciphertext = std::move(*sealed);
  return out;
}

kelo::Result<PersonKeyPair, ProtocolError> PersonKeyPair::open(std::span<const std::uint8_t, 32> key,
                                                               std::span<const std::uint8_t, kNonceBytes> nonce,
                                                               std::span<const std::uint8_t> ciphertext) {
  auto plain = aead::aead_open_ctx(key, nonce, ciphertext, aad_sealed_pair());
  if (!plain) return kelo::err(plain.error());
  // Must come before the fixed-size span below, which would otherwise claim bytes that may not
  // exist. A wrong length gets the same error as a failed decryption.
  if (plain->size() != kSecretFormBytes) return kelo::err(ProtocolError::AeadFailure);
  return from_plaintext_bytes(std::span<const std::uint8_t, kSecretFormBytes>(plain->data(), kSecretFormBytes));
}

kelo::Result<PersonSigned, PersonKeyError> PersonKeyPair::sign(std::span<const std::uint8_t> message,
                                                               kelo_core::rng::RandomSource& rng) const {
  auto sig = idd::dual_sign(ed_seed_.span(), mldsa_seed_.span(), message, rng);
  if (!sig) return kelo::err(PersonKeyError::SigningFailed);
  PersonSigned out;
  out.ed_sig = sig->ed_sig;
  out.mldsa_sig.assign(sig->mldsa_sig.begin(), sig->mldsa_sig.end());
  return out;
}

// Repeats the sender's steps from the other side: the pair's own Ed25519 seed meets the ephemeral
// public key, and the KEM ciphertext is decapsulated.
kelo::Result<kelo::SecretBytes, PersonKeyError> PersonKeyPair::open_sealed_with_aad(
    const PersonWrappedKey& wrapped, std::span<const std::uint8_t> aad) const {
  auto dk = kem::keygen_internal(kem_seed_.span());
  // Decapsulation reports no error. In ML-KEM a damaged ciphertext of the right size yields an
  // unrelated secret, so the fault shows up when the AEAD open below fails.
  auto k = kem::decaps(dk.dk, wrapped.kem_ct);
  auto u = member_montgomery(wrapped.ephemeral_pk);
  if (!u) return kelo::err(u.error());
  auto scalar = ed25519_dh_scalar(ed_seed_.span());
  auto shared = x25519(scalar.span(), *u);
  if (!shared) return kelo::err(shared.error());
  auto key = hybrid_wrap_key(shared->span(), k.span());
  auto plain = aead::aead_open_ctx(key.span(), wrapped.nonce, wrapped.sealed, aad);
  // A wrong recipient, different associated data and altered bytes all give this one error.
  if (!plain) return kelo::err(PersonKeyError::Malformed);
  return std::move(*plain);
}

// Uses this pair's own fingerprint, so data wrapped for another person fails here on the
// associated data as well as on the key.
kelo::Result<kelo::SecretBytes, PersonKeyError> PersonKeyPair::open_sealed(const PersonWrappedKey& wrapped,
                                                                           ContextId context_id) const {
  const auto aad = aad_person_wrap(fingerprint_, context_id);
  return open_sealed_with_aad(wrapped, aad);
}

kelo::Result<kelo::SecretArray<32>, PersonKeyError> PersonKeyPair::unwrap_key(const PersonWrappedKey& wrapped,
                                                                              ContextId context_id) const {
  auto plain = open_sealed(wrapped, context_id);
  if (!plain) return kelo::err(plain.error());
  // open_sealed accepts any length, so the size is tested before the bytes are viewed as a 32-byte
  // key.
  if (plain->size() != 32) return kelo::err(PersonKeyError::Malformed);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

// Copies the stored public parts, including the fingerprint, so no key is derived and no seed
// leaves the pair.
PersonPublicHalf PersonKeyPair::public_half() const {
  PersonPublicHalf h;
  h.kem_ek_ = kem_ek_;
  h.ed_pk_ = ed_pk_;
  h.mldsa_vk_ = mldsa_vk_;
  h.fingerprint_ = fingerprint_;
  return h;
}

// sodium_memcmp takes the same time wherever two seeds differ, which a plain comparison would not.
// The public parts are not secret and use ordinary equality.
bool PersonKeyPair::operator==(const PersonKeyPair& o) const noexcept {
  return sodium_memcmp(kem_seed_.data(), o.kem_seed_.data(), kKemSeedBytes) == 0 &&
         sodium_memcmp(ed_seed_.data(), o.ed_seed_.data(), kEdSeedBytes) == 0 &&
         sodium_memcmp(mldsa_seed_.data(), o.mldsa_seed_.data(), kMldsaSeedBytes) == 0 &&
         kem_ek_ == o.kem_ek_ && ed_pk_ == o.ed_pk_ && mldsa_vk_ == o.mldsa_vk_ &&
         fingerprint_ == o.fingerprint_;
}

}  // namespace protocol::person_key
