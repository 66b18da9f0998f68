/*
 * Setters for the editor, keymap, theme, layout and spell-check preferences. A call for the active
 * vault first resolves its directory and then goes to a variant that takes the directory, or to
 * the shared text setter. From there the change travels as a small callback into
 * update_prefs_with_dir, which applies it to the stored record under the prefs write lock. A
 * success line is logged only after the write has gone through. The callbacks often move their
 * arguments out, so anything the log needs is captured beforehand.
 */
#include "kelo_core/prefs.hpp"

#include <algorithm>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::commands {

namespace fs = std::filesystem;

namespace {

using StringList = std::vector<std::string>;

// The setter's `_with_dir` layer on the active vault's directory.
template <class WithDir>
auto editor_on_active(const CommandEnv& env, WithDir&& with_dir) -> decltype(with_dir(fs::path{})) {
  // If no directory can be resolved, its error is returned and `with_dir` is not called. Otherwise
  // it is called exactly once, which is what lets the lambdas below move their captured arguments
  // away.
  auto root = setter_root(env);
  if (!root) return kelo::err(root.error());
  return with_dir(*root);
}

// Unpacks the CommandEnv for the shared update, so the helpers below need only supply the change.
WriteResult editor_update(const fs::path& root, const CommandEnv& env, const PrefsChange& change) {
  return update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

// `Member` is deduced from the pointer, so one body serves any preference field that a bool can be
// assigned to.
template <class Member>
WriteResult editor_set_toggle(const fs::path& root, const CommandEnv& env, std::string_view field,
                              Member PrefsView::* member, bool enabled) {
  auto written = editor_update(root, env, [&](PrefsView& r) { r.*member = enabled; });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}, {"value", enabled}});
  }
  return written;
}

// Replaces the whole list rather than merging with the stored one, so the caller has to pass the
// complete new list. Only the number of items is logged, not their content.
WriteResult editor_set_list(const fs::path& root, const CommandEnv& env, std::string_view field,
                            StringList PrefsView::* member, StringList items) {
  // Must be read before the callback moves `items` away; afterwards the size would no longer be
  // reliable.
  const std::uint64_t count = items.size();
  auto written = editor_update(root, env, [&](PrefsView& r) { r.*member = std::move(items); });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}, {"count", count}});
  }
  return written;
}

// There is no success log here because set_typography_field_with_dir already writes one. An empty
// `value` clears the field.
WriteResult editor_set_text(const CommandEnv& env, std::string_view field, std::optional<std::string> PrefsView::* member,
                            std::optional<std::string> value) {
  return editor_on_active(env, [&](const fs::path& root) {
    return set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, field, std::move(value), member);
  });
}

}  // namespace

// ---- toggles ------------------------------------------------------------------

WriteResult set_spell_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  // The string goes only to the log while the member pointer decides what is stored. A mismatched
  // pair would still compile, so both need changing when one of these setters is copied.
  return editor_set_toggle(root, env, "spell_enabled", &PrefsView::spell_enabled, enabled);
}
WriteResult set_editor_line_numbers_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "editor_line_numbers", &PrefsView::editor_line_numbers, enabled);
}
WriteResult set_editor_vim_mode_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "editor_vim_mode", &PrefsView::editor_vim_mode, enabled);
}
WriteResult set_show_task_marker_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "show_task_marker", &PrefsView::show_task_marker, enabled);
}
WriteResult set_show_note_timestamps_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "show_note_timestamps", &PrefsView::show_note_timestamps, enabled);
}
WriteResult set_editor_focus_dim_inactive_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "editor_focus_dim_inactive", &PrefsView::editor_focus_dim_inactive, enabled);
}
WriteResult set_editor_focus_typewriter_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  return editor_set_toggle(root, env, "editor_focus_typewriter", &PrefsView::editor_focus_typewriter, enabled);
}

