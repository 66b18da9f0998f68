#include "kelo/uuid.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "kelo/hex.hpp"

namespace kelo {
namespace {

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The 32 digit characters of a 36-character text with hyphens exactly at
// 8, 13, 18 and 23 (the digits themselves unchecked), or none. Kept in place:
// ids are parsed by the thousand (every note of a listing).
using Digits = std::array<char, 32>;
std::optional<Digits> hyphenated_digits(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Digits digits{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (!is_hyphen_position(i)) {
      digits[n++] = text[i];
    } else if (text[i] != '-') {
      return std::nullopt;
    }
  }
  return digits;
}

std::string_view view(const Digits& d) { return std::string_view(d.data(), d.size()); }

}  // namespace

std::string Uuid::to_string() const {
  // Written in place, hyphens and all: one allocation per id.
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (const std::uint8_t b : bytes) {
    if (is_hyphen_position(at)) ++at;
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const auto digits = hyphenated_digits(text);
  if (!digits) return std::nullopt;
  const auto b = hex::decode_lower<16>(view(*digits));
  if (!b) return std::nullopt;
  return Uuid{*b};
}

std::optional<Uuid> Uuid::parse_hex_ci(std::string_view text) {
  std::optional<std::string_view> digits;
  std::optional<Digits> kept;
  if (text.size() == 32) {
    digits = text;
  } else if ((kept = hyphenated_digits(text))) {
    digits = view(*kept);
  }
  if (!digits) return std::nullopt;
  const auto b = hex::decode_ci<16>(*digits);
  if (!b) return std::nullopt;
  return Uuid{*b};
}

Result<Uuid, kelo_core::rng::OsRngError> Uuid::new_v4(kelo_core::rng::RandomSource& rng) {
  Uuid u;
  if (auto r = rng.try_fill_bytes(u.bytes); !r) return err(r.error());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Result<Uuid, kelo_core::rng::OsRngError> Uuid::new_v7(std::uint64_t unix_ms,
                                                      kelo_core::rng::RandomSource& rng) {
  Uuid u;
  if (auto r = rng.try_fill_bytes(std::span(u.bytes).subspan(6)); !r) return err(r.error());
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x70);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace kelo
