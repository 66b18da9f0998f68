/*
 * Turns a preferences view into a JSON tree and a tree into compact text. One function builds the
 * tree with members in a fixed order; the text form prints that tree directly, while the value
 * form first rebuilds it as a key-sorted tree. Small helpers map unset options to null, string
 * lists to arrays and string-keyed maps to objects. The provider key and the opaque saved views
 * are not part of the result.
 */
#include "protocol/prefs/record_json.hpp"

#include <nlohmann/json.hpp>

#include "protocol/json/canonical_json.hpp"

namespace protocol::prefs {
namespace {

using oj = nlohmann::ordered_json;

// Null marks an unset option, so an option set to false or 0 stays distinct from one that was
// never set.
template <class T>
oj opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return oj(*v);
}

oj opt_text(const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); }

oj list(const std::vector<std::string>& l) {
  oj a = oj::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

// The map iterates in key order, so the object's members come out sorted even though the ordered
// tree would keep any insertion order. The callback turns one mapped value into JSON.
template <class V, class F>
oj map_of(const std::map<std::string, V>& m, F value) {
  oj o = oj::object();
  for (const auto& [k, v] : m) o[k] = value(v);
  return o;
}

template <class T>
oj records(const std::vector<T>& items) {
  oj a = oj::array();
  for (const auto& item : items) {
    oj j;
    // The unqualified call picks the to_json that belongs to the item's own namespace, so a new
    // record type needs one declared beside it.
    to_json(j, item);
    a.push_back(std::move(j));
  }
  return a;
}

// A template because it serves both tree types. It adds no whitespace and keeps the order in which
// the tree iterates: insertion order for the ordered tree, key order for the plain one. Recursion
// goes as deep as the tree does.
template <class J>
void write_compact(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += j.template get<bool>() ? "true" : "false"; break;
    // The library keeps unsigned and signed integers as separate kinds, so values above the signed
    // 64-bit maximum arrive here and must not be read as int64.
    case nlohmann::json::value_t::number_unsigned:
      canonical_json::push_json_uint64(out, j.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer: {
      std::int64_t v = j.template get<std::int64_t>();
      if (v < 0) {
        out.push_back('-');
        // Negating in unsigned arithmetic also works for the lowest int64, whose positive value
        // does not fit in int64. For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5,
        // written after the minus sign.
        canonical_json::push_json_uint64(out, 0 - static_cast<std::uint64_t>(v));
      } else {
        canonical_json::push_json_uint64(out, static_cast<std::uint64_t>(v));
      }
      break;
    }
    case nlohmann::json::value_t::string:
      canonical_json::push_json_string(out, j.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        canonical_json::push_json_string(out, k);
        out.push_back(':');
        write_compact(out, v);
      }
      out.push_back('}');
      break;
    }
    default:
      // The record holds no floats or binary values.
      out += "null";
      break;
  }
}

// Rebuilds the tree in the library's default type, which keeps object members sorted by key. Array
// order and the signed or unsigned kind of integers are preserved; a kind without a case here,
// null included, becomes null.
nlohmann::json to_sorted(const oj& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : j) a.push_back(to_sorted(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : j.items()) o[k] = to_sorted(v);
      return o;
    }
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    default: return nullptr;
  }
}

}  // namespace

