/*
 * Finds a note's title in Markdown text: a usable `title:` value in the leading `---` block wins,
 * else the first `# ` line after that block. extract_title_slices cuts out the raw pieces,
 * title_from_slices turns them into a string, and resolve_note_title runs the two in a row. The
 * slices are views into the input, so that text must outlive them. UTF-8 is checked only on the
 * line that was picked, and the title comes out as an owned string.
 */
#include "kelo_format/title_extract.hpp"

#include <cstdint>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_format::title_extract {
namespace {

constexpr std::string_view kDelim = "---";

// The line feed is left out of the result but counted in `next`: for "ab\ncd", pos 0 gives "ab"
// with next 3, and pos 3 gives "cd" with next 5 and terminated false.
std::optional<std::string_view> line_at(std::string_view text, std::size_t pos, std::size_t& next,
                                        bool& terminated) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t lf = text.find('\n', pos);
  terminated = lf != std::string_view::npos;
  const std::size_t end = terminated ? lf : text.size();
  next = terminated ? lf + 1 : text.size();
  return text.substr(pos, end - pos);
}

std::optional<std::string_view> find_heading_line(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t next = 0;
    bool terminated = false;
    const std::string_view line = *line_at(body, pos, next, terminated);
    if (line.size() >= 2 && line[0] == '#' && line[1] == ' ') return line;
    if (!terminated) return std::nullopt;
    pos = next;
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// `finish` of the line made valid UTF-8. A valid line (nearly every one) is
// taken as it is; the lossy copy a damaged one needs is note text, wiped
// when it goes.
template <class Finish>
std::optional<std::string> on_valid_text(std::string_view line, Finish finish) {
  if (kelo::utf8::is_valid(line)) return finish(line);
  std::string decoded = kelo::utf8::decode_lossy(line);
  // `finish` must return an owned string, because the buffer its argument views is wiped on the
  // next line.
  auto out = finish(std::string_view(decoded));
  kelo::wipe_string(decoded);
  return out;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const kelo::utf8::Decoded c = kelo::utf8::decode_one(text.substr(begin));
    if (!c.valid || !kelo::utf8::is_white_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const kelo::utf8::Decoded c = kelo::utf8::decode_one(text.substr(start, end - start));
    // The length test stops at stray bytes: for 0x20 0x80 the step back reaches the space, which
    // decodes to 1 byte out of 2, so nothing is cut.
    if (!c.valid || c.len != end - start || !kelo::utf8::is_white_space(c.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Frontmatter scan_frontmatter(std::string_view md) {
  if (md.size() < 4 || md.substr(0, 4) != "---\n") return {};
  std::size_t pos = 4;
  while (pos < md.size()) {
    std::size_t next = 0;
    bool terminated = false;
    const std::string_view line = *line_at(md, pos, next, terminated);
    // For "---\ntitle: A\n---\nB" the closing line starts at 13, so the text is the 9 bytes
    // "title: A\n" and the body starts at 17. A block that is never closed counts as no
    // frontmatter.
    if (line == kDelim) return {md.substr(4, pos - 4), next};
    pos = next;
  }
  return {};
}

std::string_view body_after_frontmatter(std::string_view md) {
  std::string_view body = md.substr(scan_frontmatter(md).body_offset);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return body;
}

std::optional<std::string> fm_scalar(std::string_view fm, std::string_view key) {
  std::size_t pos = 0;
  while (pos < fm.size()) {
    std::size_t next = 0;
    bool terminated = false;
    const std::string_view line = *line_at(fm, pos, next, terminated);
    pos = next;
    // The key carries its own colon and must start the line, so indented keys do not match. The
    // first match decides: a later duplicate is not tried even if this one yields nothing.
    if (line.size() < key.size() || line.substr(0, key.size()) != key) continue;
    return on_valid_text(line.substr(key.size()), [](std::string_view decoded) -> std::optional<std::string> {
      std::string_view value = trim_unicode_ws(decoded);
      if (value.empty() || value.front() == '>' || value.front() == '|') return std::nullopt;
      // The size check keeps a lone quote from being taken as both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return non_empty(std::string(trim_unicode_ws(value)));
    });
  }
  return std::nullopt;
}

std::optional<std::string> fm_folder(std::string_view fm) { return fm_scalar(fm, "folder:"); }

TitleSlices extract_title_slices(std::string_view md) {
  const Frontmatter fm = scan_frontmatter(md);
  TitleSlices slices{fm.text, std::nullopt};
  if (fm.text) {
    // Only asked whether there is one: the title it gives is note text.
    auto title = fm_scalar(*fm.text, "title:");
    const bool titled = title.has_value();
    if (title) kelo::wipe_string(*title);
    if (titled) return slices;
  }
  // Starting past the block keeps a `# ` comment inside it from being taken as a heading.
  slices.heading_line = find_heading_line(md.substr(fm.body_offset));
  return slices;
}

std::optional<std::string> title_from_slices(const TitleSlices& slices) {
  if (slices.frontmatter) {
    if (auto t = fm_scalar(*slices.frontmatter, "title:")) return t;
  }
  if (!slices.heading_line) return std::nullopt;
  // Drops the "# " that find_heading_line has already matched; a shorter line would make substr
  // throw.
  return on_valid_text(slices.heading_line->substr(2),
                       [](std::string_view decoded) { return non_empty(std::string(trim_unicode_ws(decoded))); });
}

std::optional<std::string> resolve_note_title(std::string_view md) {
  return title_from_slices(extract_title_slices(md));
}

}  // namespace kelo_format::title_extract
