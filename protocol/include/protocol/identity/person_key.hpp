// A person's hybrid identity: an ML-KEM-768 key through which others seal
// keys to the person, and Ed25519 plus ML-DSA-65 signing keys that both sign
// every statement the person makes. Holds the key pair (stored as its three
// seeds; every expanded secret is re-derived inside the operation that needs
// it and wiped), its public half, the signature pair, the at-rest seal of the
// pair, and the hybrid seal to a person (ML-KEM-768 + X25519 on the person's
// Ed25519 key in Montgomery form, combined into one key for the committing
// cipher).
//
// Pure functions; safe from any thread; the values may move between threads.
// Key generation, signing and every open cost a lattice key expansion: call
// them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"

namespace protocol::person_key {

using protocol::error::ProtocolError;

inline constexpr std::size_t kKemSeedBytes = 64;
inline constexpr std::size_t kKemEkBytes = 1184;
inline constexpr std::size_t kKemCtBytes = 1088;
inline constexpr std::size_t kEdSeedBytes = 32;
inline constexpr std::size_t kEdPkBytes = 32;
inline constexpr std::size_t kMldsaSeedBytes = 32;
inline constexpr std::size_t kMldsaVkBytes = 1952;
inline constexpr std::size_t kFingerprintBytes = 32;
inline constexpr std::size_t kSecretFormBytes = 128;
inline constexpr std::size_t kEdSigBytes = 64;
inline constexpr std::size_t kMldsaSigBytes = 3309;
inline constexpr std::size_t kSignaturePairBytes = kEdSigBytes + kMldsaSigBytes;  // 3373
inline constexpr std::size_t kContextIdBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kSealedPairBytes = kSecretFormBytes + 32;  // 160
inline constexpr std::size_t kPersonWrapAadBytes = 82;

using KemEk = std::array<std::uint8_t, kKemEkBytes>;
using KemCt = std::array<std::uint8_t, kKemCtBytes>;
using EdPk = std::array<std::uint8_t, kEdPkBytes>;
using MldsaVk = std::array<std::uint8_t, kMldsaVkBytes>;
using Fingerprint = std::array<std::uint8_t, kFingerprintBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using ContextId = std::span<const std::uint8_t, kContextIdBytes>;

#define KELO_PERSON_KEY_ERROR_KINDS(X) \
  X(InvalidKey)                        \
  X(BadSignature)                      \
  X(MalformedKey)                      \
  X(Malformed)                         \
  X(SigningFailed)
enum class PersonKeyError : std::uint8_t { KELO_PERSON_KEY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(PersonKeyError e) noexcept;

// A signature pair: Ed25519 then ML-DSA-65. Wipes itself when dropped.
class PersonSigned {
 public:
  PersonSigned() = default;
  // A signature is public: copies are plain copies of both parts.
  PersonSigned(const PersonSigned& o) : ed_sig(o.ed_sig), mldsa_sig(o.mldsa_sig.clone()) {}
  PersonSigned& operator=(const PersonSigned& o) {
    ed_sig = o.ed_sig;
    mldsa_sig = o.mldsa_sig.clone();
    return *this;
  }
  PersonSigned(PersonSigned&&) noexcept = default;
  PersonSigned& operator=(PersonSigned&&) noexcept = default;
  ~PersonSigned();

  std::array<std::uint8_t, kEdSigBytes> ed_sig{};
  kelo::SecretBytes mldsa_sig;  // 3309 bytes when made here; any length when read

  // ed_sig || mldsa_sig (3373 bytes for a well-formed pair).
  std::vector<std::uint8_t> to_bytes() const;
  // Splits at 64; the ML-DSA part is whatever follows (checked by verify).
  // Fewer than 64 bytes: Malformed.
  static kelo::Result<PersonSigned, PersonKeyError> from_bytes(std::span<const std::uint8_t> bytes);
};

// Bytes sealed to one person. The order in which the four fields are stored
// belongs to each record that carries them. Wipes itself when dropped.
struct PersonWrappedKey {
  kelo::SecretBytes sealed;  // plaintext length + 32
  KemCt kem_ct{};
  EdPk ephemeral_pk{};  // the sender's one-time Ed25519 key, Edwards form
  Nonce nonce{};

