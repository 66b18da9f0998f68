/*
 * Saves changes to layout preferences, from saved views and ribbon items to colours, favourites
 * and home cards. A call that starts from the host first finds the root folder through
 * layout_from_host and then runs the setter that takes that folder. Setters hand layout_write a
 * callback that edits the record, and they log only after the write has succeeded. Where input has
 * limits, it is checked before the write starts. Plain list and map fields are replaced whole by
 * their setters, while saved views and approvals are edited entry by entry.
 */
#include "kelo_core/prefs.hpp"

#include <algorithm>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::commands {

namespace fs = std::filesystem;

namespace {


// The callback edits the record in place; saving it is left to update_prefs_with_dir, whose error
// goes back to the caller unchanged.
LayoutResult layout_write(const fs::path& root, const CommandEnv& env, const PrefsChange& change) {
  return update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

void layout_logged(std::string_view field) {
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}});
}
// Logs the field name and a number, never the entries themselves, so view ids and item names do
// not reach the log from here.
void layout_logged_count(std::string_view field, std::size_t count) {
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}, {"count", count}});
}

// One list field replaced whole; the log counts the entries as sent.
LayoutResult layout_set_list(const fs::path& root, const CommandEnv& env, std::string_view field, StringList list,
                             StringList PrefsView::* member) {
  // Counted first because the callback moves the list into the record, after which its size no
  // longer tells what was sent.
  const std::size_t count = list.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.*member = std::move(list); });
  if (written) layout_logged_count(field, count);
  return written;
}

// The first view with the incoming id is replaced in place; otherwise the
// view is appended. Entries this version cannot read are left alone.
void layout_upsert_view(PrefsView& record, SavedView view) {
  auto& views = record.saved_views;
  // An edited view keeps its position: saving b again in [a, b, c] leaves the order as it was,
  // while a new d gives [a, b, c, d].
  const auto same = std::find_if(views.begin(), views.end(), [&](const SavedView& v) { return v.id == view.id; });
  if (same != views.end()) {
    *same = std::move(view);
  } else {
    views.push_back(std::move(view));
  }
}

// When no root can be resolved, setter_root's error is returned and with_dir is not run, so
// nothing is written. Callers capture their arguments by reference and move from them inside the
// lambda; that works because with_dir is called once, before this function returns.
template <class F>
LayoutResult layout_from_host(const CommandEnv& env, F&& with_dir) {
  auto root = setter_root(env);
  if (!root) return kelo::err(root.error());
  return with_dir(*root);
}

}  // namespace

// ---- saved views ----------------------------------------------------------

LayoutResult upsert_saved_view_with_dir(const fs::path& root, const CommandEnv& env, SavedView view) {
  // The total is known only when the record is at hand, so the callback passes it out through this
  // variable.
  std::size_t count = 0;
  auto written = layout_write(root, env, [&](PrefsView& record) {
    layout_upsert_view(record, std::move(view));
    count = record.saved_views.size();
  });
  if (written) layout_logged_count("saved_views", count);
  return written;
}

LayoutResult upsert_saved_view_from_host(const CommandEnv& env, SavedView view) {
  return layout_from_host(env, [&](const fs::path& root) { return upsert_saved_view_with_dir(root, env, std::move(view)); });
}

// Removes the view, its place in view_order and its approval in one write, so a view saved later
// under the same id does not inherit the old approval. An id that is not stored is no error: the
// erasures find nothing, and the count is the unchanged total.
LayoutResult delete_saved_view_with_dir(const fs::path& root, const CommandEnv& env, const std::string& id) {
  std::size_t count = 0;
  auto written = layout_write(root, env, [&](PrefsView& record) {
    // Drops each view with this id, whereas layout_upsert_view replaces only the first match.
    std::erase_if(record.saved_views, [&](const SavedView& v) { return v.id == id; });
    std::erase(record.view_order, id);
    record.view_approvals.erase(id);
    count = record.saved_views.size();
  });
  if (written) layout_logged_count("saved_views", count);
  return written;
}

