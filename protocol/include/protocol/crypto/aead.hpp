// The one authenticated cipher of the system: XChaCha20-Poly1305 (IETF) put
// through the CTX key-commitment transform. The 16-byte Poly1305 tag is never
// stored; in its place the sealed value ends with
//   SHA-256(key || nonce || be32(len(aad)) || aad || poly1305_tag),
// so a value opens only under the exact key, nonce and associated data it was
// sealed with. Sealed value = ciphertext (same length as the plaintext) then
// the 32-byte commitment: exactly 32 bytes of overhead.
//
// Every failure is the single ProtocolError::AeadFailure. Opening verifies
// the commitment before any byte is decrypted and never returns partial
// plaintext.
//
// Thread safety: safe from any thread and re-entrant. Each thread keeps its
// own keyless OpenSSL contexts between messages; a call made while the
// thread or the process is being torn down (from a destructor) works with
// contexts of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"

namespace protocol::aead {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 24;
inline constexpr std::size_t POLY1305_TAG_LEN = 16;
inline constexpr std::size_t COMMITMENT_LEN = 32;  // the stored tag; also the overhead

using KeySpan = std::span<const std::uint8_t, KEY_LEN>;
using NonceSpan = std::span<const std::uint8_t, NONCE_LEN>;
using Bytes = std::span<const std::uint8_t>;

// AeadFailure only for associated data of 2^32 bytes or more, or a plaintext
// past the 32-bit block counter.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> aead_seal_ctx(KeySpan key, NonceSpan nonce,
                                                                     Bytes plaintext, Bytes aad);

// The plaintext in a wiping buffer, or AeadFailure for any mismatch, a
// sealed value under 32 bytes, or oversized associated data.
kelo::Result<kelo::SecretBytes, ProtocolError> aead_open_ctx(KeySpan key, NonceSpan nonce,
                                                             Bytes sealed, Bytes aad);

// Poly1305 under the one-time key over the RFC 8439 AEAD layout:
// aad, pad16, ciphertext, pad16, le64(len(aad)), le64(len(ciphertext)).
std::array<std::uint8_t, POLY1305_TAG_LEN> poly1305_aead_mac(KeySpan one_time_key, Bytes aad,
                                                             Bytes ciphertext);

// The 32-byte commitment over key, nonce, be32 aad length, aad and tag.
std::array<std::uint8_t, COMMITMENT_LEN> ctx_canonical_hash(
    KeySpan key, NonceSpan nonce, Bytes aad, std::span<const std::uint8_t, POLY1305_TAG_LEN> tag);

// Constant-time equality of two equal-length byte strings (false when the
// lengths differ; the length itself is not secret). No early exit.
bool ct_equal(Bytes a, Bytes b) noexcept;

}  // namespace protocol::aead
