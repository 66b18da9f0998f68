// Frontmatter and titles of a note's markdown.
//
// Frontmatter is a block whose first line is exactly "---" and which closes
// at the next line that is exactly "---" (LF line ends only: "---" followed
// by CR or spaces is not a delimiter). A note's title is its frontmatter
// "title:" value, or else its first level-one heading line ("# ...").
//
// All functions are pure, take the markdown as bytes and may run on any
// thread; every delimiter is ASCII, so all offsets stay on character
// boundaries of valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_format::title_extract {

struct Frontmatter {
  // Everything between the opening and closing lines, including the LF that
  // ends its last line; none when the note has no frontmatter.
  std::optional<std::string_view> text;
  // Where the body begins; 0 without frontmatter.
  std::size_t body_offset = 0;
};

Frontmatter scan_frontmatter(std::string_view markdown);

// The body, with one leading LF removed (the blank line after the closing
// "---"; a note without frontmatter that starts with LF loses it too).
std::string_view body_after_frontmatter(std::string_view markdown);

// The scalar value of `key` (including its colon, e.g. "title:") at column 0
// of the first line that starts with it: invalid UTF-8 replaced, white space
// trimmed, one level of matching quotes removed. None when empty or a block
// scalar (">" or "|").
std::optional<std::string> fm_scalar(std::string_view frontmatter, std::string_view key);
std::optional<std::string> fm_folder(std::string_view frontmatter);

std::optional<std::string> resolve_note_title(std::string_view markdown);

// What resolve_note_title reads, without copying: the frontmatter (when
// present) and, when the frontmatter gives no title, the first level-one
// heading line ("# " included, LF excluded).
struct TitleSlices {
  std::optional<std::string_view> frontmatter;
  std::optional<std::string_view> heading_line;
};

TitleSlices extract_title_slices(std::string_view markdown);

// Resolves a title from slices found by extract_title_slices.
std::optional<std::string> title_from_slices(const TitleSlices& slices);

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace kelo_format::title_extract