LayoutResult delete_saved_view_from_host(const CommandEnv& env, const std::string& id) {
  return layout_from_host(env, [&](const fs::path& root) { return delete_saved_view_with_dir(root, env, id); });
}

// Stores the ids as sent; they are not compared with saved_views here, so the order may name a
// view that is not stored.
LayoutResult set_view_order_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  return layout_set_list(root, env, "view_order", std::move(order), &PrefsView::view_order);
}

LayoutResult set_view_order_from_host(const CommandEnv& env, StringList order) {
  return layout_from_host(env, [&](const fs::path& root) { return set_view_order_with_dir(root, env, std::move(order)); });
}

// Sets or withdraws the approval of one view, and can save the view's definition in the same
// write. A version approves the view at that version, and no version withdraws the approval.
LayoutResult set_view_approval_with_dir(const fs::path& root, const CommandEnv& env, const std::string& view_id,
                                        std::optional<std::uint32_t> version, std::optional<SavedView> definition) {
  // A definition for another view would be saved under its own id while the approval went to
  // view_id, so a mismatch is refused before anything is written.
  if (definition && definition->id != view_id) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  std::size_t count = 0;
  auto written = layout_write(root, env, [&](PrefsView& record) {
    // The definition goes in beside the approval, so a failed write cannot leave an approval
    // stored without the definition that came with it. It is saved even when the version is empty
    // and the approval is withdrawn.
    if (definition) layout_upsert_view(record, std::move(*definition));
    if (version) {
      record.view_approvals[view_id] = *version;
    } else {
      record.view_approvals.erase(view_id);
    }
    // Counts the approvals left in the record, not the saved views.
    count = record.view_approvals.size();
  });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "view_approvals"},
                                     {"approved", version.has_value()}, {"count", count}});
  }
  return written;
}

LayoutResult set_view_approval_from_host(const CommandEnv& env, const std::string& view_id,
                                         std::optional<std::uint32_t> version, std::optional<SavedView> definition) {
  return layout_from_host(env, [&](const fs::path& root) {
    return set_view_approval_with_dir(root, env, view_id, version, std::move(definition));
  });
}

// ---- bar and ribbon -------------------------------------------------------

bool ribbon_items_are_writable(const StringList& items) noexcept {
  // Both limits are inclusive: exactly kMaxRibbonItems entries pass, and one more fails. An empty
  // list is writable, which is how the ribbon can be emptied.
  if (items.size() > kMaxRibbonItems) return false;
  // The length is in bytes, so text outside ASCII reaches the limit with fewer characters: in
  // UTF-8, "é" counts as two.
  return std::all_of(items.begin(), items.end(), [](const std::string& s) { return s.size() <= kMaxRibbonItemBytes; });
}

// Replaces the whole set of hidden items, so showing an item again means sending the list without
// it.
LayoutResult set_hidden_bar_items_with_dir(const fs::path& root, const CommandEnv& env, StringList items) {
  return layout_set_list(root, env, "hidden_bar_items", std::move(items), &PrefsView::hidden_bar_items);
}

LayoutResult set_hidden_bar_items_from_host(const CommandEnv& env, StringList items) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_hidden_bar_items_with_dir(root, env, std::move(items)); });
}

LayoutResult set_bar_items_order_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  return layout_set_list(root, env, "bar_items_order", std::move(order), &PrefsView::bar_items_order);
}

LayoutResult set_bar_items_order_from_host(const CommandEnv& env, StringList order) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_bar_items_order_with_dir(root, env, std::move(order)); });
}

LayoutResult set_ribbon_items_with_dir(const fs::path& root, const CommandEnv& env, StringList items) {
  // One bad entry refuses the whole list; nothing is trimmed or stored in part.
  if (!ribbon_items_are_writable(items)) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  const std::size_t count = items.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.ribbon_items = std::move(items); });
  if (written) layout_logged_count("ribbon_items", count);
  return written;
}

