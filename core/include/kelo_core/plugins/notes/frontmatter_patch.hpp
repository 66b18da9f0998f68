// The frontmatter string fields as other features read and write them: one
// field's value, and a value written as the scalar the note store writes.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo_core::plugins::notes::frontmatter_patch {

// The field's string value in NFC form; none when absent, empty, a block
// scalar, or not a well-formed single-line scalar.
std::optional<std::string> read_string_field(std::string_view note, std::string_view key);

// The single-line scalar standing for `value`: itself, or double-quoted with
// backslash before every '"' and '\'. Line breaks are not escaped.
std::string format_string_scalar(std::string_view value);

}  // namespace kelo_core::plugins::notes::frontmatter_patch
