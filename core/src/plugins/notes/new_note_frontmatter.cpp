/*
 * Builds the text of a new note from a title, an optional folder and content that may bring its
 * own frontmatter. The title and folder given by the caller take the place of those in the
 * content, and carried_lines filters the remaining frontmatter lines before they are written after
 * them. Line breaks are refused first, because both values are written on a single line each.
 */
#include "kelo_core/plugins/notes/new_note_frontmatter.hpp"

#include <array>
#include <vector>

#include "fm_lines.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::notes::new_note_frontmatter {
namespace {

namespace te = kelo_format::title_extract;

constexpr std::array<std::string_view, 7> kReservedKeys = {"title",    "folder",   "trashed", "deleted",
                                                           "archived", "template", "conflict"};

// Ignores ASCII case, so "Title" or "TRASHED" in the content is dropped as well.
bool is_reserved(std::string_view key) {
  for (std::string_view r : kReservedKeys) {
    if (fm_lines::ascii_iequals(key, r)) return true;
  }
  return false;
}

bool is_indented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }
bool is_blank(std::string_view line) { return te::trim_unicode_ws(line).empty(); }

// skipping stays on after a reserved key so that its indented lines go with it. From "title: A", "
// more", "tags:", "  - x" only the last two lines are carried.
std::vector<std::string_view> carried_lines(std::string_view fm) {
  std::vector<std::string_view> carried;
  bool skipping = false;
  for (std::string_view line : fm_lines::lf_lines(fm)) {
    if (is_indented(line)) {
      if (!skipping && !carried.empty()) carried.push_back(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    // With no colon, npos makes substr take the whole line, so a comment line is judged and
    // carried like a key line.
    const std::string_view key = te::trim_unicode_ws(line.substr(0, colon));
    if (key.empty()) {
      if (skipping || carried.empty()) continue;
      // A blank line is kept only after an indented or another blank line, where it may be part of
      // a multi-line value; those left at the end are removed below.
      if (is_indented(carried.back()) || is_blank(carried.back())) carried.push_back(line);
      continue;
    }
    if (is_reserved(key)) {
      skipping = true;
      continue;
    }
    carried.push_back(line);
    skipping = false;
  }
  while (!carried.empty() && is_blank(carried.back())) carried.pop_back();
  return carried;
}

}  // namespace

std::string_view to_string(ComposeNoteError e) noexcept {
  return KELO_ENUM_NAMES(ComposeNoteError, KELO_COMPOSE_NOTE_ERROR_KINDS).name(e, "TitleHasLineBreak");
}

bool has_line_break(std::string_view v) noexcept {
  // Besides CR and LF this looks for the UTF-8 forms of U+0085, U+2028 and U+2029, which some YAML
  // readers also treat as line breaks.
  if (v.find_first_of("\r\n") != std::string_view::npos) return true;
  return v.find("\xC2\x85") != std::string_view::npos || v.find("\xE2\x80\xA8") != std::string_view::npos ||
         v.find("\xE2\x80\xA9") != std::string_view::npos;
}

kelo::Result<std::string, ComposeNoteError> compose_new_note(std::string_view title,
                                                            std::optional<std::string_view> folder,
                                                            std::string_view content) {
  if (has_line_break(title)) return kelo::err(ComposeNoteError::TitleHasLineBreak);
  if (folder && has_line_break(*folder)) return kelo::err(ComposeNoteError::FolderHasLineBreak);

  const auto fm = te::scan_frontmatter(content);
  std::string_view body = content;
  std::vector<std::string_view> carried;
  // Without frontmatter nothing is carried and the content is used unchanged as the body.
  if (fm.text) {
    body = te::body_after_frontmatter(content);
    carried = carried_lines(*fm.text);
  }

  std::string out = "---\ntitle: ";
  out.append(title);
  out.push_back('\n');
  // A folder of only whitespace counts as no folder; any other is written as given, untrimmed.
  if (folder && !te::trim_unicode_ws(*folder).empty()) {
    out.append("folder: ");
    out.append(*folder);
    out.push_back('\n');
  }
  for (std::string_view line : carried) {
    out.append(line);
    out.push_back('\n');
  }
  out.append("---\n\n");
  out.append(body);
  return out;
}

}  // namespace kelo_core::plugins::notes::new_note_frontmatter