LayoutResult set_ribbon_items_from_host(const CommandEnv& env, StringList items) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_ribbon_items_with_dir(root, env, std::move(items)); });
}

// Changes only the flag; ribbon_items stays as it is, so hiding the ribbon does not lose its
// contents.
LayoutResult set_ribbon_visible_with_dir(const fs::path& root, const CommandEnv& env, bool visible) {
  auto written = layout_write(root, env, [&](PrefsView& record) { record.ribbon_visible = visible; });
  if (written)
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "ribbon_visible"}, {"visible", visible}});
  return written;
}

LayoutResult set_ribbon_visible_from_host(const CommandEnv& env, bool visible) {
  return layout_from_host(env, [&](const fs::path& root) { return set_ribbon_visible_with_dir(root, env, visible); });
}

// ---- right panel and start-up ---------------------------------------------

LayoutResult set_right_panel_tab_order_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  return layout_set_list(root, env, "right_panel_tab_order", std::move(order), &PrefsView::right_panel_tab_order);
}

LayoutResult set_right_panel_tab_order_from_host(const CommandEnv& env, StringList order) {
  return layout_from_host(
      env, [&](const fs::path& root) { return set_right_panel_tab_order_with_dir(root, env, std::move(order)); });
}

// Hidden tabs are kept apart from right_panel_tab_order, so hiding a tab does not change its
// stored place in the order.
LayoutResult set_right_panel_hidden_tabs_with_dir(const fs::path& root, const CommandEnv& env, StringList items) {
  return layout_set_list(root, env, "right_panel_hidden_tabs", std::move(items), &PrefsView::right_panel_hidden_tabs);
}

LayoutResult set_right_panel_hidden_tabs_from_host(const CommandEnv& env, StringList items) {
  return layout_from_host(
      env, [&](const fs::path& root) { return set_right_panel_hidden_tabs_with_dir(root, env, std::move(items)); });
}

LayoutResult set_right_panel_active_tab_from_host(const CommandEnv& env, std::optional<std::string> value) {
  return layout_from_host(env, [&](const fs::path& root) {
    // A single optional string needs no code of its own here: the shared field setter gets the
    // field name and a member pointer. Name and pointer must refer to the same field, and nothing
    // in the types checks that they do.
    return set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "right_panel_active_tab",
                                         std::move(value), &PrefsView::right_panel_active_tab);
  });
}

// Replaces mode and note as a pair. An empty optional clears its half, so a caller changing only
// the mode must send the current note again or lose it.
LayoutResult set_startup_open_with_dir(const fs::path& root, const CommandEnv& env, std::optional<std::string> mode,
                                       std::optional<std::string> note) {
  auto written = layout_write(root, env, [&](PrefsView& record) {
    record.startup_open = std::move(mode);
    record.startup_open_note = std::move(note);
  });
  if (written) layout_logged("startup_open");
  return written;
}

LayoutResult set_startup_open_from_host(const CommandEnv& env, std::optional<std::string> mode,
                                        std::optional<std::string> note) {
  return layout_from_host(env, [&](const fs::path& root) {
    return set_startup_open_with_dir(root, env, std::move(mode), std::move(note));
  });
}

// ---- file-tree decorations ------------------------------------------------

LayoutResult set_item_order_with_dir(const fs::path& root, const CommandEnv& env, ListMap order) {
  // Both totals are taken before the map is moved into the record. For {"a": [x, y], "b": [z]} the
  // log shows 2 containers and 3 items.
  const std::size_t containers = order.size();
  std::size_t items = 0;
  for (const auto& [key, list] : order) items += list.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.item_order = std::move(order); });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "item_order"},
                                     {"containers", containers}, {"items", items}});
  }
  return written;
}

