#include "kelo/uuid.hpp"

namespace kelo {
namespace {

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = lower_hex_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& b = u.bytes[nibble / 2];
    b = static_cast<std::uint8_t>((nibble % 2 == 0) ? (v << 4) : (b | v));
    ++nibble;
  }
  return u;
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
