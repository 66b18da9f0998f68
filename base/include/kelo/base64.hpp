// Base64 with the standard alphabet and padding (RFC 4648 section 4), the
// form of every "_b64" field. Decoding is strict: the length is a multiple of
// four, padding is exact, the unused bits of the last symbol are zero, and no
// whitespace or other byte is accepted, so each byte string has one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace kelo::base64