LayoutResult set_item_order_from_host(const CommandEnv& env, ListMap order) {
  return layout_from_host(env, [&](const fs::path& root) { return set_item_order_with_dir(root, env, std::move(order)); });
}

// The map sent becomes the complete set of colours: an item missing from it loses its colour, and
// an empty map clears them all.
LayoutResult set_item_colors_with_dir(const fs::path& root, const CommandEnv& env, StringMap colors) {
  const std::size_t count = colors.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.item_colors = std::move(colors); });
  if (written) layout_logged_count("item_colors", count);
  return written;
}

LayoutResult set_item_colors_from_host(const CommandEnv& env, StringMap colors) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_item_colors_with_dir(root, env, std::move(colors)); });
}

// As with item colours, the caller sends the full map, since icons already stored are not merged
// in.
LayoutResult set_folder_icons_with_dir(const fs::path& root, const CommandEnv& env, StringMap icons) {
  const std::size_t count = icons.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.folder_icons = std::move(icons); });
  if (written) layout_logged_count("folder_icons", count);
  return written;
}

LayoutResult set_folder_icons_from_host(const CommandEnv& env, StringMap icons) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_folder_icons_with_dir(root, env, std::move(icons)); });
}

// Groups are stored in the order given, and the earlier groups are discarded rather than matched
// up.
LayoutResult set_color_groups_with_dir(const fs::path& root, const CommandEnv& env, std::vector<ColorGroup> groups) {
  const std::size_t count = groups.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.color_groups = std::move(groups); });
  if (written) layout_logged_count("color_groups", count);
  return written;
}

LayoutResult set_color_groups_from_host(const CommandEnv& env, std::vector<ColorGroup> groups) {
  return layout_from_host(env,
                          [&](const fs::path& root) { return set_color_groups_with_dir(root, env, std::move(groups)); });
}

// ---- favourites, home and active workspace --------------------------------

LayoutResult set_favorites_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  return layout_set_list(root, env, "favorites", std::move(order), &PrefsView::favorites);
}

LayoutResult set_favorites_from_host(const CommandEnv& env, StringList order) {
  return layout_from_host(env, [&](const fs::path& root) { return set_favorites_with_dir(root, env, std::move(order)); });
}

LayoutResult set_home_cards_with_dir(const fs::path& root, const CommandEnv& env, std::vector<HomeCard> cards) {
  // Checked while the cards are still whole and before any write, so a refused layout leaves the
  // stored one in place.
  if (!protocol::home_layout::home_cards_are_writable(cards))
    return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  const std::size_t count = cards.size();
  auto written = layout_write(root, env, [&](PrefsView& record) { record.home_cards = std::move(cards); });
  if (written) layout_logged_count("home_cards", count);
  return written;
}

LayoutResult set_home_cards_from_host(const CommandEnv& env, std::vector<HomeCard> cards) {
  return layout_from_host(env, [&](const fs::path& root) { return set_home_cards_with_dir(root, env, std::move(cards)); });
}

// Independent of home_cards: turning this off leaves the stored cards untouched.
LayoutResult set_home_open_on_start_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  auto written = layout_write(root, env, [&](PrefsView& record) { record.home_open_on_start = enabled; });
  if (written) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "prefs_written"}, {"field", "home_open_on_start"}, {"enabled", enabled}});
  }
  return written;
}

LayoutResult set_home_open_on_start_from_host(const CommandEnv& env, bool enabled) {
  return layout_from_host(env, [&](const fs::path& root) { return set_home_open_on_start_with_dir(root, env, enabled); });
}

LayoutResult set_active_workspace_from_host(const CommandEnv& env, std::optional<std::string> value) {
  // Uses the shared field setter as the active tab does, so the _with_dir step and its logging are
  // not repeated here.
  return layout_from_host(env, [&](const fs::path& root) {
    return set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "active_workspace",
                                         std::move(value), &PrefsView::active_workspace);
  });
}

}  // namespace kelo_core::plugins::prefs::commands
