/*
 * Reads the facts of a note directly from its Markdown text, without the web UI. The frontmatter
 * gives the folder, the state flags and the first tags; the body is then walked line by line,
 * fenced code is skipped, and the other lines are searched for wiki links and tags. Link targets
 * and note titles pass through the same key function, which is what lets a link be matched to a
 * note. The result is marked partial, since properties, block anchors, tasks and headings are not
 * filled in. The functions share no mutable state.
 */
#include "plugins/vault_indices/pulled_facts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::vault_indices {

namespace {

namespace te = kelo_format::title_extract;

// One code point at `i` (U+FFFD for a bad byte) and where the next begins.
std::pair<UChar32, std::size_t> code_point(std::string_view s, std::size_t i) {
  // ICU indexes with 32-bit signed integers, so the text must stay below 2 GiB, and `i` must lie
  // before its end because the macro reads a byte first.
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<std::int32_t>(s.size()), c);
  if (c < 0) c = 0xFFFD;
  return {c, static_cast<std::size_t>(at)};
}

// The code point that ends just before `i`; none at the start.
UChar32 code_point_before(std::string_view s, std::size_t i) {
  // The sentinel is negative, which keeps "start of line" apart from a bad byte, reported as
  // U+FFFD.
  if (i == 0) return U_SENTINEL;
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, at, c);
  return c < 0 ? 0xFFFD : c;
}

