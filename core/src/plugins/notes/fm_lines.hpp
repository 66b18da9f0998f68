// Line helpers shared by the frontmatter readers and writers of the note
// store. Private to the notes plugin.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelo_core::plugins::notes::fm_lines {

inline bool is_blank_char(char c) noexcept { return c == ' ' || c == '\t'; }

// Lines ending at LF, a CR right before the LF dropped; a last line without
// LF counts, no empty piece follows a final LF.
inline std::vector<std::string_view> lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

// Offset of the first space or tab directly followed by '#' (where an
// end-of-line comment starts), else npos.
inline std::size_t comment_start(std::string_view s) noexcept {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (is_blank_char(s[i]) && s[i + 1] == '#') return i;
  }
  return std::string_view::npos;
}

// `s` equals `lower` (ASCII lower case) when ASCII letters are lowered.
inline bool ascii_iequals(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace kelo_core::plugins::notes::fm_lines