  PersonWrappedKey() = default;
  // Sealed bytes are not the secret itself: copies are plain copies.
  PersonWrappedKey(const PersonWrappedKey& o)
      : sealed(o.sealed.clone()), kem_ct(o.kem_ct), ephemeral_pk(o.ephemeral_pk), nonce(o.nonce) {}
  PersonWrappedKey& operator=(const PersonWrappedKey& o) {
    sealed = o.sealed.clone();
    kem_ct = o.kem_ct;
    ephemeral_pk = o.ephemeral_pk;
    nonce = o.nonce;
    return *this;
  }
  PersonWrappedKey(PersonWrappedKey&&) noexcept = default;
  PersonWrappedKey& operator=(PersonWrappedKey&&) noexcept = default;
  ~PersonWrappedKey();
  bool operator==(const PersonWrappedKey&) const;
};

class PersonKeyPair;

// What others know of a person. The fingerprint is always computed from the
// three keys, never taken from outside. Wipes itself when dropped.
class PersonPublicHalf {
 public:
  PersonPublicHalf(const PersonPublicHalf&) = default;
  PersonPublicHalf& operator=(const PersonPublicHalf&) = default;
  ~PersonPublicHalf();

  // Lower-case hex of exactly 2368, 64 and 3904 characters; else MalformedKey.
  // The keys themselves are not validated here (an unusable key shows when
  // it is used).
  static kelo::Result<PersonPublicHalf, PersonKeyError> from_parts_hex(std::string_view kem_ek_hex,
                                                                       std::string_view ed_pk_hex,
                                                                       std::string_view mldsa_vk_hex);
  // The same from raw keys.
  static PersonPublicHalf from_parts(const KemEk& kem_ek, const EdPk& ed_pk, const MldsaVk& mldsa_vk);

  const KemEk& kem_ek() const noexcept { return kem_ek_; }
  const EdPk& ed_pk() const noexcept { return ed_pk_; }
  const MldsaVk& mldsa_vk() const noexcept { return mldsa_vk_; }
  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }

  // Both signatures must hold. InvalidKey when ed_pk is not a curve point;
  // BadSignature otherwise.
  kelo::Result<void, PersonKeyError> verify(std::span<const std::uint8_t> message,
                                            const PersonSigned& sig) const;

  // The hybrid seal. InvalidKey for an unusable recipient key (checked before
  // any randomness is drawn), Malformed when the cipher refuses. Draws
  // exactly m (32), e (32), nonce (24) from `rng`, in that order; a failure
  // of `rng` ends the process.
  kelo::Result<PersonWrappedKey, PersonKeyError> seal_to_member_with_aad(
      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
      kelo_core::rng::RandomSource& rng) const;
  kelo::Result<PersonWrappedKey, PersonKeyError> wrap_key(std::span<const std::uint8_t, 32> key,
                                                          ContextId context_id,
                                                          kelo_core::rng::RandomSource& rng) const;

  bool operator==(const PersonPublicHalf&) const = default;

 private:
  PersonPublicHalf() = default;
  friend class PersonKeyPair;
  KemEk kem_ek_{};
  EdPk ed_pk_{};
  MldsaVk mldsa_vk_{};
  Fingerprint fingerprint_{};
};

// A nonce and the 160-byte sealed secret form of a pair.
struct SealedPersonKeyPair {
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
};

// The secret identity: three seeds and the public values derived from them.
// Wipes all of its bytes when dropped.
class PersonKeyPair {
 public:
  PersonKeyPair(const PersonKeyPair&) = delete;
  PersonKeyPair& operator=(const PersonKeyPair&) = delete;
  PersonKeyPair(PersonKeyPair&&) noexcept = default;
  PersonKeyPair& operator=(PersonKeyPair&&) noexcept = default;
  ~PersonKeyPair();

  // A second copy of the secret seeds, asked for by name.
  PersonKeyPair clone() const;

  // The only way to make a pair. Cannot fail.
  static PersonKeyPair generate_raw(std::span<const std::uint8_t, kKemSeedBytes> kem_seed,
                                    std::span<const std::uint8_t, kEdSeedBytes> ed_seed,
                                    std::span<const std::uint8_t, kMldsaSeedBytes> mldsa_seed);
  // kem_seed (d || z) | ed_seed | mldsa_seed.
  kelo::SecretArray<kSecretFormBytes> to_plaintext_bytes() const;
  static PersonKeyPair from_plaintext_bytes(std::span<const std::uint8_t, kSecretFormBytes> bytes);

