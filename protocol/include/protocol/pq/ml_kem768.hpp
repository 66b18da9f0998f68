// ML-KEM-768 (FIPS 203): the key-encapsulation half of a person's hybrid
// identity. Only the operations the identities use: deterministic key
// generation from a 64-byte seed, encapsulation with a caller-supplied m, and
// decapsulation with implicit rejection.
//
// Pure functions; safe from any thread. Secret inputs and outputs are wiping
// containers, and decapsulation runs in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelo/zeroizing.hpp"

namespace protocol::pq::ml_kem768 {

inline constexpr std::size_t kSeedBytes = 64;  // d || z
inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using DecapsulationKey = kelo::SecretArray<kDecapsulationKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;
using SharedSecret = kelo::SecretArray<kSharedSecretBytes>;

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

struct Encapsulation {
  SharedSecret shared_secret;
  Ciphertext ciphertext;
};

// ML-KEM.KeyGen_internal(d, z) with d = seed[0..32), z = seed[32..64).
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedBytes> seed);

// The encapsulation-key check of FIPS 203 section 7.2: every coefficient,
// decoded and re-encoded, gives back the same bytes (all below q).
bool encapsulation_key_valid(const EncapsulationKey& ek);

// ML-KEM.Encaps_internal(ek, m). Nothing when `ek` fails the check above.
std::optional<Encapsulation> encaps_internal(const EncapsulationKey& ek,
                                             std::span<const std::uint8_t, 32> m);

// ML-KEM.Decaps(dk, c): a forged or altered ciphertext gives the implicit
// rejection key J(z || c), never an error.
SharedSecret decaps(const DecapsulationKey& dk, const Ciphertext& c);

}  // namespace protocol::pq::ml_kem768
