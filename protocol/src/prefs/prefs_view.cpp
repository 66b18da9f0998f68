/*
 * Copies a preferences view member by member and overwrites the text it holds. Copying is spelled
 * out because secrets are duplicated through an explicit clone call. Wiping runs through a family
 * of overloads that call one another: containers hand their elements on, records hand on their
 * text members, and strings and secrets end the chain. Both functions name the members by hand, so
 * a member added to the view has to be added here as well.
 */
#include "protocol/prefs/prefs_view.hpp"

#include <type_traits>
#include <variant>

namespace protocol::prefs {

// A member missing from this list would keep its default value in the copy, with no error from the
// compiler.
PrefsView PrefsView::clone() const {
  PrefsView out;
  out.screen_capture_protection = screen_capture_protection;
  out.show_note_timestamps = show_note_timestamps;
  out.reminders_enabled = reminders_enabled;
  out.ribbon_items = ribbon_items;
  out.ribbon_visible = ribbon_visible;
  out.reminder_horizon_days = reminder_horizon_days;
  out.reminder_show_text = reminder_show_text;
  out.show_task_marker = show_task_marker;
  out.deliberate_folders = deliberate_folders;
  out.developer_mode = developer_mode;
  out.device_names = device_names;
  out.auto_lock_seconds = auto_lock_seconds;
  out.ai_provider = ai_provider;
  out.ai_provider_consent = ai_provider_consent;
  // An absent key stays absent in the copy; a present one is duplicated through its own clone,
  // giving the copy a separate secret.
  if (ai_provider_key) out.ai_provider_key.emplace(ai_provider_key->clone());
  out.ai_provider_model = ai_provider_model;
  out.auto_tag_enabled = auto_tag_enabled;
  out.custom_theme = custom_theme;
  out.daily_date_format = daily_date_format;
  out.daily_folder = daily_folder;
  out.daily_template = daily_template;
  out.date_format = date_format;
  out.favorites = favorites;
  out.field_clocks = field_clocks;
  out.item_order = item_order;
  out.active_workspace = active_workspace;
  out.ai_enabled = ai_enabled;
  out.ai_excluded_folders = ai_excluded_folders;
  out.archive_disabled = archive_disabled;
  out.archived_folders = archived_folders;
  out.deliberate_attachment_folders = deliberate_attachment_folders;
  out.attachment_compression_enabled = attachment_compression_enabled;
  out.attachment_ocr_enabled = attachment_ocr_enabled;
  out.editor_layout = editor_layout;
  out.editor_line_numbers = editor_line_numbers;
  out.editor_slash_hidden = editor_slash_hidden;
  out.editor_slash_order = editor_slash_order;
  out.editor_toolbar_hidden = editor_toolbar_hidden;
  out.editor_toolbar_order = editor_toolbar_order;
  out.editor_content_width = editor_content_width;
  out.editor_default_view_mode = editor_default_view_mode;
  out.editor_focus_dim_inactive = editor_focus_dim_inactive;
  out.editor_focus_typewriter = editor_focus_typewriter;
  out.editor_font_family = editor_font_family;
  out.editor_line_spacing = editor_line_spacing;
  out.editor_text_size = editor_text_size;
  out.editor_vim_mode = editor_vim_mode;
  out.theme = theme;
  out.time_format = time_format;
  out.timezone = timezone;
  out.transcription_enabled = transcription_enabled;
  out.folder_icons = folder_icons;
  out.folder_notes_enabled = folder_notes_enabled;
  out.hidden_bar_items = hidden_bar_items;
  out.home_cards = home_cards;
  out.home_open_on_start = home_open_on_start;
  out.bar_items_order = bar_items_order;
  out.calendar_settings = calendar_settings;
  out.chat_history_budget = chat_history_budget;
  out.cli_enabled = cli_enabled;
  out.cli_excluded_folders = cli_excluded_folders;
  out.cli_rate_limit_disabled = cli_rate_limit_disabled;
  out.color_groups = color_groups;
  out.icon = icon;
  out.item_colors = item_colors;
  out.keymap = keymap;
  out.label = label;
  out.last_backup_at = last_backup_at;
  out.mcp_connections = mcp_connections;
  out.mcp_write_requests = mcp_write_requests;
  out.meeting_ai_prompt = meeting_ai_prompt;
  out.new_note_location = new_note_location;
  out.new_note_location_folder = new_note_location_folder;
  out.spell_enabled = spell_enabled;
  out.spell_languages = spell_languages;
  out.startup_open = startup_open;
  out.startup_open_note = startup_open_note;
  // These entries hold a secret token, so they are cloned one at a time instead of assigning the
  // vector. Reserving first means the vector does not have to move entries while it grows.
  out.paired_extensions.reserve(paired_extensions.size());
  for (const auto& e : paired_extensions) out.paired_extensions.push_back(e.clone());
  out.periodic_notes = periodic_notes;
  out.right_panel_active_tab = right_panel_active_tab;
  out.right_panel_hidden_tabs = right_panel_hidden_tabs;
  out.right_panel_tab_order = right_panel_tab_order;
  out.saved_views = saved_views;
  out.opaque_saved_views = opaque_saved_views;
  out.view_approvals = view_approvals;
  out.view_order = view_order;
  return out;
}

namespace prefs_view_wipe {
namespace {

// Every overload is declared before any body, so the templates find each
// other and the record's own types.
void w(std::string& s) noexcept;
void w(kelo::SecretString& s) noexcept;
void w(saved_view::FilterNode& n) noexcept;
void w(saved_view::ViewSort& s) noexcept;
void w(SavedView& v) noexcept;
void w(OpaqueSavedView& v) noexcept;
void w(ColorGroup& g) noexcept;
void w(HomeCard& c) noexcept;
void w(McpConnectionGrant& g) noexcept;
void w(McpWriteRequest& r) noexcept;
void w(PairedExtension& e) noexcept;
// Does nothing, but lets the container templates accept numbers and flags. For field_clocks, the
// map overload wipes the string key and then calls this for the integer.
template <class T>
  requires std::is_arithmetic_v<T>
void w(T&) noexcept {}
// Argument-dependent lookup for a standard type such as std::string searches namespace std, not
// this one. The overloads therefore have to be visible before the template bodies that call them.
template <class T>
void w(std::optional<T>& o) noexcept;
template <class T>
void w(std::vector<T>& v) noexcept;
template <class V>
void w(std::map<std::string, V>& m) noexcept;

void w(std::string& s) noexcept { kelo::wipe_string(s); }
void w(kelo::SecretString& s) noexcept { s.wipe(); }

template <class T>
void w(std::optional<T>& o) noexcept {
  // The value is wiped while it still exists; reset alone would destroy it and leave its bytes in
  // freed memory. The optional is empty afterwards.
  if (o) w(*o);
  o.reset();
}
template <class T>
void w(std::vector<T>& v) noexcept {
  // Elements are wiped before clear, which only runs destructors and does not overwrite the text.
  // Nested types work too: an optional list of strings goes through the optional overload, this
  // one, then the string one.
  for (auto& x : v) w(x);
  v.clear();
}
// A key is const inside the map: each entry is taken out to wipe it.
template <class V>
void w(std::map<std::string, V>& m) noexcept {
  while (!m.empty()) {
    // Extracting unlinks the node without copying or allocating, and its handle gives a mutable
    // key. The node is freed at the end of each pass, after both key and value were wiped, and the
    // loop ends when the map is empty.
    auto node = m.extract(m.begin());
    w(node.key());
    w(node.mapped());
  }
}

// Depth is that of the tree, which every reader bounds.
void w(saved_view::FilterNode& n) noexcept {
  namespace f = saved_view::filter;
  // Recursion goes through the vector overload for And and Or, and directly for Not. The operator
  // of a Property is left alone, since it holds no text.
  std::visit(
      [](auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, f::And> || std::is_same_v<A, f::Or>) w(alt.children);
        else if constexpr (std::is_same_v<A, f::Not>) {
          // The child pointer may be null, so it is tested before it is followed.
          if (alt.child) w(*alt.child);
        } else if constexpr (std::is_same_v<A, f::HasTag>) w(alt.tag);
        else if constexpr (std::is_same_v<A, f::InFolder>) w(alt.path);
        else if constexpr (std::is_same_v<A, f::Search>) w(alt.query);
        else if constexpr (std::is_same_v<A, f::Property>) {
          w(alt.key);
          w(alt.value);
        }
      },
      n.node);
  // Replaces the old alternative only after its text was wiped. What remains is a valid leaf with
  // no children.
  n.node = saved_view::filter::All{};
}
void w(saved_view::ViewSort& s) noexcept { w(s.key); }
// Covers the text, the lists and the filter tree. The view type, card size and version hold no
// text and keep their values.
void w(SavedView& v) noexcept {
  w(v.id);
  w(v.name);
  w(v.filters);
  w(v.sort);
  w(v.group_by);
  w(v.lanes);
  w(v.columns);
  w(v.image);
  w(v.image_aspect_ratio);
  w(v.write_fields);
  w(v.template_);
}
// The raw member is the entry's whole JSON text, so it can repeat the id and any other text of the
// view.
void w(OpaqueSavedView& v) noexcept {
  w(v.id);
  w(v.raw);
}
void w(ColorGroup& g) noexcept {
  w(g.id);
  w(g.name);
  w(g.color);
  w(g.filter);
}
void w(HomeCard& c) noexcept {
  w(c.id);
  w(c.kind);
  // Options are wiped member by member here because no overload takes an option as a whole.
  for (auto& o : c.options) {
    w(o.key);
    w(o.value);
  }
  c.options.clear();
}
void w(McpConnectionGrant& g) noexcept {
  w(g.folders);
  w(g.excluded_folders);
  w(g.write_folders);
  w(g.disabled_verbs);
}
void w(McpWriteRequest& r) noexcept {
  w(r.connection);
  w(r.folder);
  w(r.summary);
  w(r.verb);
}
// The pairing time and the revoked flag are left as they are; when the entry sits in a vector, the
// clear that follows removes them.
void w(PairedExtension& e) noexcept {
  w(e.extension_id);
  w(e.token_value);
}

}  // namespace
}  // namespace prefs_view_wipe