bool is_tag_char(UChar32 c) {
  if (c == '_' || c == '-' || c == '/') return true;
  // Letters, numbers and marks of every script. Without the marks, a tag typed with separate
  // combining accents would be cut at the first accent.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

bool may_precede_tag(UChar32 c) {
  if (c == U_SENTINEL || u_isUWhiteSpace(c)) return true;
  // The range test comes first so that the narrowing to char is exact. "(#b" can start a tag,
  // "a#b" cannot.
  return c > 0 && c < 0x80 && std::string_view("([{,;:!?\"'>*_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are all above 'Z' or negative, so UTF-8 text passes through
  // intact.
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Names ending so are files, not notes ("Minutes 2024.05" is a note).
bool has_file_extension(std::string_view name) {
  // The size must match the list: a spare slot would be an empty name and would turn "Etc." into a
  // file. "md" is absent because such targets are notes, and wiki_edge strips that ending itself.
  static constexpr std::array<std::string_view, 47> kExt = {
      "png",  "jpg",  "jpeg", "gif",  "webp", "avif", "bmp", "svg",  "ico",  "heic", "pdf",        "mp3",
      "wav",  "ogg",  "oga",  "m4a",  "flac", "opus", "mp4", "m4v",  "webm", "mov",  "mkv",        "avi",
      "zip",  "tar",  "gz",   "7z",   "txt",  "csv",  "tsv", "json", "xml",  "html", "htm",        "doc",
      "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",  "ods", "odp",  "epub", "excalidraw", "canvas"};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

std::string trimmed(std::string_view s) { return std::string(te::trim_unicode_ws(s)); }

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// "target#anchor^block|alias" as an edge.
WikilinkEdge wiki_edge(std::string_view inner, bool embed, std::size_t start, std::size_t end) {
  WikilinkEdge e;
  std::string_view rest = inner;
  // The alias is cut off before the anchor is looked for, so a "#" in it is harmless.
  // "Dir/Plan.md#Goals|see #1" gives alias "see #1", anchor "Goals", target "Dir/Plan.md" and
  // title key "plan".
  if (const auto bar = rest.find('|'); bar != std::string_view::npos) {
    e.alias = non_empty(trimmed(rest.substr(bar + 1)));
    rest = rest.substr(0, bar);
    // Inside a table the bar is written "\|".
    if (rest.ends_with('\\')) rest.remove_suffix(1);
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string a = trimmed(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    // Only a caret right after the hash marks a block: "#^x1" gives block id "x1", while
    // "#Goals^x1" stays whole as the anchor.
    if (a.starts_with('^'))
      e.block_id = non_empty(a.substr(1));
    else
      e.anchor = non_empty(a);
  }
  e.target = trimmed(rest);
  // "[[#Goals]]" has no target and points into its own note. The order of the tests matters: the
  // "att:" prefix decides before the file extension does, so "att:x.png" is an attachment.
  if (e.target.empty())
    e.target_kind = "self";
  else if (e.target.starts_with("att:"))
    e.target_kind = "attachment";
  else if (has_file_extension(e.target))
    e.target_kind = "file";
  else
    e.target_kind = "note";
  if (e.target_kind == "note") {
    // Links find notes by title: a path's last part names the note.
    std::string_view last = e.target;
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    if (last.size() >= 3 && ascii_lower(last.substr(last.size() - 3)) == ".md") last.remove_suffix(3);
    e.title_key = note_title_key(last);
  }
  e.embed = embed;
  e.byte_start = static_cast<std::uint32_t>(start);
  e.byte_end = static_cast<std::uint32_t>(end);
  return e;
}

// The end of the wiki link whose "[[" opens at `from` within the line, or 0.
std::size_t wiki_link_end(std::string_view line, std::size_t from) {
  if (line.substr(from, 2) != "[[") return 0;
  for (std::size_t i = from + 2; i + 1 < line.size(); ++i) {
    // A second opening gives up on the first, and scan_line then finds the inner one by itself:
    // "[[a [[b]]" yields a link to b.
    if (line[i] == '[' && line[i + 1] == '[') return 0;
    // Returns the position just past the brackets, 5 for "[[a]]" at 0. An empty "[[]]" is no link.
    if (line[i] == ']' && line[i + 1] == ']') return i == from + 2 ? 0 : i + 2;
  }
  return 0;
}

// The end of the tag whose "#" is at `from`, or 0.
std::size_t tag_end(std::string_view line, std::size_t from) {
  if (!may_precede_tag(code_point_before(line, from))) return 0;
  std::size_t i = from + 1;
  bool letters = false;
  while (i < line.size()) {
    const auto [c, next] = code_point(line, i);
    if (!is_tag_char(c)) break;
    // At least one character besides digits and separators is needed, so "#2024-05" is not a tag
    // and "#2024a" is.
    if (c != '/' && c != '_' && c != '-' && (U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) letters = true;
    i = next;
  }
  // Slashes at the end are then left outside the tag: "#a/" at 0 ends at 2. The loop stops before
  // it could eat the first character.
  if (!letters) return 0;
  while (i > from + 2 && line[i - 1] == '/') --i;
  return i;
}

TagEntry tag_entry(std::string display) {
  TagEntry t;
  // Composed before lowering, so that an accented letter typed as one or as two code points folds
  // to the same text.
  t.folded = kelo_core::text::default_lower(kelo_core::text::nfc(display));
  t.display = std::move(display);
  return t;
}

void add_frontmatter_tag(std::string_view raw, std::vector<TagEntry>& out) {
  std::string v = trimmed(raw);
  // Quotes go before the hash, since a YAML value with a hash is usually quoted: "\"#work/\""
  // becomes "work".
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = trimmed(v.substr(1, v.size() - 2));
  if (v.starts_with('#')) v.erase(0, 1);
  while (!v.empty() && v.back() == '/') v.pop_back();
  // Unlike in the body, no letter is required here, so a frontmatter "2024" becomes a tag.
  if (!v.empty()) out.push_back(tag_entry(std::move(v)));
}

// Splits on commas and white space, as a scalar of "tags:" lists its tags.
void add_frontmatter_tag_words(std::string_view value, std::vector<TagEntry>& out) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ',' || value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < value.size() && value[j] != ',' && value[j] != ' ' && value[j] != '\t') ++j;
    if (j > i) add_frontmatter_tag(value.substr(i, j - i), out);
    i = j;
  }
}

void frontmatter_tags(std::string_view fm, std::vector<TagEntry>& out) {
  bool in_list = false;
  std::size_t at = 0;
  while (at < fm.size()) {
    const auto nl = fm.find('\n', at);
    std::string_view line = fm.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_list) {
      const std::string item = trimmed(line);
      if (item.starts_with("- ") || item == "-") {
        // The dash is dropped and the space after it is trimmed later; a lone "-" leaves an empty
        // text, which adds nothing.
        add_frontmatter_tag(item.substr(1), out);
        continue;
      }
      // The line that ends a list falls through, because it may itself be the next "tags:" or
      // "tag:" key.
      in_list = false;
    }
    std::string_view key;
    // Matched at the very start of the line, so an indented key of a nested mapping does not
    // count.
    if (line.starts_with("tags:"))
      key = "tags:";
    else if (line.starts_with("tag:"))
      key = "tag:";
    else
      continue;
    const std::string value = trimmed(line.substr(key.size()));
    if (value.empty()) {
      in_list = true;
    } else if (value.front() == '[' && value.back() == ']') {
      // First and last character differ, so the value has at least two and the subtraction cannot
      // wrap.
      std::string_view inner = std::string_view(value).substr(1, value.size() - 2);
      std::size_t i = 0;
      // The equal sign admits the empty piece after a trailing comma; it adds no tag and ends the
      // loop.
      while (i <= inner.size()) {
        const auto comma = inner.find(',', i);
        add_frontmatter_tag(inner.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i), out);
        if (comma == std::string_view::npos) break;
        i = comma + 1;
      }
    } else {
      add_frontmatter_tag_words(value, out);
    }
  }
}

// A fence opening or closing a code block: up to three spaces, then three or
// more backticks or tildes. The fence's character and length, else none.
std::optional<std::pair<char, std::size_t>> fence_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  // A fourth space is still standing here and fails the test, so deeper indented lines are no
  // fences.
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char ch = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == ch) ++n;
  if (n < 3) return std::nullopt;
  return std::pair{ch, n};
}

