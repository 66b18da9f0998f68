/*
 * Reads or sets one string field in a note's frontmatter by working on lines. Reading finds the
 * first key line, then unquotes the value or strips its comment. Writing splits the block into
 * views, replaces or adds the key line, drops the old value's continuation lines and later
 * definitions, and joins the rest back between the untouched parts of the note. Both directions
 * share match_key_line, and writing relies on logical_value_end to know where a value stops. The
 * views point into the caller's note, which must stay alive during the call.
 */
#include "plugins/notes/frontmatter_patch.hpp"

#include <array>

#include "fm_lines.hpp"
#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::notes::frontmatter_patch {
namespace {

namespace te = kelo_format::title_extract;

using fm_lines::is_blank_char;
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_blank_line(std::string_view line) { return te::trim_unicode_ws(line).empty(); }

// Cuts at LF only and leaves a CR on its line, so join_lines gives back the same bytes. A block
// with n LFs yields n + 1 pieces: "a\n" gives "a" and "", and an empty block gives one empty
// piece. set_string_field depends on the result never being empty.
std::vector<std::string_view> split_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = block.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(block.substr(pos));
      return lines;
    }
    lines.push_back(block.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

std::size_t comment_blank(std::string_view s) noexcept { return fm_lines::comment_start(s); }

// The line continues a value by indentation or, under an empty key line, as
// a block-sequence item.
bool continues_value(std::string_view line, bool value_empty) {
  // A line of nothing but blanks is not a continuation by itself; logical_value_end decides about
  // those by looking at what follows.
  if (!is_blank_line(line) && !line.empty() && is_blank_char(line.front())) return true;
  // A "-" item at column 0 belongs to the key only when the key line has no value of its own, as
  // in "tags:" followed by "- a".
  if (!value_empty) return false;
  return line == "-" || line.starts_with("- ") || line.starts_with("-\t");
}

// These characters have a meaning to YAML at the start of a value, or could have one, so a value
// starting with one is quoted even where plain text might pass.
bool first_char_forces_quotes(char c) noexcept {
  static constexpr std::string_view kForcing = " \t\n\r-?:#&*!>%@|[]{}'\"`";
  return kForcing.find(c) != std::string_view::npos;
}

// Deliberately broad: "1.5e3", "1_000" and "1-2" all count. A false hit only adds quotes, while a
// miss would let a YAML reader return a number instead of a string. At least one digit is needed,
// so "..." is not a number.
bool looks_like_number(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if ((v.starts_with("0x") || v.starts_with("0X") || v.starts_with("0o")) && v.size() >= 3) return true;
  bool digit = false;
  for (char c : v) {
    if (is_digit(c)) {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'E' && c != 'e' && c != '_') {
      return false;
    }
  }
  return digit;
}

// A bare "2024-05-01" already counts as a number above, since it holds only digits and dashes.
// This test matters for what follows the date: "2024-05-01T10:00" is caught here, while
// "2024-05-01x" is not.
bool looks_like_date(std::string_view v) {
  if (v.size() < 10) return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!is_digit(v[i])) return false;
  }
  if (v[4] != '-' || v[7] != '-') return false;
  return v.size() == 10 || v[10] == ' ' || v[10] == 'T';
}