// The toggle setters without `_with_dir` find the active vault's directory and hand over to their
// twin. Should another vault become active between the lookup and the write, update_prefs_with_dir
// refuses with VaultTargetMismatch instead of changing the wrong vault.
WriteResult set_spell_enabled(const CommandEnv& env, bool enabled) {
  return editor_on_active(env, [&](const fs::path& root) { return set_spell_enabled_with_dir(root, env, enabled); });
}
WriteResult set_editor_line_numbers(const CommandEnv& env, bool enabled) {
  return editor_on_active(env, [&](const fs::path& root) { return set_editor_line_numbers_with_dir(root, env, enabled); });
}
WriteResult set_editor_vim_mode(const CommandEnv& env, bool enabled) {
  return editor_on_active(env, [&](const fs::path& root) { return set_editor_vim_mode_with_dir(root, env, enabled); });
}
WriteResult set_show_task_marker(const CommandEnv& env, bool enabled) {
  return editor_on_active(env, [&](const fs::path& root) { return set_show_task_marker_with_dir(root, env, enabled); });
}
WriteResult set_show_note_timestamps(const CommandEnv& env, bool enabled) {
  return editor_on_active(env,
                          [&](const fs::path& root) { return set_show_note_timestamps_with_dir(root, env, enabled); });
}
WriteResult set_editor_focus_dim_inactive(const CommandEnv& env, bool enabled) {
  return editor_on_active(
      env, [&](const fs::path& root) { return set_editor_focus_dim_inactive_with_dir(root, env, enabled); });
}
WriteResult set_editor_focus_typewriter(const CommandEnv& env, bool enabled) {
  return editor_on_active(
      env, [&](const fs::path& root) { return set_editor_focus_typewriter_with_dir(root, env, enabled); });
}

// ---- optional texts -------------------------------------------------------------

WriteResult set_editor_text_size(const CommandEnv& env, std::optional<std::string> value) {
  // These text setters pass the value on as given. An empty optional removes the choice, which
  // differs from storing an empty string.
  return editor_set_text(env, "editor_text_size", &PrefsView::editor_text_size, std::move(value));
}
WriteResult set_editor_content_width(const CommandEnv& env, std::optional<std::string> value) {
  return editor_set_text(env, "editor_content_width", &PrefsView::editor_content_width, std::move(value));
}
WriteResult set_editor_line_spacing(const CommandEnv& env, std::optional<std::string> value) {
  return editor_set_text(env, "editor_line_spacing", &PrefsView::editor_line_spacing, std::move(value));
}
WriteResult set_editor_font_family(const CommandEnv& env, std::optional<std::string> value) {
  return editor_set_text(env, "editor_font_family", &PrefsView::editor_font_family, std::move(value));
}
WriteResult set_editor_default_view_mode(const CommandEnv& env, std::optional<std::string> value) {
  return editor_set_text(env, "editor_default_view_mode", &PrefsView::editor_default_view_mode, std::move(value));
}

// ---- lists --------------------------------------------------------------------------

WriteResult set_editor_slash_order_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  // The sequence is stored just as the caller gives it, since here the position of an item is the
  // setting; set_spell_languages_with_dir, by contrast, sorts its list.
  return editor_set_list(root, env, "editor_slash_order", &PrefsView::editor_slash_order, std::move(order));
}
WriteResult set_editor_toolbar_order_with_dir(const fs::path& root, const CommandEnv& env, StringList order) {
  return editor_set_list(root, env, "editor_toolbar_order", &PrefsView::editor_toolbar_order, std::move(order));
}
WriteResult set_editor_slash_hidden_with_dir(const fs::path& root, const CommandEnv& env, StringList items) {
  // Also a full replacement: to hide one more item, the caller passes the items already hidden
  // together with the new one.
  return editor_set_list(root, env, "editor_slash_hidden", &PrefsView::editor_slash_hidden, std::move(items));
}
WriteResult set_editor_toolbar_hidden_with_dir(const fs::path& root, const CommandEnv& env, StringList items) {
  return editor_set_list(root, env, "editor_toolbar_hidden", &PrefsView::editor_toolbar_hidden, std::move(items));
}
WriteResult set_editor_slash_order(const CommandEnv& env, StringList order) {
  // The lambda captures the by-value parameter by reference and moves from it, so the list is
  // handed down without a copy.
  return editor_on_active(env, [&](const fs::path& root) { return set_editor_slash_order_with_dir(root, env, std::move(order)); });
}
WriteResult set_editor_toolbar_order(const CommandEnv& env, StringList order) {
  return editor_on_active(env,
                          [&](const fs::path& root) { return set_editor_toolbar_order_with_dir(root, env, std::move(order)); });
}
WriteResult set_editor_slash_hidden(const CommandEnv& env, StringList items) {
  return editor_on_active(env,
                          [&](const fs::path& root) { return set_editor_slash_hidden_with_dir(root, env, std::move(items)); });
}
WriteResult set_editor_toolbar_hidden(const CommandEnv& env, StringList items) {
  return editor_on_active(
      env, [&](const fs::path& root) { return set_editor_toolbar_hidden_with_dir(root, env, std::move(items)); });
}