// The links and tags of one line of the body outside code; `base` is the
// line's byte offset in the note.
void scan_line(std::string_view line, std::size_t base, std::vector<WikilinkEdge>& links, std::vector<TagEntry>& tags) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '`') {
      // A code span: skipped to the closing run of as many backticks.
      std::size_t n = 0;
      while (i + n < line.size() && line[i + n] == '`') ++n;
      const auto close = line.find(std::string(n, '`'), i + n);
      // Without a closing run only the backticks themselves are passed over, and the text after
      // them is still searched.
      i = close == std::string_view::npos ? i + n : close + n;
      continue;
    }
    if (c == '[') {
      if (const auto end = wiki_link_end(line, i)) {
        const bool embed = i > 0 && line[i - 1] == '!';
        const std::size_t start = embed ? i - 1 : i;
        // The range covers the "!" of an embed, the inner text does not. For "![[a]]" at base 10
        // the link opens at 1 and ends at 6, which gives inner "a" and bytes 10 to 16.
        links.push_back(wiki_edge(line.substr(i + 2, end - i - 4), embed, base + start, base + end));
        // Jumping past the link keeps the "#" of "[[#Goals]]" from being read as a tag.
        i = end;
        continue;
      }
    }
    if (c == '#') {
      if (const auto end = tag_end(line, i)) {
        tags.push_back(tag_entry(std::string(line.substr(i + 1, end - i - 1))));
        i = end;
        continue;
      }
    }
    // Stepping by bytes is enough: the three characters tested are ASCII and never occur inside a
    // multi-byte UTF-8 sequence.
    ++i;
  }
}

std::optional<std::string> fm_text(const std::optional<std::string_view>& fm, std::string_view key) {
  // A note without frontmatter and a key without a value both read as none. Keys are passed with
  // their colon.
  if (!fm) return std::nullopt;
  return te::fm_scalar(*fm, key);
}

}  // namespace

