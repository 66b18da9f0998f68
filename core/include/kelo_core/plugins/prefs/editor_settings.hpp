// The editor and appearance settings of the "prefs" plugin: the toggles,
// the typography texts, the toolbar, slash menu and key bindings, the
// built-in theme, the editor layout and the spell languages. Each setter
// changes one field through the one write pipeline and, after success only,
// logs "prefs_written" with the field and its own fields; the value of a
// text is never logged. Which fields stamp a clock and prompt a sync is the
// field registry's business (show_task_marker and spell_languages are the
// shared ones here).
//
// Every setter comes in two layers: `<name>_with_dir` on a resolved vault
// directory, and `<name>` on the active vault (Io when its directory cannot
// be resolved).
//
// Thread safety: as the write pipeline (serialised by its write lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/prefs/error.hpp"
#include "kelo_core/plugins/prefs/set_mutation.hpp"
#include "protocol/prefs/editor.hpp"
#include "protocol/prefs/theme.hpp"

namespace kelo_core::plugins::prefs::commands {

using WriteResult = kelo::Result<void, PrefsWriteError>;

// ---- toggles: log `value` ---------------------------------------------------
WriteResult set_spell_enabled_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_line_numbers_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_vim_mode_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_task_marker_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_note_timestamps_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_dim_inactive_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_typewriter_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_spell_enabled(const CommandEnv& env, bool enabled);
WriteResult set_editor_line_numbers(const CommandEnv& env, bool enabled);
WriteResult set_editor_vim_mode(const CommandEnv& env, bool enabled);
WriteResult set_show_task_marker(const CommandEnv& env, bool enabled);
WriteResult set_show_note_timestamps(const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_dim_inactive(const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_typewriter(const CommandEnv& env, bool enabled);

// ---- optional texts: none clears; through set_typography_field_with_dir -----
WriteResult set_editor_text_size(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_content_width(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_line_spacing(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_font_family(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_default_view_mode(const CommandEnv& env, std::optional<std::string> value);

// ---- whole lists, stored as sent: log `count` ----------------------------------
WriteResult set_editor_slash_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_toolbar_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_slash_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_slash_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_toolbar_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_slash_hidden(const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden(const CommandEnv& env, std::vector<std::string> items);

// The chords of one editor command; none removes its entry, an empty list
// keeps an entry without chords. Logs `removed` and `count`.
WriteResult set_keymap_binding_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::string command_id,
                                        std::optional<std::vector<std::string>> chords);
WriteResult set_keymap_binding_from_host(const CommandEnv& env, std::string command_id,
                                         std::optional<std::vector<std::string>> chords);
WriteResult set_keymap_binding(const CommandEnv& env, std::string command_id,
                               std::optional<std::vector<std::string>> chords);

// ---- theme, layout, spell languages ---------------------------------------------
// None is the system's theme (logged "system"); `custom_theme` is left alone.
WriteResult set_theme_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);
WriteResult set_theme_from_host(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);
WriteResult set_theme(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);

// Logs `left_collapsed` and `right_collapsed`.
WriteResult set_editor_layout_with_dir(const std::filesystem::path& root, const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);
WriteResult set_editor_layout(const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);

// The number of additions refused for size; logs `added`, `removed` (the
// mutation's list lengths) and `refused`. Loads no dictionary.
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                                          const set_mutation::SetMutation& mutation);
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages(const CommandEnv& env,
                                                                 const set_mutation::SetMutation& mutation);

}  // namespace kelo_core::plugins::prefs::commands