// No chords at all removes the entry for the command, while an empty list is stored as an entry
// with no chords. The log keeps them apart: the first gives removed=true with count 0, the second
// removed=false with count 0.
WriteResult set_keymap_binding_with_dir(const fs::path& root, const CommandEnv& env, std::string command_id,
                                        std::optional<StringList> chords) {
  const bool removed = !chords;
  // Counted before the update, because the callback moves the list out of `chords`.
  const std::uint64_t count = chords ? chords->size() : 0;
  // Touches one command's entry and leaves the rest of the keymap alone. The command id is copied
  // as the map key, and erasing an id that has no entry is harmless.
  auto written = editor_update(root, env, [&](PrefsView& r) {
    if (chords) r.keymap.insert_or_assign(command_id, std::move(*chords));
    else r.keymap.erase(command_id);
  });
  if (written) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "prefs_written"}, {"field", "keymap"}, {"removed", removed}, {"count", count}});
  }
  return written;
}
WriteResult set_keymap_binding_from_host(const CommandEnv& env, std::string command_id,
                                         std::optional<StringList> chords) {
  // Both arguments are moved on from inside the lambda, which relies on editor_on_active running
  // it no more than once.
  return editor_on_active(env, [&](const fs::path& root) {
    return set_keymap_binding_with_dir(root, env, std::move(command_id), std::move(chords));
  });
}
WriteResult set_keymap_binding(const CommandEnv& env, std::string command_id, std::optional<StringList> chords) {
  return set_keymap_binding_from_host(env, std::move(command_id), std::move(chords));
}

// ---- theme, layout, spell languages -------------------------------------------------

WriteResult set_theme_with_dir(const fs::path& root, const CommandEnv& env,
                               std::optional<protocol::prefs::ThemeChoice> theme) {
  // An empty `theme` is stored as empty, not as a named choice.
  auto written = editor_update(root, env, [&](PrefsView& r) { r.theme = theme; });
  if (written) {
    // "system" is only the log's word for the empty choice; theme_name() is called just when there
    // is a value to name.
    const std::string_view shown = theme ? protocol::prefs::theme_name(*theme) : "system";
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "theme"}, {"value", shown}});
  }
  return written;
}
WriteResult set_theme_from_host(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme) {
  return editor_on_active(env, [&](const fs::path& root) { return set_theme_with_dir(root, env, theme); });
}
WriteResult set_theme(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme) {
  return set_theme_from_host(env, theme);
}

// The layout is replaced as a whole. To change one collapsed flag, the caller must fill in the
// other from the current state, or it is overwritten as well.
WriteResult set_editor_layout_with_dir(const fs::path& root, const CommandEnv& env,
                                       protocol::prefs::editor::EditorLayout layout) {
  // Copied rather than moved, as the log below still reads `layout`.
  auto written = editor_update(root, env, [&](PrefsView& r) { r.editor_layout = layout; });
  if (written) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "prefs_written"},
                     {"field", "editor_layout"},
                     {"left_collapsed", layout.left_collapsed},
                     {"right_collapsed", layout.right_collapsed}});
  }
  return written;
}
WriteResult set_editor_layout(const CommandEnv& env, protocol::prefs::editor::EditorLayout layout) {
  return editor_on_active(env, [&](const fs::path& root) { return set_editor_layout_with_dir(root, env, layout); });
}

// Applies additions and removals to the stored list instead of replacing it. The result is the
// refused count from apply_set_mutation, so a successful call can still have turned some codes
// down and the caller should look at the number.
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages_with_dir(const fs::path& root, const CommandEnv& env,
                                                                          const set_mutation::SetMutation& mutation) {
  // Lives outside the callback to carry the count out of it. A successful update has always run
  // the callback, so the initial zero is never returned in place of a real count.
  std::uint64_t refused = 0;
  auto written = editor_update(root, env, [&](PrefsView& r) {
    refused = set_mutation::apply_set_mutation(r, "spell_languages", mutation);
    // Stored in byte order anyway: in that order here too, so a change that
    // only moves a code reads as no change to the shared settings.
    std::sort(r.spell_languages.begin(), r.spell_languages.end());
  });
  // The error is wrapped anew because the update's result holds no value, whereas this function
  // returns a count.
  if (!written) return kelo::err(written.error());
  // "added" and "removed" are the sizes of the request, not the effect on the list. A request for
  // three additions of which one is refused logs added 3 and refused 1.
  kelo::log::info(kLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", "spell_languages"},
                   {"added", static_cast<std::uint64_t>(mutation.add.size())},
                   {"removed", static_cast<std::uint64_t>(mutation.remove.size())},
                   {"refused", refused}});
  return refused;
}
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages(const CommandEnv& env,
                                                                 const set_mutation::SetMutation& mutation) {
  // Resolves the directory itself rather than through editor_on_active, with the same outcome: a
  // failed lookup returns its error and nothing is written.
  auto root = setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_spell_languages_with_dir(*root, env, mutation);
}

}  // namespace kelo_core::plugins::prefs::commands
