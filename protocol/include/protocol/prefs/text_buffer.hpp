// The byte buffer the canonical preference text is written into. The text
// carries the model provider's API key and the pairing tokens of browser
// extensions, so every buffer it lives in (growth included) is wiped before
// it is freed.
//
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace protocol::prefs {

using TextBuffer = std::basic_string<char, std::char_traits<char>, kelo::ZeroizingAllocator<char>>;

inline std::string_view view_of(const TextBuffer& b) noexcept { return {b.data(), b.size()}; }

}  // namespace protocol::prefs
