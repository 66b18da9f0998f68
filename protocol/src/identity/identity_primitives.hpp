// The curve work and the dual signature shared by person and device keys:
// Ed25519 from seeds, strict RFC 8032 point decoding, the Edwards-to-
// Montgomery map, X25519, and signing/verifying one message with both
// Ed25519 and ML-DSA-65. Private to the protocol layer.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/pq/ml_dsa65.hpp"

namespace protocol::identity_detail {

using Bytes32 = std::array<std::uint8_t, 32>;
using EdSig = std::array<std::uint8_t, 64>;

// Ends the process: the operations that call it have no error for the case.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Fills `out` from the random source; a failure is fatal.
void draw_or_die(kelo_core::rng::RandomSource& rng, std::span<std::uint8_t> out) noexcept;

// RFC 8032 public key of a seed.
Bytes32 ed25519_public_key(std::span<const std::uint8_t, 32> seed);

// Pure Ed25519 over the whole message (deterministic).
EdSig ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);

bool ed25519_verify(const Bytes32& pk, std::span<const std::uint8_t> message, const EdSig& sig);

// Decoding of a compressed Edwards point as RFC 8032 5.1.3 defines it
// (y below p, x recoverable, no "negative zero"). The affine y is returned
// so the caller can map it without decoding twice.
struct DecodedPoint {
  bool small_order = false;  // 8P is the identity
  std::array<std::uint8_t, 32> montgomery_u{};  // (1 + y) / (1 - y), little-endian; unset when small
};
std::optional<DecodedPoint> decode_edwards(std::span<const std::uint8_t, 32> encoded);

// X25519 of RFC 7748; nothing when the library refuses the input.
std::optional<kelo::SecretArray<32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                            std::span<const std::uint8_t, 32> u);

// Ed25519 then hedged ML-DSA-65 over one message. Nothing when the ML-DSA
// signer gives up; a random-source failure is fatal.
struct DualSignature {
  EdSig ed_sig{};
  pq::ml_dsa65::Signature mldsa_sig{};
};
std::optional<DualSignature> dual_sign(std::span<const std::uint8_t, 32> ed_seed,
                                       std::span<const std::uint8_t, 32> mldsa_seed,
                                       std::span<const std::uint8_t> message,
                                       kelo_core::rng::RandomSource& rng);

// Both checks always run; true only when both hold.
bool dual_verify(const Bytes32& ed_pk, const pq::ml_dsa65::PublicKey& mldsa_vk,
                 std::span<const std::uint8_t> message, const EdSig& ed_sig,
                 std::span<const std::uint8_t> mldsa_sig);

}  // namespace protocol::identity_detail
