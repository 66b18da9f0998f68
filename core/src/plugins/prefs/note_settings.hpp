// The note, date, folder and calendar settings on a resolved vault directory, and their value rules.
#pragma once

#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/prefs/note_settings.hpp"

namespace kelo_core::plugins::prefs::note_settings {

struct SwitchInfo {
  std::string_view command;  // "set_reminders_enabled"
  std::string_view field;    // "reminders_enabled"
  std::string_view log_key;  // "value" or "enabled"
};
const SwitchInfo& switch_info(Switch s) noexcept;
std::optional<Switch> switch_for_command(std::string_view command) noexcept;

// Stores `enabled` in the switch's field; archive_disabled becomes present.
WriteResult set_switch_with_dir(const fs::path& root, const CommandEnv& env, Switch s, bool enabled);
WriteResult set_switch_from_host(const CommandEnv& env, Switch s, bool enabled);

inline WriteResult set_reminders_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::RemindersEnabled, v);
}
inline WriteResult set_reminder_show_text_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::ReminderShowText, v);
}
inline WriteResult set_attachment_ocr_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AttachmentOcrEnabled, v);
}
inline WriteResult set_attachment_compression_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AttachmentCompressionEnabled, v);
}
inline WriteResult set_transcription_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::TranscriptionEnabled, v);
}
inline WriteResult set_folder_notes_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::FolderNotesEnabled, v);
}
inline WriteResult set_archive_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::ArchiveDisabled, v);
}
inline WriteResult set_auto_tag_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AutoTagEnabled, v);
}
inline WriteResult set_cli_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::CliEnabled, v);
}

struct FolderSetInfo {
  std::string_view command;  // "set_deliberate_folders"
  std::string_view field;    // "deliberate_folders"
};
const FolderSetInfo& folder_set_info(FolderSet f) noexcept;
std::optional<FolderSet> folder_set_for_command(std::string_view command) noexcept;

RefusedResult set_folder_set_with_dir(const fs::path& root, const CommandEnv& env, FolderSet f,
                                      const SetMutation& mutation);

inline RefusedResult set_deliberate_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                     const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Deliberate, m);
}
inline RefusedResult set_attachment_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                     const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Attachment, m);
}
inline RefusedResult set_archived_folders_with_dir(const fs::path& root, const CommandEnv& env, const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Archived, m);
}
inline RefusedResult set_cli_excluded_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                       const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::CliExcluded, m);
}

WriteResult clear_daily_folder_from_host(const CommandEnv& env);

WriteResult set_daily_template_with_dir(const fs::path& root, const CommandEnv& env,
                                        std::optional<std::string> template_id);

WriteResult set_periodic_note_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view period,
                                               std::string_view setting, std::optional<std::string> value);

// 1 to 64 bytes of a-z, 0-9 and "-", not starting with "-".
bool is_token_name(std::string_view text) noexcept;
// "HH:MM", 00:00 to 23:59.
bool is_wall_clock_hm(std::string_view text) noexcept;
// A signed 64-bit decimal integer with an optional sign; no spaces.
bool is_calendar_order(std::string_view text) noexcept;
// One to four digits (not the lone "0") and a unit d, h or m in either case.
bool is_reminder_lead(std::string_view text) noexcept;
// A zone the calendar's time-zone database knows, except "localtime",
// which names a different zone on every device.
bool is_known_timezone(std::string_view name);

// "calendars.{name}.{field}" split at its last full stop: (name, field);
// none without the prefix, without a full stop after it or with an empty
// name.
std::optional<std::pair<std::string_view, std::string_view>> calendar_registry_entry(std::string_view key) noexcept;

WriteResult set_calendar_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view setting,
                                          std::optional<std::string> value);

WriteResult set_reminder_horizon_days_with_dir(const fs::path& root, const CommandEnv& env,
                                               std::optional<std::uint32_t> days);

}  // namespace kelo_core::plugins::prefs::note_settings
