/*
 * Builds edited copies of a note's text: one anchor replaced, text appended, or the note moved by
 * rewriting the folder line in its frontmatter. The edits work on views and return either the
 * whole new text or an EditRejection, so a refused edit leaves the input as it was. For a move,
 * the folder is normalised, then yaml_folder_scalar adds quotes where needed, asking
 * yaml_would_retype whether YAML could read the name as a number, boolean, null or date.
 */
#include "kelo_core/plugins/notes/edit.hpp"

#include <array>

#include "folder_key.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace kelo_core::plugins::agent {

std::string_view to_string(EditRejection r) noexcept {
  return KELO_ENUM_NAMES(EditRejection, KELO_EDIT_REJECTIONS).name(r, "readFailed");
}

}  // namespace kelo_core::plugins::agent

namespace kelo_core::plugins::agent::edit {

namespace {

namespace te = kelo_format::title_extract;
using R = EditRejection;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves on by at least one byte, then past UTF-8 continuation bytes, so a scan that starts on a
// character stays on character starts.
std::size_t next_boundary(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && continuation(text[i])) ++i;
  return i;
}

std::string_view without_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A base other than x or o is taken as binary. Empty input passes, so the caller checks first that
// something follows the prefix.
bool digits_of_base(std::string_view s, char base) {
  for (const char c : s) {
    if (c == '_') continue;
    const char l = ascii_lower(c);
    const bool ok = base == 'x' ? (is_digit(c) || (l >= 'a' && l <= 'f'))
                    : base == 'o' ? (c >= '0' && c <= '7')
                                  : (c == '0' || c == '1');
    if (!ok) return false;
  }
  return true;
}

bool digits_and_underscores(std::string_view s) {
  for (const char c : s)
    if (!is_digit(c) && c != '_') return false;
  return true;
}

// The decimal test of a number without its sign.
bool decimal(std::string_view v) {
  bool digit = false;
  bool dot = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (is_digit(c)) {
      digit = true;
    } else if (c == '_') {
      continue;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit) {
      std::string_view rest = v.substr(i + 1);
      if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
      return !rest.empty() && digits_and_underscores(rest);
    } else {
      return false;
    }
  }
  return digit;
}

// Four digits, "-", one or two digits, "-", one or two digits, then the end
// or a space or "T".
bool date_like(std::string_view v) {
  // The shortest match, such as 2024-1-2, has eight characters; this also covers the fixed indexes
  // below.
  if (v.size() < 8) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(v[i])) return false;
  if (v[4] != '-') return false;
  std::size_t i = 5;
  auto one_or_two = [&] {
    std::size_t n = 0;
    while (i < v.size() && is_digit(v[i]) && n < 2) ++i, ++n;
    return n > 0;
  };
  if (!one_or_two() || i >= v.size() || v[i] != '-') return false;
  ++i;
  if (!one_or_two()) return false;
  return i == v.size() || v[i] == ' ' || v[i] == 'T' || v[i] == 't';
}