// Needs a non-empty value because it reads the front and back characters; format_string_scalar
// handles the empty string before calling.
bool needs_quotes(std::string_view v) {
  if (first_char_forces_quotes(v.front())) return true;
  if (is_blank_char(v.back())) return true;
  if (v.find(": ") != std::string_view::npos) return true;
  if (v.find_first_of("\n\r") != std::string_view::npos) return true;
  if (comment_blank(v) != std::string_view::npos) return true;
  // YAML readers may take these words as null, booleans or special floats. The comparison ignores
  // ASCII case, so "No" and "NULL" are quoted too.
  static constexpr std::array<std::string_view, 11> kWords = {
      "~", "no", "on", "yes", "off", "true", "null", ".inf", ".nan", "false", "-.inf"};
  for (std::string_view w : kWords) {
    if (fm_lines::ascii_iequals(v, w)) return true;
  }
  return looks_like_number(v) || looks_like_date(v);
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// The restriction lets a key be matched byte for byte and written without quoting or escaping. An
// empty key is refused.
bool is_plain_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string compare_key(std::string_view text) { return kelo_core::text::nfc(text); }

// After the key only blanks and a colon may follow, so looking for "title" does not match "title2:
// x". The result is always a suffix of the line, which lets callers get the prefix from the
// difference in size. For "title:" it is present but empty.
std::optional<std::string_view> match_key_line(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::size_t i = key.size();
  while (i < line.size() && is_blank_char(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  ++i;
  while (i < line.size() && is_blank_char(line[i])) ++i;
  return line.substr(i);
}

std::optional<KeyLine> find_key_line(std::string_view block, std::string_view key) {
  if (!is_plain_key(key)) return std::nullopt;
  for (std::string_view line : split_lines(block)) {
    if (auto raw = match_key_line(line, key)) {
      return KeyLine{line.substr(0, line.size() - raw->size()), *raw};
    }
  }
  return std::nullopt;
}

// Blank lines belong to the value only when a continuation follows them. With "k:", "  a", "", "
// b", "x: 1" and key_index 0 the result is 4; if "x: 1" came right after the blank line it would
// be 2, and the blank line would be kept as spacing.
std::size_t logical_value_end(const std::vector<std::string_view>& lines, std::size_t key_index,
                              bool value_empty) {
  std::size_t k = key_index + 1;
  while (k < lines.size()) {
    if (continues_value(lines[k], value_empty)) {
      ++k;
      continue;
    }
    if (!is_blank_line(lines[k])) return k;
    std::size_t m = k;
    while (m < lines.size() && is_blank_line(lines[m])) ++m;
    if (m < lines.size() && continues_value(lines[m], value_empty)) {
      k = m + 1;
      continue;
    }
    return k;
  }
  return lines.size();
}

bool tail_is_comment_or_empty(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && is_blank_char(text[i])) ++i;
  return i == text.size() || text[i] == '#';
}

// None covers a refused key, missing frontmatter, a missing key, an empty value, a block scalar
// and broken quoting. An explicitly quoted empty value gives an empty string instead. Results pass
// through compare_key, so they are in comparison form and may differ in bytes from the note.
std::optional<std::string> read_string_field(std::string_view note, std::string_view key) {
  if (!is_plain_key(key)) return std::nullopt;
  const auto fm = te::scan_frontmatter(note);
  if (!fm.text) return std::nullopt;
  const auto line = find_key_line(*fm.text, key);
  if (!line) return std::nullopt;
  const std::string_view v = te::trim_unicode_ws(line->raw_value);
  if (v.empty()) return std::nullopt;
  if (v.front() == '"') {
    std::string value;
    std::size_t i = 1;
    for (;;) {
      if (i >= v.size()) return std::nullopt;  // no closing quote
      const char c = v[i];
      if (c == '\\') {
        if (i + 1 >= v.size()) return std::nullopt;  // a lone backslash at the end
        // Undoes format_string_scalar, which puts a backslash only before a quote or a backslash:
        // the byte after the backslash is taken as it stands.
        value.push_back(v[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') break;
      value.push_back(c);
      ++i;
    }
    if (!tail_is_comment_or_empty(v.substr(i + 1))) return std::nullopt;
    return compare_key(value);
  }
  if (v.front() == '\'') {
    const std::size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    // Anything but a comment after the closing quote makes the field unreadable rather than
    // cutting the value short.
    if (!tail_is_comment_or_empty(v.substr(close + 1))) return std::nullopt;
    return compare_key(v.substr(1, close - 1));
  }
  if (v.front() == '>' || v.front() == '|') return std::nullopt;
  std::string_view plain = v;
  if (const std::size_t cut = comment_blank(plain); cut != std::string_view::npos) {
    plain = plain.substr(0, cut);
  }
  plain = te::trim_unicode_ws(plain);
  if (plain.empty()) return std::nullopt;
  return compare_key(plain);
}

// Wraps the value in double quotes only when needs_quotes asks for it: "draft" stays plain, while
// - a"b becomes "- a\"b".
std::string format_string_scalar(std::string_view value) {
  if (value.empty()) return "\"\"";
  if (!needs_quotes(value)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> set_string_field(std::string_view note, std::string_view key,
                                            std::string_view value) {
  if (!is_plain_key(key)) return std::nullopt;
  const std::string scalar = format_string_scalar(value);
  const std::string new_key_line = std::string(key) + ": " + scalar;
  const auto fm = te::scan_frontmatter(note);
  // Without frontmatter a new block holding only this key goes in front, and the whole old note
  // follows as the body after one blank line.
  if (!fm.text) return "---\n" + new_key_line + "\n---\n\n" + std::string(note);

  const std::string_view block = *fm.text;
  // The subtraction is valid only because the block is a view into note; the offset is later used
  // to copy what surrounds it.
  const std::size_t block_start = static_cast<std::size_t>(block.data() - note.data());
  std::vector<std::string_view> lines = split_lines(block);
  std::string replaced;  // owns the rewritten key line while `lines` views it

  std::size_t j = 0;
  std::optional<std::string_view> raw;
  for (; j < lines.size(); ++j) {
    if ((raw = match_key_line(lines[j], key))) break;
  }
  if (raw) {
    const std::string_view prefix = lines[j].substr(0, lines[j].size() - raw->size());
    replaced.append(prefix);
    // For a line like "status:" the prefix ends at the colon, and YAML needs a space before the
    // value.
    if (prefix.back() == ':') replaced.push_back(' ');
    replaced.append(scalar);
    // An end-of-line comment survives with the blanks before it: for raw value "old  # why" the
    // cut is at 4, the loop backs up to 3, and "  # why" is appended.
    if (const std::size_t cut = comment_blank(*raw); cut != std::string_view::npos) {
      std::size_t start = cut;
      while (start > 0 && is_blank_char((*raw)[start - 1])) --start;
      replaced.append(raw->substr(start));
    }
    const bool empty = te::trim_unicode_ws(*raw).empty();
    const std::size_t end = logical_value_end(lines, j, empty);
    // The entry now views replaced, so that string must not change again before join_lines has
    // run.
    lines[j] = replaced;
    // Later definitions go, so the key is defined exactly once. One pass that
    // compacts in place: erasing each one would copy the tail every time.
    std::size_t kept = j + 1;
    // Starting at end drops the old value's continuation lines. With lines a, "k: 1", b, "k: 2",
    // c, key index 1 and end 2, b and c move to slots 2 and 3 and the size becomes 4. kept never
    // passes k, so no unread line is overwritten.
    for (std::size_t k = end; k < lines.size();) {
      if (auto later = match_key_line(lines[k], key)) {
        k = logical_value_end(lines, k, te::trim_unicode_ws(*later).empty());
        continue;
      }
      lines[kept++] = lines[k++];
    }
    lines.resize(kept);
  } else {
    // For a block ending in LF the last piece is empty, and inserting before it keeps that LF
    // last: "a: 1\n" becomes "a: 1\nk: v\n".
    lines.insert(lines.end() - 1, new_key_line);
  }
  std::string out(note.substr(0, block_start));
  out.append(join_lines(lines));
  out.append(note.substr(block_start + block.size()));
  return out;
}

}  // namespace kelo_core::plugins::notes::frontmatter_patch
