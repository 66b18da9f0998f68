// The note settings other features write and the value rules they share:
// the daily and periodic note settings on a resolved vault directory, the
// note-id test and the calendar-name rule.
#pragma once

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::note_settings {

// Trimmed of Unicode white space, 36 bytes of hyphenated hexadecimal UUID
// text (either case, any version).
bool is_note_id(std::string_view text) noexcept;

WriteResult set_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env, std::string format);

WriteResult clear_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env);

WriteResult set_daily_folder_with_dir(const fs::path& root, const CommandEnv& env, std::string folder);

// daily_folder absent; deliberate_folders as it is.
WriteResult clear_daily_folder_with_dir(const fs::path& root, const CommandEnv& env);

// With `check_note_id`, a present id failing is_note_id is InvalidValue
// before anything is locked or read; a present id is stored trimmed, case
// kept; none clears.
WriteResult write_daily_template(const fs::path& root, const CommandEnv& env, std::optional<std::string> template_id,
                                 bool check_note_id);

WriteResult set_new_note_location_with_dir(const fs::path& root, const CommandEnv& env,
                                           std::optional<std::string> location, std::optional<std::string> folder);

// periodic_notes["{period}.{setting}"]: the setting one of "folder",
// "format", "template"; the period lower-case ASCII letters, not "daily".
// A template value is checked (with `check_template`) and trimmed; a folder
// joins deliberate_folders; none removes the entry.
WriteResult write_periodic_note_setting(const fs::path& root, const CommandEnv& env, std::string_view period,
                                        std::string_view setting, std::optional<std::string> value,
                                        bool check_template);

// A calendar name: 1..255 bytes, no surrounding blanks, no control
// character or "/", not "." or ".." and no trailing dot.
bool is_legal_calendar_name(std::string_view name);

}  // namespace kelo_core::plugins::prefs::note_settings
