// Unicode helpers the typed-text readers share (recovery phrase, account
// number). Private to the protocol layer.
#pragma once

#include <cstddef>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace protocol::detail {

// NFKD through ICU, into a wiping string; ICU's own UTF-16 buffers are
// overwritten before release. Invalid UTF-8 comes back as U+FFFD.
kelo::SecretString nfkd(std::string_view text);

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t c) noexcept;

// Length of the UTF-8 sequence at `s[i]` and its code point in `cp`; a
// malformed byte counts as one character U+FFFD.
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) noexcept;

}  // namespace protocol::detail
