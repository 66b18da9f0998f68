// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. Every layer that checks or writes UTF-8 uses these, so all
// of them accept exactly the same texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelo::utf8 {

// Length (2 to 4) of the well-formed sequence that starts `s` with a byte of
// 0x80 or above, or 0 when it is not well formed.
std::size_t sequence_len(std::span<const std::uint8_t> s) noexcept;

bool is_valid(std::string_view s) noexcept;
bool is_valid(std::span<const std::uint8_t> s) noexcept;

// Appends the encoding of a scalar value (the caller ensures it is one).
void append(std::string& out, char32_t cp);

}  // namespace kelo::utf8
