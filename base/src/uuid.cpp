#include "kelo/uuid.hpp"

#include "kelo/hex.hpp"

namespace kelo {
namespace {

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The 32 digit characters of a 36-character text with hyphens exactly at
// 8, 13, 18 and 23 (the digits themselves unchecked), or none.
std::optional<std::string> hyphenated_digits(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    if (!is_hyphen_position(i)) {
      digits.push_back(text[i]);
    } else if (text[i] != '-') {
      return std::nullopt;
    }
  }
  return digits;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out = hex::encode_lower(bytes);
  for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const auto digits = hyphenated_digits(text);
  if (!digits) return std::nullopt;
  const auto b = hex::decode_lower<16>(*digits);
  if (!b) return std::nullopt;
  return Uuid{*b};
}

std::optional<Uuid> Uuid::parse_hex_ci(std::string_view text) {
  std::optional<std::string> digits;
  if (text.size() == 32) {
    digits.emplace(text);
  } else {
    digits = hyphenated_digits(text);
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
