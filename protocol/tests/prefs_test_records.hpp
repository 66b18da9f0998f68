// Records shared by the preference tests.
#pragma once

#include "protocol/prefs/prefs_view.hpp"

namespace prefs_test {

// Every member of the stored text set to a non-absent value (the home-card
// list is present and empty; cards with entries are covered by the random
// records and the embedded-record tests). Mirrors tests/data/prefs_golden.py.
inline protocol::prefs::PrefsView kitchen_sink() {
  using protocol::prefs::ThemeChoice;
  namespace sv = protocol::saved_view;
  namespace mcp = protocol::prefs::mcp;
  // Starts from a default record and overwrites members one at a time. Many lists below are out of
  // order or hold repeats, so a codec that sorts, drops duplicates or composes text changes them
  // visibly.
  protocol::prefs::PrefsView v;
  v.active_workspace = "Work Space";
  v.ai_enabled = true;
  // Unsorted, with "b" twice, and the last name is a plain e followed by the combining accent
  // U+0301 (bytes CC 81), which composes to the single character C3 A9.
  v.ai_excluded_folders = {"b", "a", "b", "e\xCC\x81"};
  v.ai_provider = "openrouter";
  v.ai_provider_consent = "openrouter@device";
  // Holds two quotes and one backslash, each of which JSON text has to escape.
  v.ai_provider_key.emplace("sk-\"secret\"\\key");
  v.ai_provider_model = "gpt/4";
  v.archive_disabled = false;
  v.archived_folders = {"Archive/2024", "Archive"};
  v.attachment_compression_enabled = false;
  v.attachment_ocr_enabled = false;
  // Zero is a set value here, not the same as leaving the member absent.
  v.auto_lock_seconds = 0;
  v.auto_tag_enabled = true;
  v.bar_items_order = {"search", "files", "search"};
  v.calendar_settings = {{"calendars.work.color", "blue"}, {"b", "2"}, {"a", "1"}};
  // 2^32 - 1, the largest value that fits 32 unsigned bits.
  v.chat_history_budget = 4294967295u;
  v.cli_enabled = true;
  v.cli_excluded_folders = {"private"};
  v.cli_rate_limit_disabled = true;
  v.custom_theme = "Solarized";
  v.daily_date_format = "YYYY-MM-DD";
  v.daily_folder = "Daily";
  v.daily_template = "0190a0b0-0000-7000-8000-000000000001";
  v.date_format = "DD.MM.YYYY";
  v.deliberate_attachment_folders = {"att"};
  v.deliberate_folders = {"Projects", "Inbox"};
  v.developer_mode = true;
  v.device_names = {{"00ff", "Laptop \xC3\xA9"}, {"a1b2", "Desk\ttop\x01"}};
  v.editor_content_width = "wide";
  v.editor_default_view_mode = "live";
  v.editor_focus_dim_inactive = false;
  v.editor_focus_typewriter = true;
  v.editor_font_family = "Cafe\xCC\x81";
  v.editor_layout = protocol::prefs::EditorLayout{240, 300, false, true};
  v.editor_line_numbers = true;
  v.editor_line_spacing = "1.6";
  v.editor_slash_hidden = {"b", "a", "b"};
  v.editor_slash_order = {"b", "a", "b"};
  v.editor_text_size = "m";
  v.editor_toolbar_hidden = {"bold"};
  v.editor_toolbar_order = {"italic", "bold"};
  v.editor_vim_mode = false;
  v.favorites = {"n2", "n1", "n2"};
  // The second clock key joins a member name and a map key: 00ff is one of the device_names
  // entries set above.
  v.field_clocks = {{"favorites", 1700000000000ull}, {"device_names/00ff", 1700000000001ull}};
  v.folder_icons = {{"Projects", "\xF0\x9F\x93\x81"}};
  v.folder_notes_enabled = true;
  v.hidden_bar_items = {"c", "a", "c"};
  // Creates the list with no cards in it. Without this call the member would stay absent, which is
  // a different state.
  v.home_cards.emplace();
  v.home_open_on_start = true;
  v.icon = "\xF0\x9F\x94\x92";
  // The last two keys differ as bytes but are the same text once composed, so they collide in any
  // codec that composes keys.
  v.item_colors = {{"note-1", "#ff0000"}, {"e\xCC\x81", "red"}, {"\xC3\xA9", "blue"}};
  // "Empty" is a key that is present with an empty list, as is "cmd.none" in the keymap.
  v.item_order = {{"Projects", {"b", "a"}}, {"Empty", {}}};
  v.keymap = {{"cmd.save", {"Ctrl+S", "Ctrl+S", "Cmd+S"}}, {"cmd.none", {}}};
  // The literal is split before "ber" because a hex escape takes in as many hex digits as follow:
  // unsplit, \xBC would run on into "be".
  v.label = "My \"Vault\" / \xC3\xBC" "ber";
  // 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  v.last_backup_at = 18446744073709551615ull;
  // JSON requires an escape for the newline but not for the byte 7F.
  v.meeting_ai_prompt = "Summarise\nplease\x7F";
  v.new_note_location = "folder";
  v.new_note_location_folder = "Inbox";
  v.periodic_notes = {{"weekly.folder", "Weekly"}, {"daily.format", "YYYY"}};
  v.reminder_horizon_days = 14;
  v.reminder_show_text = false;
  v.reminders_enabled = false;
  v.ribbon_items = std::vector<std::string>{"x", "y", "x"};
  v.ribbon_visible = false;
  v.right_panel_active_tab = "outline";
  v.right_panel_hidden_tabs = {"z", "y"};
  v.right_panel_tab_order = {"c", "a", "c"};
  v.screen_capture_protection = false;
  v.show_note_timestamps = false;
  v.show_task_marker = false;
  v.spell_enabled = false;
  v.spell_languages = {"en-US", "de-DE", "en-US"};
  v.startup_open = "note";
  v.startup_open_note = "note-id";
  v.theme = ThemeChoice::Amoled;
  v.time_format = "HH:mm";
  v.timezone = "Europe/Berlin";
  v.transcription_enabled = false;
  v.view_approvals = {{"v1", 3}, {"v0", 0}};
  v.view_order = {"v1", "v0"};

  // The view with the lower id. It leaves columns, sort and version at their defaults, while the
  // tasks view below sets them.
  sv::SavedView board;
  board.id = "v0";
  board.name = "Cafe\xCC\x81 board";
  board.view_type = sv::ViewType::Board;
  // An or node over a not, a search text with a quote, a default node (kind `all`) and an and node
  // without children.
  board.filters = sv::FilterNode{sv::filter::Or{
      {sv::FilterNode{sv::filter::Not{sv::FilterNode{sv::filter::InFolder{"Archive"}}}},
       sv::FilterNode{sv::filter::Search{"q\""}}, sv::FilterNode{}, sv::FilterNode{sv::filter::And{}}}}};
  // An empty text and, below, a card size of 0 are present values that the view writer puts out,
  // unlike unset ones.
  board.group_by = "";
  board.lanes = {"todo", "done"};
  board.card_size = 0;
  board.image = "cover";
  board.image_aspect_ratio = "16:9";
  board.template_ = "tpl-1";
  sv::SavedView tasks;
  tasks.id = "v1";
  tasks.name = "Tasks";
  tasks.view_type = sv::ViewType::Table;
  tasks.columns = {"title", "due"};
  tasks.sort = sv::ViewSort{"due", sv::SortDirection::Desc};
  tasks.filters = sv::FilterNode{sv::filter::And{
      {sv::FilterNode{sv::filter::HasTag{"work"}},
       sv::FilterNode{sv::filter::Property{"status", sv::PropertyOp::Ne, "done"}}}}};
  tasks.version = 3;
  tasks.write_fields = {"status"};
  v.saved_views = {board, tasks};
  // This raw entry shares the id "v0" with the readable board, so writing has to settle a tie. Its
  // filter kind "later" is what keeps it from being read as a view.
  v.opaque_saved_views = {
      {"v0", R"({"filters":{"kind":"later"},"id":"v0","name":"Later","view_type":"list"})"}};

  // Listed with g2 before g1: colour groups keep the order the user gave them and are not sorted
  // by id.
  v.color_groups = {
      {"g2", "Urgent", "red", false,
       sv::FilterNode{sv::filter::Property{"priority", sv::PropertyOp::Ge, "3"}}},
      {"g1", "Work", "#ff0000", true, sv::FilterNode{}}};

  // Leaves the scope model at its default, while the second grant sets Exclude and fills the
  // members this one leaves out.
  mcp::McpConnectionGrant folders;
  folders.folders = {"b", "a", "b"};
  folders.approved_at = 1700000000;
  mcp::McpConnectionGrant exclude;
  exclude.model = mcp::McpScopeModel::Exclude;
  exclude.excluded_folders = {"Private"};
  exclude.write_folders = {"Inbox"};
  exclude.disabled_verbs = {"move", "delete"};
  exclude.approved_at = 1700000001;
  exclude.last_used_at = 1700000002;
  v.mcp_connections = {{"claude", folders}, {"cursor", exclude}};
  // The first two requests share connection and folder and differ in number, text and kind, so
  // merging by that pair would lose one.
  v.mcp_write_requests = {
      {"cursor", "Inbox", 5, "add note", "write", mcp::McpRequestKind::Write},
      {"cursor", "Inbox", 9, "newer", "write", mcp::McpRequestKind::Read},
      {"claude", "Daily", 1, "", "read", mcp::McpRequestKind::Read}};

  protocol::paired_extension::PairedExtension ext_b;
  ext_b.extension_id = "ext-b";
  ext_b.token_value = kelo::SecretString("tok\"1");
  ext_b.paired_at = 1700000000;
  protocol::paired_extension::PairedExtension ext_a;
  ext_a.extension_id = "ext-a";
  ext_a.token_value = kelo::SecretString("tok2");
  ext_a.revoked = true;
  // Moved in one by one, since a braced list would copy its elements. ext-b goes in ahead of
  // ext-a, so the list is not in id order.
  v.paired_extensions.push_back(std::move(ext_b));
  v.paired_extensions.push_back(std::move(ext_a));
  return v;
}

}  // namespace prefs_test
