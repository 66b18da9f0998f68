// Reads and rewrites one top-level string field of a note's frontmatter by
// line surgery rather than a YAML parser, so every byte outside the field
// being written (other keys, their order, comments, spacing, the body) stays
// as it was. Values are written plain when a YAML reader would take them back
// as the same string, and double-quoted otherwise.
//
// Only plain keys (ASCII letters, digits, "-" and "_") are ever matched or
// written. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/plugins/notes/frontmatter_patch.hpp"

namespace kelo_core::plugins::notes::frontmatter_patch {

bool is_plain_key(std::string_view key) noexcept;

// The comparison form of a field value (NFC); keys compare byte for byte.
std::string compare_key(std::string_view text);

// The raw value of `line` when it is a key line of `key` (the key at column
// 0, optional blanks, a colon, optional blanks), else none.
std::optional<std::string_view> match_key_line(std::string_view line, std::string_view key);

struct KeyLine {
  std::string_view prefix;     // key, blanks, colon, blanks
  std::string_view raw_value;  // the rest of the line
};

// The first key line of `key` in a frontmatter block's content.
std::optional<KeyLine> find_key_line(std::string_view block, std::string_view key);

// Index of the first line after the value of the key line at `key_index`.
std::size_t logical_value_end(const std::vector<std::string_view>& lines, std::size_t key_index,
                              bool value_empty);

// After leading blanks, empty or a "#" comment.
bool tail_is_comment_or_empty(std::string_view text) noexcept;

// The note with `key` set to `value`; none (refused) when the key is not
// plain.
std::optional<std::string> set_string_field(std::string_view note, std::string_view key,
                                            std::string_view value);

}  // namespace kelo_core::plugins::notes::frontmatter_patch
