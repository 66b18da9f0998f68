/*
 * Finds the closing fence by stepping through whole lines in bytes, then counts the UTF-16 units
 * before that offset.
 */
#include "plugins/live/body_guard.hpp"

#include "kelo_core/live.hpp"

namespace kelo_core::plugins::live::body_guard {

std::uint64_t body_start_byte(std::string_view text) {
  if (text.size() < 5 || text.substr(0, 4) != "---\n") return 0;
  std::size_t pos = 4;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.substr(pos) == "---" ? text.size() : 0;
    // For "---\na: 1\n---\nHi" the fence starts at 9 and 13 is returned.
    if (text.substr(pos, nl - pos) == "---") return nl + 1;
    pos = nl + 1;
  }
  return 0;
}

std::uint64_t body_start_utf16(std::string_view text) {
  return compose::utf16_length(text.substr(0, body_start_byte(text)));
}

}  // namespace kelo_core::plugins::live::body_guard
