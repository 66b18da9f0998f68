// The blob envelope shared by many sealed files and records:
//   magic (4) | 0x01 | format byte | nonce (24) | be32 sealed length | sealed
// where "sealed" is the key-committing cipher's output (plaintext + 32). The
// header is not associated data: magic, version and format are compared by
// value, nonce and length are bound through the cipher. Every header field
// is checked, in a fixed order, before the cipher runs. Bytes after the
// sealed part are ignored; formats that need an exact end check it.
//
// Per-vault singletons pick magic and associated data by protocol version:
// a magic ending in '1' with v0.1 associated data, the same ending in '5'
// with v0.2, so a blob never opens as the other version.
//
// Thread safety: pure functions; the only outside call is the random source.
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
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::blob_envelope {

// One-byte codes passed on unchanged by the formats built on the envelope.
// The values are the list order, from 0.
#define KELO_ENVELOPE_ERROR_KINDS(X)                               \
  X(TooShort) /* 33 bytes or fewer */                              \
  X(MagicMismatch)                                                 \
  X(VersionMismatch) /* byte 4 is not 0x01 */                      \
  X(FormatNotAllowed) /* byte 5 not in the accepted list */        \
  X(CiphertextTooLarge) /* declared sealed length > cap + 32 */    \
  X(Truncated) /* shorter than 34 + declared length */             \
  X(AeadFailure) /* the cipher refused (open) or the aad (seal) */ \
  X(PlaintextTooLarge) /* sealing more than the cap */             \
  X(Csprng) /* the random source failed drawing the nonce */
enum class EnvelopeError : std::uint8_t { KELO_ENVELOPE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(EnvelopeError e) noexcept;

using Magic = std::array<std::uint8_t, 4>;
using KeySpan = std::span<const std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t ENVELOPE_HEADER_LEN = 34;
inline constexpr std::uint8_t ENVELOPE_VERSION = 0x01;

// Magic from a four-character literal: make_magic("KLC1").
constexpr Magic make_magic(const char (&text)[5]) noexcept {
  return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
          static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])};
}

// With the caller's nonce. PlaintextTooLarge over the cap (the cap itself is
// accepted), AeadFailure if the cipher refuses the associated data.
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope_raw(
    KeySpan key, const Magic& magic, std::uint8_t format, Bytes aad, std::size_t plaintext_cap,
    Bytes plaintext, std::span<const std::uint8_t, 24> nonce);

// Draws a fresh nonce (Csprng on failure, before anything is sealed).
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope(
    KeySpan key, const Magic& magic, std::uint8_t format, Bytes aad, std::size_t plaintext_cap,
    Bytes plaintext);
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_blob_envelope(
    kelo_core::rng::RandomSource& rng, KeySpan key, const Magic& magic, std::uint8_t format,
    Bytes aad, std::size_t plaintext_cap, Bytes plaintext);

// Checks in order: TooShort, MagicMismatch, VersionMismatch, FormatNotAllowed
// (an empty list accepts nothing), CiphertextTooLarge, Truncated, then opens.
kelo::Result<kelo::SecretBytes, EnvelopeError> decode_blob_envelope_formats(
    KeySpan key, const Magic& magic, std::span<const std::uint8_t> accepted_formats, Bytes aad,
    std::size_t plaintext_cap, Bytes blob);

// Singletons: aad_singleton_blob(_v0_2)(label, vault_id) and the magic of
// the chosen version.
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_singleton_versioned(
    aead::AadVersion version, KeySpan key, const Magic& magic_v0_1, const Magic& magic_v0_2, std::uint8_t format,
    std::string_view purpose_label, const types::AccountNumberHash& vault_id, std::size_t plaintext_cap,
    Bytes plaintext);
kelo::Result<std::vector<std::uint8_t>, EnvelopeError> encode_singleton_versioned(
    kelo_core::rng::RandomSource& rng, aead::AadVersion version, KeySpan key, const Magic& magic_v0_1,
    const Magic& magic_v0_2, std::uint8_t format, std::string_view purpose_label,
    const types::AccountNumberHash& vault_id, std::size_t plaintext_cap, Bytes plaintext);

kelo::Result<kelo::SecretBytes, EnvelopeError> decode_singleton_versioned(
    aead::AadVersion version, KeySpan key, const Magic& magic_v0_1, const Magic& magic_v0_2, std::uint8_t format,
    std::string_view purpose_label, const types::AccountNumberHash& vault_id, std::size_t plaintext_cap, Bytes blob);

}  // namespace protocol::blob_envelope
