// The preference store's read with its origin, the write pipeline every setter shares, and the setters on a
// resolved vault directory.
#pragma once

#include <functional>
#include <span>

#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::commands {

// Sets the custom theme's name on its own, since set_theme_with_dir leaves `custom_theme` alone.
// Changing both takes two calls, and the first can succeed while the second fails.
kelo::Result<void, PrefsWriteError> set_custom_theme_with_dir(const std::filesystem::path& root,
                                                              const CommandEnv& env,
                                                              std::optional<std::string> name);

// A mutation's answer to the write pipeline. A WriteCondition sees only where the record came
// from, so a decision that depends on the record's content belongs in the mutation, which can
// compare `record` with `before` and answer NothingToWrite.
enum class Mutated : std::uint8_t { Write, NothingToWrite };

// Asked after the read: false ends the write with success and nothing done.
using WriteCondition = std::function<bool(PrefsOrigin)>;
// Changes `record` (`before` is the record as read).
using WriteMutation = std::function<Mutated(PrefsView& record, const PrefsView& before)>;

// Takes io, state and hooks one by one instead of a CommandEnv, so it can be called without a host
// or runtime at hand. Success does not tell the caller whether anything was written, because a
// false condition also ends in a plain success. Both callbacks must hold a callable: invoking an
// empty std::function throws std::bad_function_call.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir_if(const std::filesystem::path& root,
                                                             const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                             VaultLifecycleHooks& hooks,
                                                             const WriteCondition& condition,
                                                             const WriteMutation& mutation);

// ---- toggles: log `value` ---------------------------------------------------
WriteResult set_spell_enabled_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
// In these toggles `enabled` is the wanted value and not a flip, so repeating a call after an
// uncertain outcome asks for the same state again.
WriteResult set_editor_line_numbers_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_vim_mode_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_task_marker_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_note_timestamps_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
// The two focus settings have a setter each and can be on or off in any combination.
WriteResult set_editor_focus_dim_inactive_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_typewriter_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);

// ---- whole lists, stored as sent: log `count` ----------------------------------
WriteResult set_editor_slash_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
// The caller sends the complete list, not a change to it: with a, b, c stored, sending only c
// leaves only c.
WriteResult set_editor_toolbar_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
// Showing a hidden item again means sending the hidden list without it. The order lists have
// setters of their own and need no change for that.
WriteResult set_editor_slash_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);

// The chords of one editor command; none removes its entry, an empty list
// keeps an entry without chords. Logs `removed` and `count`.
WriteResult set_keymap_binding_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::string command_id,
                                        std::optional<std::vector<std::string>> chords);
// Has no `root` parameter, so the vault directory has to be found through `env`. Use the
// `_with_dir` form when the directory is already resolved.
WriteResult set_keymap_binding_from_host(const CommandEnv& env, std::string command_id,
                                         std::optional<std::vector<std::string>> chords);

// ---- theme, layout, spell languages ---------------------------------------------
// None is the system's theme (logged "system"); `custom_theme` is left alone.
WriteResult set_theme_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);
WriteResult set_theme_from_host(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);

WriteResult set_editor_layout_with_dir(const std::filesystem::path& root, const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);

// Takes a change to the set where the list setters above take the whole list. Success carries a
// number, which a caller that only tests for an error would drop.
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                                          const set_mutation::SetMutation& mutation);

LayoutResult upsert_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env, SavedView view);
LayoutResult delete_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& id);
// The order travels as a separate list and not as part of a SavedView, so moving views around does
// not mean sending their definitions again.
LayoutResult set_view_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
// `version` and `definition` are independent optionals. The signature admits a version without a
// definition and the reverse, so an implementation has to give all four combinations a meaning.
LayoutResult set_view_approval_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& view_id, std::optional<std::uint32_t> version,
                                        std::optional<SavedView> definition);

// Together with the per-entry limit this bounds a full list at 128 * 200 = 25600 bytes of entry
// text, before any encoding overhead.
inline constexpr std::size_t kMaxRibbonItems = 128;
// Counted in bytes, not characters: 66 three-byte UTF-8 characters take 198 bytes and fit, while
// 67 take 201 and do not.
inline constexpr std::size_t kMaxRibbonItemBytes = 200;
// At most 128 entries of at most 200 bytes each.
bool ribbon_items_are_writable(const StringList& items) noexcept;

LayoutResult set_hidden_bar_items_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                           StringList items);
LayoutResult set_bar_items_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_ribbon_items_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList items);
// Visibility is a flag apart from the item list, so the ribbon can be hidden and shown again
// without resending its items.
LayoutResult set_ribbon_visible_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool visible);

LayoutResult set_right_panel_tab_order_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                StringList order);
// Hidden tabs and tab order are two lists, so a tab can be hidden and still keep its place in the
// order.
LayoutResult set_right_panel_hidden_tabs_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                  StringList items);
// `mode` is free text and not an enum, so the compiler does not catch a misspelled one.
LayoutResult set_startup_open_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::optional<std::string> mode, std::optional<std::string> note);

LayoutResult set_item_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, ListMap order);
LayoutResult set_item_colors_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap colors);
LayoutResult set_folder_icons_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap icons);
// A vector, unlike the maps above, carries the groups in sequence and can hold equal ones.
LayoutResult set_color_groups_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::vector<ColorGroup> groups);

LayoutResult set_favorites_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_home_cards_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                     std::vector<HomeCard> cards);
LayoutResult set_home_open_on_start_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);

}  // namespace kelo_core::plugins::prefs::commands
