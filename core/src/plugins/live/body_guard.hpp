// Where a note's body begins after its leading frontmatter block: remote
// changes shown to the live editor never reach into the frontmatter. Only a
// line feed ends a line; a fence with a trailing space or carriage return is
// not a fence.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo_core::plugins::live::body_guard {

// Byte offset just after the closing "---" line (the text's length when the
// closing fence ends the text), or 0 without a complete frontmatter block.
std::uint64_t body_start_byte(std::string_view text);
// The same offset in UTF-16 code units.
std::uint64_t body_start_utf16(std::string_view text);

}  // namespace kelo_core::plugins::live::body_guard
