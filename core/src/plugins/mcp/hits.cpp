/*
 * Filters search hits down to those a connection may see and cuts one line of text to show for a
 * hit. qualifying_hits asks facts_for about each hit, which uses the record snapshot or else the
 * source; note_facts_from_body is the way to get the same facts from a note's text. excerpt tries
 * a word in the body, a substring in the body, a frontmatter line and at last the start of the
 * body, and bounded_flat keeps the result to one short line. Nothing is kept between calls.
 */
#include "plugins/mcp/hits.hpp"

#include <algorithm>
#include <array>

#include "folder_key.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/frontmatter_patch.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace kelo_core::plugins::mcp::tools {

namespace te = kelo_format::title_extract;

namespace {

// Three bytes in UTF-8, so a body of 317 bytes plus a closing ellipsis comes to exactly
// kExcerptBytes, 320.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kLeadBytes = 80;

bool is_flattened(char32_t cp) noexcept { return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Pieces of the text up to and including each line feed; the last may lack
// one. `each(offset, line)` returns true to stop.
template <class F>
void for_each_line(std::string_view text, std::size_t from, std::size_t to, F&& each) {
  std::size_t at = from;
  while (at < to) {
    const auto lf = text.find('\n', at);
    // In "ab\ncd" the first piece is "ab\n" with offset 0 and the second "cd" with offset 3. A
    // line feed at or past `to` counts as absent, so no piece reaches beyond the range.
    const std::size_t end = (lf == std::string_view::npos || lf >= to) ? to : lf + 1;
    if (each(at, text.substr(at, end - at))) return;
    at = end;
  }
}

// Gives the offset just past the closing line, or 0 when the opening or the closing line is
// missing. For "---\na: 1\n---\nHi" the scan starts at 4, finds the closing line at 9 and returns
// 13, where "Hi" begins.
std::size_t frontmatter_end(std::string_view text) {
  std::size_t skip = 0;
  if (text.starts_with("---\n")) {
    skip = 4;
  } else if (text.starts_with("---\r\n")) {
    skip = 5;
  } else {
    return 0;
  }
  std::size_t end = 0;
  for_each_line(text, skip, text.size(), [&](std::size_t at, std::string_view line) {
    if (strip_line_end(line) != "---") return false;
    end = at + line.size();
    return true;
  });
  return end;
}

bool is_boundary(std::string_view text, std::size_t at) noexcept {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The excerpt that starts `kLeadBytes` before a match, never before the
// body; the ellipsis marks that text was left out in front.
std::string excerpt_from(std::string_view text, std::size_t match, std::size_t body_start) {
  // The comparison comes before the subtraction because the offsets are unsigned: a match at 50
  // gives 0 instead of wrapping, one at 200 gives 120. The loop below then steps back to the first
  // byte of a character, so the excerpt does not open with a broken one.
  std::size_t start = std::max(match < kLeadBytes ? 0 : match - kLeadBytes, body_start);
  if (start >= text.size()) return std::string(kEllipsis);
  while (start > 0 && !is_boundary(text, start)) --start;
  // Only a start at 0 omits the ellipsis. After frontmatter the start is at least the body's
  // offset, so even a match on the first body word gets one.
  if (start == 0) return bounded_flat(text, "");
  return bounded_flat(text.substr(start), kEllipsis);
}

bool starts_with_word(std::string_view form, const std::vector<std::string>& words, bool fold_words) {
  for (const auto& w : words) {
    // Every string starts with the empty one, so an empty word would match the first word of the
    // text.
    if (w.empty()) continue;
    if (form.starts_with(w)) return true;
    if (fold_words && form.starts_with(kelo_core::text::fold_text(w))) return true;
  }
  return false;
}

}  // namespace

std::string NoteFacts::folder_key() const { return folder ? folder_key::canonical_folder(*folder) : std::string{}; }

std::optional<NoteFacts> note_facts_from_body(std::string_view text) {
  const auto slices = te::extract_title_slices(text);
  const auto a = slices.frontmatter ? te::fm_folder(*slices.frontmatter) : std::nullopt;
  const auto b = notes::frontmatter_patch::read_string_field(text, "folder");
  // Two separate readers have to agree on the folder. If only one finds it, or the values differ,
  // there are no facts, since scope would otherwise be decided on a folder in dispute.
  if (a.has_value() != b.has_value()) return std::nullopt;
  if (a && *a != *b) return std::nullopt;
  // A folder line from which neither reader got a value is not the same as no folder line. Without
  // this check such a note would get the empty key of a note that has no folder.
  if (!a && slices.frontmatter && kelo::utf8::is_valid(*slices.frontmatter) &&
      notes::daily_match::find_key_line(*slices.frontmatter, "folder")) {
    return std::nullopt;
  }
  return NoteFacts{
      .title = te::resolve_note_title(text),
      .folder = a,
      .visible = !notes::hide::markers(text).any(),
  };
}

SourceResult<std::optional<NoteFacts>> facts_for(const RecordMap& records, McpNoteSource& source,
                                                 std::string_view note_id) {
  const auto it = records.find(std::string(note_id));
  if (it != records.end()) {
    return std::optional<NoteFacts>(
        NoteFacts{.title = it->second.title, .folder = it->second.folder, .visible = scope::is_visible(it->second)});
  }
  return source.derived_note(note_id);
}

std::vector<std::pair<SearchHit, NoteFacts>> qualifying_hits(std::vector<SearchHit> hits, const RecordMap& records,
                                                             McpNoteSource& source,
                                                             const scope::ConnectionScope& scope,
                                                             const std::optional<std::string>& folder_filter) {
  std::vector<std::pair<SearchHit, NoteFacts>> kept;
  for (auto& hit : hits) {
    auto facts = facts_for(records, source, hit.note_id);
    // The order matters: a failed read, then a missing note, then visibility, as each test
    // dereferences what the one before it established.
    if (!facts || !*facts || !(*facts)->visible) continue;
    const auto key = (*facts)->folder_key();
    if (!scope.covers_key(key)) continue;
    // Compared with the canonical key, so the filter has to arrive in canonical form already.
    if (folder_filter && key != *folder_filter) continue;
    kept.emplace_back(std::move(hit), std::move(**facts));
  }
  return kept;
}

std::string bounded_flat(std::string_view text, std::string_view prefix) {
  std::string out;
  bool cut = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto d = kelo::utf8::decode_one(text.substr(at));
    at += d.len;
    const char32_t cp = d.valid ? d.cp : U'\uFFFD';
    if (is_flattened(cp)) {
      if (out.empty() || out.back() == ' ') continue;
      if (prefix.size() + out.size() + 1 > kExcerptBodyBytes) {
        cut = true;
        break;
      }
      out.push_back(' ');
      continue;
    }
    std::array<char, 4> buf{};
    const auto n = kelo::utf8::encode(cp, buf);
    // A character goes in whole or not at all. With an ellipsis as prefix, 314 bytes are left for
    // text; at 313 used, a two-byte character ends the loop and sets `cut`.
    if (prefix.size() + out.size() + n > kExcerptBodyBytes) {
      cut = true;
      break;
    }
    out.append(buf.data(), n);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string result(prefix);
  result += out;
  if (cut) result += kEllipsis;
  return result;
}

std::optional<std::size_t> earliest_matched_word(std::string_view text, std::size_t start,
                                                 const std::vector<std::string>& words) {
  if (start >= text.size() || words.empty()) return std::nullopt;
  const auto rest = text.substr(start);
  for (const auto& span : kelo_core::text::word_spans(rest)) {
    const auto word = rest.substr(span.start, span.end - span.start);
    // The folded form is the search index's own, so a word found by the
    // folded pass is found here too, whichever side carried the accent.
    if (starts_with_word(kelo_core::text::default_lower(word), words, false) ||
        starts_with_word(kelo_core::text::fold_text(word), words, true)) {
      return start + span.start;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> earliest_substring(std::string_view haystack, std::string_view needle) {
  const auto at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string excerpt(std::string_view text, const std::vector<std::string>& words) {
  const std::size_t body = frontmatter_end(text);
  if (const auto m = earliest_matched_word(text, body, words)) return excerpt_from(text, *m, body);

  const bool any_word = std::any_of(words.begin(), words.end(), [](const auto& w) { return !w.empty(); });
  // Reached when no word starts with a search word, so this finds matches inside words, such as
  // "port" in "report". The first line with a match wins, and within it the leftmost match of the
  // words.
  if (any_word && body < text.size()) {
    std::optional<std::size_t> found;
    for_each_line(text, body, text.size(), [&](std::size_t at, std::string_view line) {
      const auto lower = kelo_core::text::default_lower(line);
      std::optional<std::size_t> first;
      for (const auto& w : words) {
        if (w.empty()) continue;
        const auto hit = earliest_substring(lower, w);
        if (hit && (!first || *hit < *first)) first = hit;
      }
      if (first) found = at + *first;
      return first.has_value();
    });
    if (found) return excerpt_from(text, *found, body);
  }

  if (any_word) {
    std::optional<std::string> from_frontmatter;
    for_each_line(text, 0, body, [&](std::size_t, std::string_view piece) {
      const auto line = strip_line_end(piece);
      if (te::trim_unicode_ws(line) == "---") return false;
      if (!earliest_matched_word(line, 0, words)) return false;
      from_frontmatter = bounded_flat(te::trim_unicode_ws(line), "");
      return true;
    });
    if (from_frontmatter) return *std::move(from_frontmatter);
  }
  return bounded_flat(text.substr(body), "");
}

}  // namespace kelo_core::plugins::mcp::tools
