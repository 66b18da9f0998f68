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

// The character at the start of a non-empty byte string.
struct Decoded {
  char32_t cp = 0;      // the scalar value; U+FFFD when not well formed
  std::size_t len = 0;  // bytes of the character, or of the maximal
                        // well-formed prefix of a broken one (at least 1)
  bool valid = false;
};
// Precondition: `s` is not empty.
Decoded decode_one(std::span<const std::uint8_t> s) noexcept;
Decoded decode_one(std::string_view s) noexcept;

// Length (2 to 4) of the well-formed sequence that starts `s` with a byte of
// 0x80 or above, or 0 when it is not well formed.
std::size_t sequence_len(std::span<const std::uint8_t> s) noexcept;

bool is_valid(std::string_view s) noexcept;
bool is_valid(std::span<const std::uint8_t> s) noexcept;

// The bytes as text: each maximal ill-formed subsequence (a stray byte, or
// the well-formed start of a broken sequence) becomes one U+FFFD, the
// replacement practice most decoders share; valid UTF-8 comes back as is.
std::string decode_lossy(std::string_view bytes);

// Writes the encoding of a scalar value (the caller ensures it is one) and
// returns its length, 1 to 4.
std::size_t encode(char32_t cp, std::span<char, 4> out) noexcept;
// Appends the encoding of a scalar value (the caller ensures it is one).
void append(std::string& out, char32_t cp);

// The scalar values of UTF-8 text: its bytes that start a sequence.
std::size_t scalar_count(std::string_view s) noexcept;
// The first `n` scalar values of UTF-8 text (all of it when it has fewer),
// cut before a lead byte so no sequence is split.
std::string_view first_scalars(std::string_view s, std::size_t n) noexcept;

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t c) noexcept;

}  // namespace kelo::utf8
