/*
 * Holds the fixed table that says how a prefs field is treated: kept on this device, used as merge
 * metadata, or shared between devices under a merge rule. class_of finds a field by name and
 * to_string turns its class into text. The set mutation code builds on both: it takes its
 * comparison and removal flags from the table, and puts the text into the message it prints before
 * it aborts. The table is constant, so nothing here changes at run time.
 */
#include "kelo_core/plugins/prefs/prefs_classification.hpp"

namespace kelo_core::plugins::prefs::prefs_classification {
namespace {

// The rule part is left empty because it counts for Shared alone; to_string returns before reading
// it for the two kinds below.
constexpr FieldClass kDeviceLocal{ClassKind::DeviceLocal, {}};
constexpr FieldClass kMergeMetadata{ClassKind::MergeMetadata, {}};
// The two false values are folded and removals_propagate. They matter for SetUnion, which is built
// by set_union instead, so a rule made here leaves them off.
constexpr FieldClass shared(RuleKind kind) { return {ClassKind::Shared, {kind, false, false}}; }
// With folded, elements are compared by their canonical folder key instead of their exact bytes.
// With removals_propagate, an added element is also charged for a clock in the record's size
// budget. So ai_excluded_folders (true, false) compares as folders and charges no clock, while
// spell_languages (false, true) compares bytes and does charge one.
constexpr FieldClass set_union(bool folded, bool removals_propagate) {
  return {ClassKind::Shared, {RuleKind::SetUnion, folded, removals_propagate}};
}

}  // namespace

// The provider API key is DeviceLocal although it is a setting users expect
// to see everywhere: as a shared field it would reach every member of a
// shared vault, and a cleared key would come back from any other device.
const std::array<Row, kRowCount> CLASSIFICATION = {{
    Row{"active_workspace", kDeviceLocal},
    Row{"ai_enabled", kDeviceLocal},
    Row{"ai_excluded_folders", set_union(true, false)},
    Row{"ai_provider", shared(RuleKind::ScalarLww)},
    Row{"ai_provider_consent", kDeviceLocal},
    Row{"ai_provider_key", kDeviceLocal},
    Row{"ai_provider_model", shared(RuleKind::ScalarLww)},
    Row{"archive_disabled", shared(RuleKind::ScalarLww)},
    Row{"archived_folders", set_union(true, true)},
    Row{"deliberate_attachment_folders", set_union(true, true)},
    Row{"attachment_compression_enabled", shared(RuleKind::ScalarLww)},
    Row{"attachment_ocr_enabled", kDeviceLocal},
    Row{"auto_lock_seconds", kDeviceLocal},
    Row{"auto_tag_enabled", shared(RuleKind::ScalarLww)},
    Row{"bar_items_order", kDeviceLocal},
    Row{"chat_history_budget", kDeviceLocal},
    Row{"cli_enabled", kDeviceLocal},
    Row{"cli_excluded_folders", set_union(true, false)},
    Row{"cli_rate_limit_disabled", kDeviceLocal},
    Row{"color_groups", shared(RuleKind::WholeValueLww)},
    Row{"custom_theme", kDeviceLocal},
    Row{"daily_date_format", shared(RuleKind::ScalarLww)},
    Row{"daily_folder", shared(RuleKind::ScalarLww)},
    Row{"daily_template", shared(RuleKind::ScalarLww)},
    Row{"date_format", shared(RuleKind::ScalarLww)},
    Row{"deliberate_folders", set_union(true, true)},
    Row{"developer_mode", kDeviceLocal},
    Row{"device_names", shared(RuleKind::PerKeyMapMerge)},
    Row{"editor_content_width", kDeviceLocal},
    Row{"editor_default_view_mode", kDeviceLocal},
    Row{"editor_focus_dim_inactive", kDeviceLocal},
    Row{"editor_focus_typewriter", kDeviceLocal},
    Row{"editor_font_family", kDeviceLocal},
    Row{"editor_layout", kDeviceLocal},
    Row{"editor_line_numbers", kDeviceLocal},
    Row{"editor_line_spacing", kDeviceLocal},
    Row{"editor_slash_hidden", kDeviceLocal},
    Row{"editor_slash_order", kDeviceLocal},
    Row{"editor_text_size", kDeviceLocal},
    Row{"editor_toolbar_hidden", kDeviceLocal},
    Row{"editor_toolbar_order", kDeviceLocal},
    Row{"editor_vim_mode", kDeviceLocal},
    Row{"favorites", shared(RuleKind::SequenceLww)},
    Row{"field_clocks", kMergeMetadata},
    Row{"folder_icons", shared(RuleKind::PerKeyMapMerge)},
    Row{"folder_notes_enabled", shared(RuleKind::ScalarLww)},
    Row{"hidden_bar_items", kDeviceLocal},
    Row{"icon", shared(RuleKind::ScalarLww)},
    Row{"item_colors", shared(RuleKind::PerKeyMapMerge)},
    Row{"item_order", shared(RuleKind::PerKeyMapMerge)},
    Row{"keymap", kDeviceLocal},
    Row{"label", shared(RuleKind::ScalarLww)},
    Row{"last_backup_at", kDeviceLocal},
    Row{"mcp_connections", kDeviceLocal},
    Row{"mcp_write_requests", kDeviceLocal},
    Row{"meeting_ai_prompt", shared(RuleKind::ScalarLww)},
    Row{"new_note_location", shared(RuleKind::ScalarLww)},
    Row{"new_note_location_folder", shared(RuleKind::ScalarLww)},
    Row{"paired_extensions", kDeviceLocal},
    Row{"periodic_notes", shared(RuleKind::PerKeyMapMerge)},
    Row{"calendar_settings", shared(RuleKind::PerKeyMapMerge)},
    Row{"reminder_horizon_days", kDeviceLocal},
    Row{"reminder_show_text", kDeviceLocal},
    Row{"reminders_enabled", kDeviceLocal},
    Row{"ribbon_items", kDeviceLocal},
    Row{"home_cards", shared(RuleKind::SequenceLww)},
    Row{"home_open_on_start", kDeviceLocal},
    Row{"ribbon_visible", kDeviceLocal},
    Row{"right_panel_active_tab", kDeviceLocal},
    Row{"right_panel_hidden_tabs", kDeviceLocal},
    Row{"right_panel_tab_order", kDeviceLocal},
    Row{"saved_views", shared(RuleKind::WholeValueLww)},
    Row{"screen_capture_protection", kDeviceLocal},
    Row{"show_note_timestamps", kDeviceLocal},
    Row{"show_task_marker", shared(RuleKind::ScalarLww)},
    Row{"spell_enabled", kDeviceLocal},
    Row{"spell_languages", set_union(false, true)},
    Row{"startup_open", kDeviceLocal},
    Row{"startup_open_note", kDeviceLocal},
    Row{"theme", kDeviceLocal},
    Row{"time_format", shared(RuleKind::ScalarLww)},
    Row{"timezone", kDeviceLocal},
    Row{"transcription_enabled", shared(RuleKind::ScalarLww)},
    Row{"view_approvals", kDeviceLocal},
    Row{"view_order", shared(RuleKind::SequenceLww)},
}};

// Scans the rows in table order and compares names exactly, so "theme" gives DeviceLocal and
// "Theme" gives none. None means that the table has no such row, which is different from
// DeviceLocal; set_rule_of reports it as "unclassified".
std::optional<FieldClass> class_of(std::string_view name) {
  for (const Row& row : CLASSIFICATION)
    if (row.name == name) return row.cls;
  return std::nullopt;
}

// For spell_languages the text is "Shared(SetUnion { folded: false, removals_propagate: true })",
// for theme just "DeviceLocal". The flags are printed for SetUnion alone, as the other rules do
// not use them.
std::string to_string(const FieldClass& cls) {
  switch (cls.kind) {
    case ClassKind::DeviceLocal:
      return "DeviceLocal";
    case ClassKind::MergeMetadata:
      return "MergeMetadata";
    // Shared leaves this switch without a text, because its text depends on the rule looked at
    // next.
    case ClassKind::Shared:
      break;
  }
  switch (cls.rule.kind) {
    case RuleKind::SetUnion:
      return std::string("Shared(SetUnion { folded: ") + (cls.rule.folded ? "true" : "false") +
             ", removals_propagate: " + (cls.rule.removals_propagate ? "true" : "false") + " })";
    case RuleKind::ScalarLww:
      return "Shared(ScalarLww)";
    case RuleKind::SequenceLww:
      return "Shared(SequenceLww)";
    case RuleKind::WholeValueLww:
      return "Shared(WholeValueLww)";
    case RuleKind::PerKeyMapMerge:
      return "Shared(PerKeyMapMerge)";
  }
  // Reached when the rule kind is none of the values handled above; the switch has no default, so
  // a compiler can warn when a new rule kind lacks its case.
  return "Shared";
}

}  // namespace kelo_core::plugins::prefs::prefs_classification