  // At rest under a 32-byte key, with a fresh nonce from the system source.
  kelo::Result<SealedPersonKeyPair, ProtocolError> seal(std::span<const std::uint8_t, 32> key) const;
  static kelo::Result<PersonKeyPair, ProtocolError> open(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, kNonceBytes> nonce,
                                                         std::span<const std::uint8_t> ciphertext);

  // Ed25519 (deterministic) then hedged ML-DSA-65 with 32 bytes of `rng`.
  kelo::Result<PersonSigned, PersonKeyError> sign(std::span<const std::uint8_t> message,
                                                  kelo_core::rng::RandomSource& rng) const;

  // Opening what was sealed to this person.
  kelo::Result<kelo::SecretBytes, PersonKeyError> open_sealed_with_aad(
      const PersonWrappedKey& wrapped, std::span<const std::uint8_t> aad) const;
  kelo::Result<kelo::SecretBytes, PersonKeyError> open_sealed(const PersonWrappedKey& wrapped,
                                                              ContextId context_id) const;
  kelo::Result<kelo::SecretArray<32>, PersonKeyError> unwrap_key(const PersonWrappedKey& wrapped,
                                                                 ContextId context_id) const;

  PersonPublicHalf public_half() const;
  const KemEk& kem_ek() const noexcept { return kem_ek_; }
  const EdPk& ed_pk() const noexcept { return ed_pk_; }
  const MldsaVk& mldsa_vk() const noexcept { return mldsa_vk_; }
  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }

  bool operator==(const PersonKeyPair& o) const noexcept;

 private:
  PersonKeyPair() = default;
  kelo::SecretArray<kKemSeedBytes> kem_seed_;
  KemEk kem_ek_{};
  kelo::SecretArray<kEdSeedBytes> ed_seed_;
  EdPk ed_pk_{};
  kelo::SecretArray<kMldsaSeedBytes> mldsa_seed_;
  MldsaVk mldsa_vk_{};
  Fingerprint fingerprint_{};
};

// --- Internal functions of the module, public for their tests ---

// SHA-256(fingerprint label || kem_ek || ed_pk || mldsa_vk).
Fingerprint compute_fingerprint(const KemEk& kem_ek, const EdPk& ed_pk, const MldsaVk& mldsa_vk);

// v0.2 prefix, label length 21, the person-wrap label, fingerprint, context id.
std::array<std::uint8_t, kPersonWrapAadBytes> aad_person_wrap(std::span<const std::uint8_t, 32> fingerprint,
                                                              ContextId context_id);

// HKDF-Extract(salt = hybrid label, S || K); no expand step.
kelo::SecretArray<32> hybrid_wrap_key(std::span<const std::uint8_t, 32> x25519_secret,
                                      std::span<const std::uint8_t, 32> kem_secret);

// First 32 bytes of SHA-512(seed), clamped.
kelo::SecretArray<32> ed25519_dh_scalar(std::span<const std::uint8_t, 32> ed_seed);

// The Montgomery u of an Ed25519 public key; InvalidKey for a non-point or a
// point of small order.
kelo::Result<std::array<std::uint8_t, 32>, PersonKeyError> member_montgomery(
    std::span<const std::uint8_t, 32> ed_pk);

// X25519 of RFC 7748 (the result is not tested for all zeros by the seal;
// InvalidKey only if the primitive refuses its input).
kelo::Result<kelo::SecretArray<32>, PersonKeyError> x25519(std::span<const std::uint8_t, 32> scalar,
                                                           std::span<const std::uint8_t, 32> u);

// The committing seal, every failure reported as Malformed.
kelo::Result<std::vector<std::uint8_t>, PersonKeyError> seal_parts(std::span<const std::uint8_t, 32> key,
                                                                   std::span<const std::uint8_t, kNonceBytes> nonce,
                                                                   std::span<const std::uint8_t> plaintext,
                                                                   std::span<const std::uint8_t> aad);

}  // namespace protocol::person_key