// The order of the assignments is the order of the members in the text, so moving a line changes
// the output of prefs_json_text. Every member is present whatever the view holds; an unset option
// shows as null.
oj prefs_json_ordered(const PrefsView& v) {
  oj j = oj::object();
  j["screen_capture_protection"] = v.screen_capture_protection;
  j["show_note_timestamps"] = v.show_note_timestamps;
  j["reminders_enabled"] = v.reminders_enabled;
  // Unset and empty differ: no list gives null, a list without items gives an empty array.
  j["ribbon_items"] = v.ribbon_items ? list(*v.ribbon_items) : oj(nullptr);
  j["ribbon_visible"] = v.ribbon_visible;
  j["reminder_horizon_days"] = opt(v.reminder_horizon_days);
  j["reminder_show_text"] = v.reminder_show_text;
  j["show_task_marker"] = v.show_task_marker;
  j["deliberate_folders"] = list(v.deliberate_folders);
  j["developer_mode"] = v.developer_mode;
  j["device_names"] = map_of(v.device_names, [](const std::string& s) { return oj(s); });
  j["auto_lock_seconds"] = opt(v.auto_lock_seconds);
  j["ai_provider"] = opt_text(v.ai_provider);
  j["ai_provider_consent"] = opt_text(v.ai_provider_consent);
  j["ai_provider_model"] = opt_text(v.ai_provider_model);
  j["auto_tag_enabled"] = v.auto_tag_enabled;
  j["custom_theme"] = opt_text(v.custom_theme);
  j["daily_date_format"] = opt_text(v.daily_date_format);
  j["daily_folder"] = opt_text(v.daily_folder);
  j["daily_template"] = opt_text(v.daily_template);
  j["date_format"] = opt_text(v.date_format);
  j["favorites"] = list(v.favorites);
  j["field_clocks"] = map_of(v.field_clocks, [](std::uint64_t n) { return oj(n); });
  j["item_order"] = map_of(v.item_order, [](const StringList& l) { return list(l); });
  j["active_workspace"] = opt_text(v.active_workspace);
  j["ai_enabled"] = v.ai_enabled;
  j["ai_excluded_folders"] = list(v.ai_excluded_folders);
  j["archive_disabled"] = opt(v.archive_disabled);
  j["archived_folders"] = list(v.archived_folders);
  j["deliberate_attachment_folders"] = list(v.deliberate_attachment_folders);
  j["attachment_compression_enabled"] = v.attachment_compression_enabled;
  j["attachment_ocr_enabled"] = v.attachment_ocr_enabled;
  if (v.editor_layout) {
    oj l;
    // Qualified because the layout's to_json is in the editor namespace. The tree is built apart
    // and then moved in.
    editor::to_json(l, *v.editor_layout);
    j["editor_layout"] = std::move(l);
  } else {
    j["editor_layout"] = nullptr;
  }
  j["editor_line_numbers"] = opt(v.editor_line_numbers);
  j["editor_slash_hidden"] = list(v.editor_slash_hidden);
  j["editor_slash_order"] = list(v.editor_slash_order);
  j["editor_toolbar_hidden"] = list(v.editor_toolbar_hidden);
  j["editor_toolbar_order"] = list(v.editor_toolbar_order);
  j["editor_content_width"] = opt_text(v.editor_content_width);
  j["editor_default_view_mode"] = opt_text(v.editor_default_view_mode);
  j["editor_focus_dim_inactive"] = opt(v.editor_focus_dim_inactive);
  j["editor_focus_typewriter"] = opt(v.editor_focus_typewriter);
  j["editor_font_family"] = opt_text(v.editor_font_family);
  j["editor_line_spacing"] = opt_text(v.editor_line_spacing);
  j["editor_text_size"] = opt_text(v.editor_text_size);
  j["editor_vim_mode"] = opt(v.editor_vim_mode);
  // The theme is stored as an enum and written as its name, copied into a string because the name
  // function returns something the tree should own.
  j["theme"] = v.theme ? oj(std::string(theme_name(*v.theme))) : oj(nullptr);
  j["time_format"] = opt_text(v.time_format);
  j["timezone"] = opt_text(v.timezone);
  j["transcription_enabled"] = v.transcription_enabled;
  j["folder_icons"] = map_of(v.folder_icons, [](const std::string& s) { return oj(s); });
  j["folder_notes_enabled"] = v.folder_notes_enabled;
  j["hidden_bar_items"] = list(v.hidden_bar_items);
  // Null means no cards were ever set; an empty array means the set holds no cards.
  j["home_cards"] = v.home_cards ? records(*v.home_cards) : oj(nullptr);
  j["home_open_on_start"] = v.home_open_on_start;
  j["bar_items_order"] = list(v.bar_items_order);
  j["calendar_settings"] = map_of(v.calendar_settings, [](const std::string& s) { return oj(s); });
  j["chat_history_budget"] = opt(v.chat_history_budget);
  j["cli_enabled"] = v.cli_enabled;
  j["cli_excluded_folders"] = list(v.cli_excluded_folders);
  j["cli_rate_limit_disabled"] = opt(v.cli_rate_limit_disabled);
  j["color_groups"] = records(v.color_groups);
  j["icon"] = opt_text(v.icon);
  j["item_colors"] = map_of(v.item_colors, [](const std::string& s) { return oj(s); });
  j["keymap"] = map_of(v.keymap, [](const StringList& l) { return list(l); });
  j["label"] = opt_text(v.label);
  j["last_backup_at"] = opt(v.last_backup_at);
  j["mcp_connections"] = map_of(v.mcp_connections, [](const McpConnectionGrant& g) {
    // Each grant is built as its own object under its connection's key.
    oj o;
    to_json(o, g);
    return o;
  });
  j["mcp_write_requests"] = records(v.mcp_write_requests);
  j["meeting_ai_prompt"] = opt_text(v.meeting_ai_prompt);
  j["new_note_location"] = opt_text(v.new_note_location);
  j["new_note_location_folder"] = opt_text(v.new_note_location_folder);
  j["spell_enabled"] = opt(v.spell_enabled);
  j["spell_languages"] = list(v.spell_languages);
  j["startup_open"] = opt_text(v.startup_open);
  j["startup_open_note"] = opt_text(v.startup_open_note);
  // The to_json for these entries leaves the token out, so this tree does not carry it.
  j["paired_extensions"] = records(v.paired_extensions);
  j["periodic_notes"] = map_of(v.periodic_notes, [](const std::string& s) { return oj(s); });
  j["right_panel_active_tab"] = opt_text(v.right_panel_active_tab);
  j["right_panel_hidden_tabs"] = list(v.right_panel_hidden_tabs);
  j["right_panel_tab_order"] = list(v.right_panel_tab_order);
  // Only views that were fully read appear. Entries kept as raw text sit in opaque_saved_views and
  // are not listed here.
  j["saved_views"] = records(v.saved_views);
  j["view_approvals"] = map_of(v.view_approvals, [](std::uint64_t n) { return oj(n); });
  j["view_order"] = list(v.view_order);
  return j;
}

// Members keep the order in which they were inserted.
std::string compact_json_text(const nlohmann::ordered_json& tree) {
  std::string out;
  write_compact(out, tree);
  return out;
}

// Members come out sorted by key, because that is how this tree type stores them. Equal trees
// therefore give equal text however they were built.
std::string compact_json_text(const nlohmann::json& tree) {
  std::string out;
  write_compact(out, tree);
  return out;
}

// Starts with screen_capture_protection, the first member assigned above.
std::string prefs_json_text(const PrefsView& view) {
  return compact_json_text(prefs_json_ordered(view));
}

// Holds the same data as the text form, but iterating over it starts with active_workspace, the
// lowest key.
nlohmann::json prefs_json_value(const PrefsView& view) {
  return to_sorted(prefs_json_ordered(view));
}

}  // namespace protocol::prefs
