// The layout, navigation and saved-view settings of a vault's preference
// record: saved views with their order and this device's approvals, bar and
// ribbon, right panel and start-up choice, file-tree decorations and colour
// groups, favourites, home cards, home on start and the active workspace.
//
// Each command replaces one field (set_startup_open two, set_view_approval
// views and approvals) through the one write pipeline, which stamps the
// shared fields' clocks and reports a changed synchronised subset; on
// success it logs INFO "prefs_written" with the field and its counts.
// A command's own check (set_view_approval's id match, the ribbon bounds,
// the home cards) runs after the vault directory is resolved and before any
// lock: a refusal is InvalidValue, reads, writes and logs nothing.
//
// Thread safety: every function may be called from any worker; the
// pipeline serialises the writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/prefs/error.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::prefs::commands {

using protocol::prefs::ColorGroup;
using protocol::prefs::HomeCard;
using protocol::prefs::ListMap;
using protocol::prefs::SavedView;
using protocol::prefs::StringList;
using protocol::prefs::StringMap;

using LayoutResult = kelo::Result<void, PrefsWriteError>;

// ---- saved views ----------------------------------------------------------

// Replaces the first view with the view's id, else appends it.
LayoutResult upsert_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env, SavedView view);
LayoutResult upsert_saved_view_from_host(const CommandEnv& env, SavedView view);
// Removes every view with the id, the id from the order and its approval.
LayoutResult delete_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& id);
LayoutResult delete_saved_view_from_host(const CommandEnv& env, const std::string& id);
LayoutResult set_view_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_view_order_from_host(const CommandEnv& env, StringList order);
// Stores the definition when given (its id must be `view_id`), then sets
// this device's approval of `view_id` to `version`, or removes it.
LayoutResult set_view_approval_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& view_id, std::optional<std::uint32_t> version,
                                        std::optional<SavedView> definition);
LayoutResult set_view_approval_from_host(const CommandEnv& env, const std::string& view_id,
                                         std::optional<std::uint32_t> version, std::optional<SavedView> definition);

// ---- bar and ribbon -------------------------------------------------------

inline constexpr std::size_t kMaxRibbonItems = 128;
inline constexpr std::size_t kMaxRibbonItemBytes = 200;
// At most 128 entries of at most 200 bytes each.
bool ribbon_items_are_writable(const StringList& items) noexcept;

LayoutResult set_hidden_bar_items_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                           StringList items);
LayoutResult set_hidden_bar_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_bar_items_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_bar_items_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_ribbon_items_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList items);
LayoutResult set_ribbon_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_ribbon_visible_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool visible);
LayoutResult set_ribbon_visible_from_host(const CommandEnv& env, bool visible);

// ---- right panel and start-up ---------------------------------------------

LayoutResult set_right_panel_tab_order_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                StringList order);
LayoutResult set_right_panel_tab_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_right_panel_hidden_tabs_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                  StringList items);
LayoutResult set_right_panel_hidden_tabs_from_host(const CommandEnv& env, StringList items);
LayoutResult set_right_panel_active_tab_from_host(const CommandEnv& env, std::optional<std::string> value);
// Writes both fields, each absent when not given.
LayoutResult set_startup_open_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::optional<std::string> mode, std::optional<std::string> note);
LayoutResult set_startup_open_from_host(const CommandEnv& env, std::optional<std::string> mode,
                                        std::optional<std::string> note);

// ---- file-tree decorations ------------------------------------------------

LayoutResult set_item_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, ListMap order);
LayoutResult set_item_order_from_host(const CommandEnv& env, ListMap order);
LayoutResult set_item_colors_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap colors);
LayoutResult set_item_colors_from_host(const CommandEnv& env, StringMap colors);
LayoutResult set_folder_icons_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap icons);
LayoutResult set_folder_icons_from_host(const CommandEnv& env, StringMap icons);
LayoutResult set_color_groups_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::vector<ColorGroup> groups);
LayoutResult set_color_groups_from_host(const CommandEnv& env, std::vector<ColorGroup> groups);

// ---- favourites, home and active workspace --------------------------------

LayoutResult set_favorites_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_favorites_from_host(const CommandEnv& env, StringList order);
LayoutResult set_home_cards_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                     std::vector<HomeCard> cards);
LayoutResult set_home_cards_from_host(const CommandEnv& env, std::vector<HomeCard> cards);
LayoutResult set_home_open_on_start_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
LayoutResult set_home_open_on_start_from_host(const CommandEnv& env, bool enabled);
LayoutResult set_active_workspace_from_host(const CommandEnv& env, std::optional<std::string> value);

}  // namespace kelo_core::plugins::prefs::commands