bool yaml_indicator(char c) {
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>%@`'";
  return kIndicators.find(c) != std::string_view::npos;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Slashes collapsed, empty segments dropped.
std::string normalised_folder(std::string_view folder) {
  std::string out;
  std::size_t start = 0;
  // The <= lets the last segment through: end is clamped to the size, and start then becomes size
  // + 1, which ends the loop. "/a//b/" comes out as "a/b", and an empty folder stays empty.
  while (start <= folder.size()) {
    const std::size_t end = std::min(folder.find('/', start), folder.size());
    if (end > start) {
      if (!out.empty()) out.push_back('/');
      out.append(folder.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// The key must start in the first column, so an indented folder key nested under another one is
// left alone.
bool is_folder_line(std::string_view line) {
  const auto bare = without_trailing_lf(line);
  return bare.size() >= 7 && bare.substr(0, 7) == "folder:";
}

}  // namespace

EditResult place(std::string_view text, std::string_view anchor, std::string_view replacement) {
  if (anchor.empty()) return kelo::err(R::anchorEmpty);
  std::optional<std::size_t> found;
  // Steps by one character, not by the anchor's length, so overlapping matches count too: "aa" in
  // "aaa" is found at 0 and at 1 and is refused as ambiguous. The size test keeps the comparison
  // within the text.
  for (std::size_t i = 0; i < text.size() && text.size() - i >= anchor.size(); i = next_boundary(text, i)) {
    if (text.compare(i, anchor.size(), anchor) != 0) continue;
    if (found) return kelo::err(R::anchorAmbiguous);
    found = i;
  }
  if (!found) return kelo::err(R::anchorNotFound);
  std::string out;
  out.reserve(text.size() - anchor.size() + replacement.size());
  out.append(text.substr(0, *found)).append(replacement).append(text.substr(*found + anchor.size()));
  return out;
}

EditResult append(std::string_view text, std::string_view addition) {
  if (te::trim_unicode_ws(addition).empty()) return kelo::err(R::appendEmpty);
  const bool had_frontmatter = te::scan_frontmatter(text).text.has_value();
  const std::string_view rest = had_frontmatter ? te::body_after_frontmatter(text) : text;
  // Relies on rest being the tail of text, so that the difference in length is exactly the
  // frontmatter part.
  const std::string_view prefix = text.substr(0, text.size() - rest.size());
  const std::string_view body = without_trailing_lf(rest);
  const std::string_view added = without_trailing_lf(addition);
  std::string out;
  out.reserve(text.size() + addition.size() + 3);
  if (!prefix.empty()) {
    out.append(prefix);
    if (prefix.back() != '\n') out.push_back('\n');
  }
  // Trailing line feeds were stripped from both pieces, so exactly one blank line separates them:
  // "a\n\n\n" plus "b" gives "a\n\nb\n". An empty body gets no separator.
  if (!body.empty()) out.append(body).append("\n\n");
  out.append(added).push_back('\n');
  // Text added to an empty note becomes its start, where a leading --- block could turn into
  // frontmatter. Only the finished text can show this, so the check comes last.
  if (!had_frontmatter && te::extract_title_slices(out).frontmatter) return kelo::err(R::appendWouldWriteFrontmatter);
  return out;
}

EditResult move_note(std::string_view text, std::string_view folder) {
  if (folder.find_first_of("\r\n") != std::string_view::npos) return kelo::err(R::unsafeFrontmatter);
  const std::string target = normalised_folder(folder);
  std::string scalar;
  KELO_TRY(scalar, yaml_folder_scalar(target));
  // Compares canonical forms, so a different spelling of the current folder that has the same
  // canonical form is refused as no move.
  if (folder_key::canonical_folder(target) == notes::frontmatter::folder_of(text))
    return kelo::err(R::moveToSameFolder);
  const std::string line = "folder: " + scalar + "\n";

  const auto fm = te::scan_frontmatter(text);
  if (!fm.text) {
    std::string out = "---\n" + line + "---\n\n";
    out.append(text);
    return out;
  }
  const std::string_view inner = *fm.text;
  // Pointer subtraction gives the offset of the block, which holds only because inner is a view
  // into text. Everything before and after the block is then copied byte for byte.
  const std::size_t inner_start = static_cast<std::size_t>(inner.data() - text.data());
  std::string out(text.substr(0, inner_start));
  bool replaced = false;
  for (std::size_t at = 0; at < inner.size();) {
    const std::size_t lf = inner.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? inner.size() : lf + 1;
    const std::string_view l = inner.substr(at, end - at);
    if (!replaced && is_folder_line(l)) {
      replaced = true;
      // An empty target means no folder, which is expressed by leaving the line out.
      if (!target.empty()) out.append(line);
    } else {
      out.append(l);
    }
    at = end;
  }
  if (!replaced && !target.empty()) {
    // Keeps the new line from being glued to a last line that has no line feed.
    if (!inner.empty() && inner.back() != '\n') out.push_back('\n');
    out.append(line);
  }
  out.append(text.substr(inner_start + inner.size()));
  return out;
}

// Quotes, backslashes and line breaks are refused, not escaped, so the quoted form can wrap the
// value unchanged. White space at either end is refused as well.
EditResult yaml_folder_scalar(std::string_view value) {
  if (value.find_first_of("\"\\\r\n") != std::string_view::npos || te::trim_unicode_ws(value).size() != value.size())
    return kelo::err(R::unsafeFrontmatter);
  // The empty test must stay first, since front() needs a character. Names such as "2024", "-x",
  // "a: b" and "a #b" get quotes, because in plain form YAML could read them as something other
  // than that text.
  bool quoted = value.empty() || yaml_would_retype(value) || yaml_indicator(value.front()) ||
                value.find(": ") != std::string_view::npos;
  for (std::size_t i = 0; !quoted && i + 1 < value.size(); ++i) quoted = ascii_space(value[i]) && value[i + 1] == '#';
  if (!quoted) return std::string(value);
  std::string out = "\"";
  out.append(value).push_back('"');
  return out;
}

bool yaml_would_retype(std::string_view value) {
  static constexpr std::array<std::string_view, 16> kWords = {"~",    "no",   "on",    "yes",  "off",  "nan",
                                                              "inf",  "true", "null",  ".inf", ".nan", "-inf",
                                                              "+inf", "false", "-.inf", "+.inf"};
  std::string lower(value);
  for (char& c : lower) c = ascii_lower(c);
  for (const auto w : kWords)
    if (lower == w) return true;
  std::string_view v = value;
  // Only the number tests ignore the sign; the word list spells out its signed forms, and the date
  // test gets the whole value. So "-12" is caught here and "2024-01-02" by date_like.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b')) {
    if (v.size() > 2 && digits_of_base(v.substr(2), v[1])) return true;
  } else if (!v.empty() && decimal(v)) {
    return true;
  }
  return date_like(value);
}

}  // namespace kelo_core::plugins::agent::edit
