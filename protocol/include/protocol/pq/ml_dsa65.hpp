// ML-DSA-65 (FIPS 204): the post-quantum signature of person and device
// identities. Deterministic key generation from a 32-byte seed, hedged
// signing with a caller-supplied rnd, verification; always with the empty
// context string (pure ML-DSA, M' = 0x00 || 0x00 || M).
//
// Pure functions; safe from any thread. Signing keeps no secret-dependent
// branches or table indices in its secret arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelo/zeroizing.hpp"

namespace protocol::pq::ml_dsa65 {

inline constexpr std::size_t kSeedBytes = 32;  // xi
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using SecretKey = kelo::SecretArray<kSecretKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

struct KeyPair {
  PublicKey pk;
  SecretKey sk;
};

// ML-DSA.KeyGen_internal(xi).
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedBytes> xi);

// ML-DSA.Sign(sk, M, ctx = "") with the 32 bytes `rnd` in place of fresh
// randomness. Nothing only if the signer gives up (it never should).
std::optional<Signature> sign(const SecretKey& sk, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 32> rnd);

// ML-DSA.Verify(pk, M, sigma, ctx = ""). A signature of the wrong length, or
// one that does not decode, is simply false.
bool verify(const PublicKey& pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace protocol::pq::ml_dsa65
