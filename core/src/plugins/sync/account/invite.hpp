// The person identity code: the one line of text that names a person to
// others, "KELO-PERSON-1:" then the person id, the ML-KEM-768
// encapsulation key, the Ed25519 key and the ML-DSA-65 key in hex, the four
// joined by ":" (6385 characters). Encoding writes lower case; decoding
// takes either case in the id but only lower case in the keys, and
// recomputes the fingerprint from the keys.
//
// A near miss is refused whole: an owner would otherwise wrap a vault's key
// to keys nobody holds.
//
// Thread safety: stateless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::plugins::sync::invite {

inline constexpr std::string_view kIdentityCodePrefix = "KELO-PERSON-1:";
inline constexpr std::size_t kIdentityCodeLen = 6385;

struct DecodedIdentityCode {
  protocol::person_key::PersonPublicHalf public_half;
  std::array<std::uint8_t, 16> person_id{};
};

// Every malformed code; callers give it their own meaning.
struct InvalidIdentityCode {
  friend bool operator==(const InvalidIdentityCode&, const InvalidIdentityCode&) = default;
};

std::string encode_person_identity_code(std::span<const std::uint8_t, 16> person_id,
                                        const protocol::person_key::PersonPublicHalf& half);
kelo::Result<DecodedIdentityCode, InvalidIdentityCode> decode_person_identity_code(std::string_view code);

}  // namespace kelo_core::plugins::sync::invite
