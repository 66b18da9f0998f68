// UUIDs in the canonical lower-case hyphenated text form
// (8-4-4-4-12 hex digits), the text of vault and note ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"

namespace kelo {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  int version() const noexcept { return bytes[6] >> 4; }
  // True for the RFC 9562 variant (bits 10xx in byte 8).
  bool rfc_variant() const noexcept { return (bytes[8] & 0xC0) == 0x80; }
  std::string to_string() const;

  // Only the canonical form: 36 characters, lower-case hex, hyphens at
  // 8, 13, 18 and 23. Any version and variant; callers check those.
  static std::optional<Uuid> parse(std::string_view text);
  // Hex digits of either case, hyphenated as the canonical form or as 32
  // bare digits; nothing around them.
  static std::optional<Uuid> parse_hex_ci(std::string_view text);

  static Result<Uuid, kelo_core::rng::OsRngError> new_v4(kelo_core::rng::RandomSource& rng);
  // Time-ordered: 48-bit Unix milliseconds, then random bits.
  static Result<Uuid, kelo_core::rng::OsRngError> new_v7(std::uint64_t unix_ms,
                                                          kelo_core::rng::RandomSource& rng);

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kelo