// "  Big   Plan " becomes "big plan". The key is also stored in saved records, so after a change
// to these steps saved keys no longer match new ones until their notes are extracted again.
std::string note_title_key(std::string_view title) {
  const std::string composed = kelo_core::text::nfc(title);
  const std::string_view t = te::trim_unicode_ws(composed);
  std::string collapsed;
  collapsed.reserve(t.size());
  std::size_t i = 0;
  bool in_space = false;
  while (i < t.size()) {
    const auto [c, next] = code_point(t, i);
    if (u_isUWhiteSpace(c)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.append(t.substr(i, next - i));
      in_space = false;
    }
    i = next;
  }
  return kelo_core::text::default_lower(collapsed);
}

NoteRecord pulled_note_record(std::string_view markdown) {
  NoteRecord r;
  const auto fm = te::scan_frontmatter(markdown);
  r.title = te::resolve_note_title(markdown);
  if (fm.text) r.folder = te::fm_folder(*fm.text);
  if (r.title) r.title_key = note_title_key(*r.title);

  std::vector<TagEntry> tags;
  if (fm.text) frontmatter_tags(*fm.text, tags);
  // The open fence's character and length; no fence while 0.
  char fence_char = 0;
  std::size_t fence_len = 0;
  // Starting at the body's offset within the whole text makes the link ranges offsets into the
  // note, frontmatter included.
  std::size_t at = fm.body_offset;
  while (at < markdown.size()) {
    const auto nl = markdown.find('\n', at);
    const std::string_view line =
        markdown.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const std::size_t base = at;
    at = nl == std::string_view::npos ? markdown.size() : nl + 1;
    if (const auto f = fence_of(line)) {
      if (fence_char == 0) {
        fence_char = f->first;
        fence_len = f->second;
        continue;
      }
      // Only the same character in at least the same length closes a block: inside one opened with
      // four backticks, a line of three is content.
      if (f->first == fence_char && f->second >= fence_len) {
        fence_char = 0;
        continue;
      }
    }
    // A fence that is never closed hides the rest of the note.
    if (fence_char != 0) continue;
    scan_line(line, base, r.wikilinks, tags);
  }
  std::set<std::pair<std::string, std::string>> seen;
  // Repeats are dropped only when folded and written form both match, so "Work" and "work" are
  // both kept. The first occurrence stays, frontmatter tags ahead of body tags. The set copies the
  // texts before the entry is moved.
  for (auto& t : tags)
    if (seen.emplace(t.folded, t.display).second) r.tags.push_back(std::move(t));

  r.trashed = fm_text(fm.text, "trashed:");
  r.deleted = fm_text(fm.text, "deleted:");
  r.archived = fm_text(fm.text, "archived:");
  r.kind = fm_text(fm.text, "kind:");
  r.done = fm_text(fm.text, "done:");
  r.conflict_of = fm_text(fm.text, "conflict-of:");
  if (!r.conflict_of) r.conflict_of = fm_text(fm.text, "conflictOf:");
  // Naming the note it conflicts with is enough to mark a conflict, so this must follow both reads
  // above.
  r.conflict = fm_text(fm.text, "conflict:") == "true" || r.conflict_of.has_value();
  r.folder_index = fm_text(fm.text, "folder-index:") == "true";
  r.has_source = fm_text(fm.text, "source:").has_value();
  r.template_ = fm_text(fm.text, "template:") == "true" || r.kind == "template";
  // Only the presence of a trashed or deleted value counts here, not its text.
  r.live = !r.trashed && !r.deleted;
  r.grantable = r.live && !r.template_;
  // Keeps the note out of the covered manifest, so the next restore asks for a full extraction
  // even if the file has not changed.
  r.partial = true;
  return r;
}

}  // namespace kelo_core::plugins::vault_indices
