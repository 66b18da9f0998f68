// What the signed records of a shared vault's membership (invites, group
// packages, rosters, rotation) have in common: the signed-message layout,
// the wrapped-key text and the sizes of the signed frame.
//
// Every signed message is a fixed label followed directly by the signed
// bytes (class_message). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::person_invite {

using person_key::PersonKeyError;
using person_key::PersonKeyPair;
using person_key::PersonPublicHalf;
using person_key::PersonSigned;
using person_key::PersonWrappedKey;

using Key32 = std::span<const std::uint8_t, 32>;
using Id16 = std::span<const std::uint8_t, 16>;

inline constexpr std::size_t kWrappedKeyBytes = 1208;  // for a 32-byte key
inline constexpr std::size_t kWrappedKeyHexChars = 2 * kWrappedKeyBytes;
inline constexpr std::size_t kWrappedFixedBytes = 1144;  // ephemeral_pk | kem_ct | nonce
inline constexpr std::size_t kFrameOverhead = 4 + person_key::kSignaturePairBytes;  // 3377
inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxFrameText = kMaxFrameBytes - kFrameOverhead;  // 62159

// label || body: the message of every signature of these records.
std::vector<std::uint8_t> class_message(std::string_view label, std::span<const std::uint8_t> body);

// Lower-case hex, two characters per byte.
std::string hex_of(std::span<const std::uint8_t> bytes);

// ephemeral_pk | kem_ct | nonce | sealed, as lower-case hex.
std::string encode_wrapped_key(const PersonWrappedKey& wrapped);
// Any even length of at least 2384 lower-case hex characters; else Malformed.
kelo::Result<PersonWrappedKey, PersonKeyError> decode_wrapped_hex(std::string_view text);

}  // namespace protocol::person_invite
