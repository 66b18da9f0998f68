// The frontmatter "updated" keeper of live sessions: a saved note's
// "updated" value never moves backwards. Values are strict RFC 3339 texts
// and are ordered by their bytes, not by time.
//
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::live::frontmatter {

// The greater by byte comparison (the first on a tie); one present: that one.
std::optional<std::string> max_updated(const std::optional<std::string>& a, const std::optional<std::string>& b);
// The first "updated" line of the frontmatter (indentation and spaces before
// the colon allowed) becomes "updated: <value>"; without one the line is
// added before the closing fence. A text without frontmatter is unchanged.
kelo::SecretString set_updated(std::string_view text, std::string_view value);
// The strict "updated" value of the text's frontmatter, or none.
std::optional<std::string> observed_updated(std::string_view text);

}  // namespace kelo_core::plugins::live::frontmatter
