/*
 * Recognises drawing notes by their frontmatter and pulls the readable text out of the scene JSON
 * embedded in them. project_drawing_text first asks is_drawing, then cuts out the fenced scene,
 * parses it with a depth limit and joins the text elements in scene order, one per line.
 */
#include "kelo_core/plugins/notes/drawing_text.hpp"

#include <nlohmann/json.hpp>

#include "fm_lines.hpp"
#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::notes::drawing_text {
namespace {

namespace te = kelo_format::title_extract;

// A scene nests a handful of levels; anything deeper is not a drawing we
// index, and refusing it keeps the parse bounded.
constexpr int kMaxJsonDepth = 64;

// A type of its own, thrown from the parser callback to stop the parse at once. Returning false
// there would only discard the value and parse on.
struct TooDeep {};

std::optional<nlohmann::json> parse_bounded(std::string_view src) {
  try {
    auto cb = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(src.begin(), src.end(), cb);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_drawing(std::string_view note) {
  const auto fm = te::scan_frontmatter(note);
  if (!fm.text) return false;
  // Read in place when valid (nearly always); the lossy copy a damaged
  // block needs is note text, wiped when it goes.
  std::string lossy;
  if (!kelo::utf8::is_valid(*fm.text)) lossy = kelo::utf8::decode_lossy(*fm.text);
  const std::string_view block = lossy.empty() ? *fm.text : std::string_view(lossy);
  const bool drawing = [&] {
    for (std::string_view line : fm_lines::lf_lines(block)) {
      line = te::trim_unicode_ws(line);
      // The first line with the key kind decides, so "kind: note" followed by "kind: drawing" is
      // not a drawing. The match is exact, and a quoted "drawing" fails it.
      if (!line.starts_with("kind")) continue;
      const std::string_view after = te::trim_unicode_ws(line.substr(4));
      if (after.empty() || after.front() != ':') continue;
      std::string_view value = after.substr(1);
      value = value.substr(0, fm_lines::comment_start(value));
      return te::trim_unicode_ws(value) == "drawing";
    }
    return false;
  }();
  kelo::wipe_string(lossy);
  return drawing;
}

std::optional<std::string> project_drawing_text(std::string_view note) {
  if (!is_drawing(note) || !kelo::utf8::is_valid(note)) return std::nullopt;
  const std::size_t fence = note.find("```excalidraw");
  if (fence == std::string_view::npos) return std::nullopt;
  const std::size_t line_end = note.find('\n', fence);
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = line_end + 1;
  // JSON strings hold line breaks only in escaped form, so a line starting with three backticks
  // cannot lie inside a valid scene string.
  const std::size_t close = note.find("\n```", start);
  if (close == std::string_view::npos) return std::nullopt;
  const auto scene = parse_bounded(note.substr(start, close - start));
  if (!scene || !scene->is_object()) return std::nullopt;
  const auto elements = scene->find("elements");
  if (elements == scene->end() || !elements->is_array()) return std::nullopt;

  // Stays nullopt until a non-empty text turns up, so a scene without any gives nullopt, not an
  // empty string.
  std::optional<std::string> out;
  for (const auto& el : *elements) {
    if (!el.is_object()) continue;
    const auto deleted = el.find("isDeleted");
    // The type tests here and below must come before the get calls, which throw on a mismatch that
    // nothing in this function catches.
    if (deleted != el.end() && deleted->is_boolean() && deleted->get<bool>()) continue;
    const auto type = el.find("type");
    if (type == el.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto member = el.find("originalText");
    // text is used only when originalText is absent; an originalText that is not a string makes
    // the element drop out.
    if (member == el.end()) member = el.find("text");
    if (member == el.end() || !member->is_string()) continue;
    const auto& s = member->get_ref<const std::string&>();
    if (s.empty()) continue;
    if (out) {
      out->push_back('\n');
      out->append(s);
    } else {
      out = s;
    }
  }
  return out;
}

}  // namespace kelo_core::plugins::notes::drawing_text
