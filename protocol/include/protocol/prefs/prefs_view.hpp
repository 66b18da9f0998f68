// PrefsView: the whole settings record of one vault (editor, appearance,
// layout and navigation, notes and dates, calendar, attachments, AI, MCP
// grants, the command-line bridge, security, device names, the vault's label
// and icon) with the per-field clocks the sync merge needs. Sealed in
// `vault.prefs` as canonical JSON (prefs/canonical.hpp, prefs/codec.hpp);
// handed to the web UI in its JSON form (prefs/record_json.hpp).
//
// A plain value: it owns everything it holds, a copy is deep, and equality
// compares all 86 fields. It enforces no invariant; the setters validate.
// Maps are ordered by the bytes of their keys. The provider API key lives in
// a wiping string and is overwritten when the record is dropped.
//
// Thread safety: a plain value; copies may go to any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/editor.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/mcp.hpp"
#include "protocol/prefs/paired_extension.hpp"
#include "protocol/prefs/saved_view.hpp"
#include "protocol/prefs/theme.hpp"

namespace protocol::prefs {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using U64Map = std::map<std::string, std::uint64_t>;
using ListMap = std::map<std::string, StringList>;

using editor::EditorLayout;
using color_group::ColorGroup;
using home_layout::HomeCard;
using mcp::McpConnectionGrant;
using mcp::McpWriteRequest;
using paired_extension::PairedExtension;
using saved_view::OpaqueSavedView;
using saved_view::SavedView;

// Fields in declaration order: the order of the record's JSON form.
struct PrefsView {
  bool screen_capture_protection = true;
  bool show_note_timestamps = true;
  bool reminders_enabled = true;
  std::optional<StringList> ribbon_items;
  bool ribbon_visible = true;
  std::optional<std::uint32_t> reminder_horizon_days;
  bool reminder_show_text = true;
  bool show_task_marker = true;
  StringList deliberate_folders;
  bool developer_mode = false;
  StringMap device_names;
  std::optional<std::uint32_t> auto_lock_seconds;
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_provider_consent;
  std::optional<kelo::SecretString> ai_provider_key;
  std::optional<std::string> ai_provider_model;
  bool auto_tag_enabled = false;
  std::optional<std::string> custom_theme;
  std::optional<std::string> daily_date_format;
  std::optional<std::string> daily_folder;
  std::optional<std::string> daily_template;
  std::optional<std::string> date_format;
  StringList favorites;
  U64Map field_clocks;
  ListMap item_order;
  std::optional<std::string> active_workspace;
  bool ai_enabled = false;
  StringList ai_excluded_folders;
  std::optional<bool> archive_disabled;
  StringList archived_folders;
  StringList deliberate_attachment_folders;
  bool attachment_compression_enabled = true;
  bool attachment_ocr_enabled = true;
  std::optional<EditorLayout> editor_layout;
  std::optional<bool> editor_line_numbers;
  StringList editor_slash_hidden;
  StringList editor_slash_order;
  StringList editor_toolbar_hidden;
  StringList editor_toolbar_order;
  std::optional<std::string> editor_content_width;
  std::optional<std::string> editor_default_view_mode;
  std::optional<bool> editor_focus_dim_inactive;
  std::optional<bool> editor_focus_typewriter;
  std::optional<std::string> editor_font_family;
  std::optional<std::string> editor_line_spacing;
  std::optional<std::string> editor_text_size;
  std::optional<bool> editor_vim_mode;
  std::optional<ThemeChoice> theme;
  std::optional<std::string> time_format;
  std::optional<std::string> timezone;
  bool transcription_enabled = true;
  StringMap folder_icons;
  bool folder_notes_enabled = false;
  StringList hidden_bar_items;
  std::optional<std::vector<HomeCard>> home_cards;
  bool home_open_on_start = false;
  StringList bar_items_order;
  StringMap calendar_settings;
  std::optional<std::uint32_t> chat_history_budget;
  bool cli_enabled = false;
  StringList cli_excluded_folders;
  std::optional<bool> cli_rate_limit_disabled;
  std::vector<ColorGroup> color_groups;
  std::optional<std::string> icon;
  StringMap item_colors;
  ListMap keymap;
  std::optional<std::string> label;
  std::optional<std::uint64_t> last_backup_at;
  std::map<std::string, McpConnectionGrant> mcp_connections;
  std::vector<McpWriteRequest> mcp_write_requests;
  std::optional<std::string> meeting_ai_prompt;
  std::optional<std::string> new_note_location;
  std::optional<std::string> new_note_location_folder;
  std::optional<bool> spell_enabled;
  StringList spell_languages;
  std::optional<std::string> startup_open;
  std::optional<std::string> startup_open_note;
  std::vector<PairedExtension> paired_extensions;
  StringMap periodic_notes;
  std::optional<std::string> right_panel_active_tab;
  StringList right_panel_hidden_tabs;
  StringList right_panel_tab_order;
  std::vector<SavedView> saved_views;
  std::vector<OpaqueSavedView> opaque_saved_views;
  U64Map view_approvals;
  StringList view_order;

  // The record holds secrets (the provider key, the pairing tokens), so it
  // is not copied implicitly; this is the one deep copy, every field.
  PrefsView clone() const;

  // All 86 fields, the provider key, the clocks and the opaque views included.
  friend bool operator==(const PrefsView&, const PrefsView&) = default;
};

// Overwrites every text the record holds (map keys, filter trees and the
// secrets included) and empties it, for a decoded record only passed through.
void wipe_prefs_view(PrefsView& view) noexcept;

// The record of a vault without a readable preference file.
inline PrefsView default_prefs() { return PrefsView{}; }

}  // namespace protocol::prefs
