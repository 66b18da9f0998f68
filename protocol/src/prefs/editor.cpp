/*
 * Moves the editor preferences between typed fields and compact member text, and the panel layout
 * also to and from nlohmann JSON. push_editor_family appends the members in byte order of their
 * keys, each with a trailing comma, and parse_editor_family looks for the same keys in the same
 * order with one cursor that moves forward. A malformed member fails the whole family. The JSON
 * pair for EditorLayout shares no code with the text form and uses another member order.
 */
#include "protocol/prefs/editor.hpp"

#include <nlohmann/json.hpp>

#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/scan.hpp"
#include "protocol/prefs/write.hpp"

namespace protocol::prefs::editor {
namespace {

// Only an unset value is skipped: a set but empty string is still written, so the two stay
// distinct in the text.
void push_text(TextBuffer& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  push_marker(out, key);
  push_nfc_string(out, *v);
  out.push_back(',');
}

// Unset and false differ here: false is written out, unset leaves no trace.
void push_flag(TextBuffer& out, std::string_view key, const std::optional<bool>& v) {
  if (!v) return;
  push_marker(out, key);
  out.append(*v ? "true," : "false,");
}

void push_list(TextBuffer& out, std::string_view key, const std::vector<std::string>& list) {
  // An empty list writes nothing, so the text cannot tell it from a list that was never set.
  if (list.empty()) return;
  push_marker(out, key);
  push_ordered_string_array(out, list);
  out.push_back(',');
}

// Exactly {"left_collapsed":B,"left_width":N,"right_collapsed":B,"right_width":N}.
std::optional<Parsed<EditorLayout>> parse_layout_object(std::string_view text) {
  // Matches literal pieces in one fixed order, so other member orders, spaces or extra members are
  // refused. With true, 240, false and 300 as the values, pos ends at 82, just past the closing
  // brace.
  EditorLayout layout;
  std::size_t pos = 0;
  auto expect = [&](std::string_view lit) {
    if (!text.substr(pos).starts_with(lit)) return false;
    pos += lit.size();
    return true;
  };
  auto read_bool = [&](bool& dst) {
    auto b = parse_json_bool(text.substr(pos));
    if (!b) return false;
    dst = b->value;
    pos += b->consumed;
    return true;
  };
  auto read_width = [&](std::uint32_t& dst) {
    auto v = parse_json_uint(text.substr(pos));
    if (!v) return false;
    dst = v->value;
    pos += v->consumed;
    return true;
  };
  // The || chain stops at the first piece that does not match, so each read starts exactly where
  // the previous one ended.
  if (!expect("{\"left_collapsed\":") || !read_bool(layout.left_collapsed) ||
      !expect(",\"left_width\":") || !read_width(layout.left_width) ||
      !expect(",\"right_collapsed\":") || !read_bool(layout.right_collapsed) ||
      !expect(",\"right_width\":") || !read_width(layout.right_width) || !expect("}"))
    return std::nullopt;
  return Parsed<EditorLayout>{layout, pos};
}

}  // namespace

void push_editor_family(TextBuffer& out, const PrefsView& v) {
  push_text(out, "editor_content_width", v.editor_content_width);
  push_text(out, "editor_default_view_mode", v.editor_default_view_mode);
  push_flag(out, "editor_focus_dim_inactive", v.editor_focus_dim_inactive);
  push_flag(out, "editor_focus_typewriter", v.editor_focus_typewriter);
  push_text(out, "editor_font_family", v.editor_font_family);
  // The inner keys and their order must stay equal to the literals in parse_layout_object; a
  // change on one side alone makes written layouts unreadable. All four inner members are written
  // whenever a layout is set.
  if (v.editor_layout) {
    const EditorLayout& l = *v.editor_layout;
    push_marker(out, "editor_layout");
    out.append("{\"left_collapsed\":");
    out.append(l.left_collapsed ? "true" : "false");
    out.append(",\"left_width\":");
    push_uint(out, l.left_width);
    out.append(",\"right_collapsed\":");
    out.append(l.right_collapsed ? "true" : "false");
    out.append(",\"right_width\":");
    push_uint(out, l.right_width);
    out.append("},");
  }
  push_flag(out, "editor_line_numbers", v.editor_line_numbers);
  push_text(out, "editor_line_spacing", v.editor_line_spacing);
  push_set_member(out, "editor_slash_hidden", v.editor_slash_hidden);
  push_list(out, "editor_slash_order", v.editor_slash_order);
  push_text(out, "editor_text_size", v.editor_text_size);
  push_set_member(out, "editor_toolbar_hidden", v.editor_toolbar_hidden);
  push_list(out, "editor_toolbar_order", v.editor_toolbar_order);
  push_flag(out, "editor_vim_mode", v.editor_vim_mode);
}

// The calls below must keep the key order of push_editor_family, because each search starts at the
// cursor the previous field left behind. On failure the cursor may already stand past earlier
// fields.
kelo::Result<EditorFamily, DecodeError> parse_editor_family(std::string_view text,
                                                            std::size_t& cursor) {
  EditorFamily f;
  // Latches the first failure: after it the three lambdas return at once and touch neither the
  // text nor the cursor.
  bool ok = true;
  auto text_field = [&](std::optional<std::string>& dst, std::string_view marker) {
    if (!ok) return;
    auto r = parse_optional_string_field(text, cursor, marker);
    if (!r) ok = false;
    else dst = std::move(*r);
  };
  auto flag_field = [&](std::optional<bool>& dst, std::string_view marker) {
    if (!ok) return;
    auto r = parse_optional_bool_field(text, cursor, marker);
    if (!r) ok = false;
    else dst = *r;
  };
  auto list_field = [&](std::vector<std::string>& dst, std::string_view marker) {
    if (!ok) return;
    auto r = parse_optional_array_field(text, cursor, marker);
    if (!r) ok = false;
    else dst = std::move(*r);
  };

  text_field(f.editor_content_width, "\"editor_content_width\":");
  text_field(f.editor_default_view_mode, "\"editor_default_view_mode\":");
  flag_field(f.editor_focus_dim_inactive, "\"editor_focus_dim_inactive\":");
  flag_field(f.editor_focus_typewriter, "\"editor_focus_typewriter\":");
  text_field(f.editor_font_family, "\"editor_font_family\":");
  // The layout is read inline, not through a lambda, so it has to test ok itself before it
  // searches on.
  if (ok) {
    constexpr std::string_view kLayout = "\"editor_layout\":";
    if (auto off = find_top_level_marker(text, cursor, kLayout)) {
      // The offset counts from the cursor, not from the start of the text. With cursor 100, offset
      // 5 and the 16-byte marker, the object starts at 121; if it takes 82 bytes, the cursor moves
      // to 203.
      std::size_t at = cursor + *off + kLayout.size();
      auto l = parse_layout_object(text.substr(at));
      if (!l) return kelo::err(DecodeError{});
      f.editor_layout = l->value;
      cursor = at + l->consumed;
    }
  }
  flag_field(f.editor_line_numbers, "\"editor_line_numbers\":");
  text_field(f.editor_line_spacing, "\"editor_line_spacing\":");
  list_field(f.editor_slash_hidden, "\"editor_slash_hidden\":");
  list_field(f.editor_slash_order, "\"editor_slash_order\":");
  text_field(f.editor_text_size, "\"editor_text_size\":");
  list_field(f.editor_toolbar_hidden, "\"editor_toolbar_hidden\":");
  list_field(f.editor_toolbar_order, "\"editor_toolbar_order\":");
  flag_field(f.editor_vim_mode, "\"editor_vim_mode\":");
  if (!ok) return kelo::err(DecodeError{});
  return f;
}

// Widths come before flags here and ordered_json keeps that insertion order, so a dump of this
// object is not text that parse_layout_object accepts.
void to_json(nlohmann::ordered_json& j, const EditorLayout& l) {
  j = nlohmann::ordered_json::object();
  j["left_width"] = l.left_width;
  j["right_width"] = l.right_width;
  j["left_collapsed"] = l.left_collapsed;
  j["right_collapsed"] = l.right_collapsed;
}

// Looks members up by name, so their order does not matter and unknown ones are ignored. All four
// are required, and the first one that fails in the order of the calls below decides the error.
kelo::Result<EditorLayout, RecordError> editor_layout_from_json(const nlohmann::json& j) {
  if (!j.is_object())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected struct EditorLayout"});
  EditorLayout l;
  // The result is the error, so nullopt means success; the same holds for flag.
  auto width = [&](const char* name, std::uint32_t& dst) -> std::optional<RecordError> {
    auto it = j.find(name);
    if (it == j.end())
      return RecordError{RecordError::Kind::MissingField,
                         std::string("missing field `") + name + "` in struct EditorLayout"};
    // The range is tested on 64 bits before the cast narrows the number: 4294967295 passes and
    // 4294967296 is refused. Negative numbers and fractions such as 240.0 fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull)
      return RecordError{RecordError::Kind::InvalidValue,
                         std::string("invalid value for `") + name + "`: expected u32 in struct EditorLayout"};
    dst = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return std::nullopt;
  };
  auto flag = [&](const char* name, bool& dst) -> std::optional<RecordError> {
    auto it = j.find(name);
    if (it == j.end())
      return RecordError{RecordError::Kind::MissingField,
                         std::string("missing field `") + name + "` in struct EditorLayout"};
    // There is no conversion from 0, 1 or null; only a JSON true or false passes.
    if (!it->is_boolean())
      return RecordError{RecordError::Kind::InvalidType,
                         std::string("invalid type for `") + name + "`: expected a boolean in struct EditorLayout"};
    dst = it->get<bool>();
    return std::nullopt;
  };
  if (auto e = width("left_width", l.left_width)) return kelo::err(std::move(*e));
  if (auto e = width("right_width", l.right_width)) return kelo::err(std::move(*e));
  if (auto e = flag("left_collapsed", l.left_collapsed)) return kelo::err(std::move(*e));
  if (auto e = flag("right_collapsed", l.right_collapsed)) return kelo::err(std::move(*e));
  return l;
}

}  // namespace protocol::prefs::editor