// Works in place and does not restore defaults: plain flags such as ai_enabled keep their values,
// while the strings, lists and maps named below are overwritten. Copies made earlier with clone
// are independent and need their own call.
void wipe_prefs_view(PrefsView& v) noexcept {
  using prefs_view_wipe::w;
  w(v.ribbon_items);
  w(v.deliberate_folders);
  w(v.device_names);
  w(v.ai_provider);
  w(v.ai_provider_consent);
  w(v.ai_provider_key);
  w(v.ai_provider_model);
  w(v.custom_theme);
  w(v.daily_date_format);
  w(v.daily_folder);
  w(v.daily_template);
  w(v.date_format);
  w(v.favorites);
  // The values are plain numbers, but the keys are strings, so the map is still emptied entry by
  // entry.
  w(v.field_clocks);
  w(v.item_order);
  w(v.active_workspace);
  w(v.ai_excluded_folders);
  w(v.archived_folders);
  w(v.deliberate_attachment_folders);
  w(v.editor_slash_hidden);
  w(v.editor_slash_order);
  w(v.editor_toolbar_hidden);
  w(v.editor_toolbar_order);
  w(v.editor_content_width);
  w(v.editor_default_view_mode);
  w(v.editor_font_family);
  w(v.editor_line_spacing);
  w(v.editor_text_size);
  w(v.time_format);
  w(v.timezone);
  w(v.folder_icons);
  w(v.hidden_bar_items);
  w(v.home_cards);
  w(v.bar_items_order);
  w(v.calendar_settings);
  w(v.cli_excluded_folders);
  w(v.color_groups);
  w(v.icon);
  w(v.item_colors);
  w(v.keymap);
  w(v.label);
  w(v.mcp_connections);
  w(v.mcp_write_requests);
  w(v.meeting_ai_prompt);
  w(v.new_note_location);
  w(v.new_note_location_folder);
  w(v.spell_languages);
  w(v.startup_open);
  w(v.startup_open_note);
  w(v.paired_extensions);
  w(v.periodic_notes);
  w(v.right_panel_active_tab);
  w(v.right_panel_hidden_tabs);
  w(v.right_panel_tab_order);
  w(v.saved_views);
  w(v.opaque_saved_views);
  w(v.view_approvals);
  w(v.view_order);
}

}  // namespace protocol::prefs
