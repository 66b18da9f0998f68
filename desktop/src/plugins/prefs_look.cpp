// The theme library's commands and the editor and appearance setters: read
// the arguments, run the core's command, answer its JSON.
#include "plugins/prefs_look.hpp"

#include <array>
#include <utility>

#include "kelo_core/prefs.hpp"
#include "kelo_core/themes.hpp"

namespace desktop::plugins {

namespace {

namespace themes_cmd = kelo_core::plugins::themes::commands;
namespace look_cmd = kelo_core::plugins::prefs::commands;
using look_cmd::WriteResult;
using kelo_core::CommandEnv;
using StringList = std::vector<std::string>;

struct ToggleSetter {
  std::string_view command;
  WriteResult (*run)(const CommandEnv&, bool);
};
constexpr std::array<ToggleSetter, 7> kToggleSetters = {{
    {"set_spell_enabled", look_cmd::set_spell_enabled},
    {"set_editor_line_numbers", look_cmd::set_editor_line_numbers},
    {"set_editor_vim_mode", look_cmd::set_editor_vim_mode},
    {"set_show_task_marker", look_cmd::set_show_task_marker},
    {"set_show_note_timestamps", look_cmd::set_show_note_timestamps},
    {"set_editor_focus_dim_inactive", look_cmd::set_editor_focus_dim_inactive},
    {"set_editor_focus_typewriter", look_cmd::set_editor_focus_typewriter},
}};

struct TextSetter {
  std::string_view command;
  WriteResult (*run)(const CommandEnv&, std::optional<std::string>);
};
constexpr std::array<TextSetter, 5> kTextSetters = {{
    {"set_editor_text_size", look_cmd::set_editor_text_size},
    {"set_editor_content_width", look_cmd::set_editor_content_width},
    {"set_editor_line_spacing", look_cmd::set_editor_line_spacing},
    {"set_editor_font_family", look_cmd::set_editor_font_family},
    {"set_editor_default_view_mode", look_cmd::set_editor_default_view_mode},
}};

struct ListSetter {
  std::string_view command;
  std::string_view argument;
  WriteResult (*run)(const CommandEnv&, StringList);
};
constexpr std::array<ListSetter, 4> kListSetters = {{
    {"set_editor_slash_order", "order", look_cmd::set_editor_slash_order},
    {"set_editor_toolbar_order", "order", look_cmd::set_editor_toolbar_order},
    {"set_editor_slash_hidden", "items", look_cmd::set_editor_slash_hidden},
    {"set_editor_toolbar_hidden", "items", look_cmd::set_editor_toolbar_hidden},
}};

template <class Table>
auto find_setter(const Table& table, std::string_view command) -> const typename Table::value_type* {
  for (const auto& row : table) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// Runs `body(env)` as the call's task and answers null, or its error.
template <class Body>
bool spawn_setter(const Options& o, Invocation& inv, Body body) {
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) mutable { answer_null(r, body(e.env())); });
  return true;
}

// "chords": an array of strings, or null or left out for none.
std::optional<StringList> read_chords(ArgReader& args) {
  const auto* v = args.optional_value("chords");
  if (!v) return std::nullopt;
  StringList chords;
  if (!v->is_array()) return args.refuse("chords"), std::nullopt;
  for (const auto& c : *v) {
    if (!c.is_string()) return args.refuse("chords"), std::nullopt;
    chords.push_back(c.get<std::string>());
  }
  return chords;
}

bool handle_editor_setters(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (const auto* t = find_setter(kToggleSetters, c)) {
    const bool enabled = args.boolean("enabled");
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [run = t->run, enabled](const CommandEnv& env) { return run(env, enabled); });
  }
  if (const auto* t = find_setter(kTextSetters, c)) {
    auto value = args.optional_text("value");
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [run = t->run, value = std::move(value)](const CommandEnv& env) mutable {
      return run(env, std::move(value));
    });
  }
  if (const auto* t = find_setter(kListSetters, c)) {
    auto items = args.text_list(t->argument);
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [run = t->run, items = std::move(items)](const CommandEnv& env) mutable {
      return run(env, std::move(items));
    });
  }
  if (c == "set_keymap_binding") {
    auto command_id = args.text("commandId");
    auto chords = read_chords(args);
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [command_id = std::move(command_id), chords = std::move(chords)](
                                    const CommandEnv& env) mutable {
      return look_cmd::set_keymap_binding(env, std::move(command_id), std::move(chords));
    });
  }
  if (c == "set_theme") {
    const auto name = args.optional_text("theme");
    std::optional<protocol::prefs::ThemeChoice> theme;
    if (name && !(theme = protocol::prefs::theme_from_name(*name))) args.refuse("theme");
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [theme](const CommandEnv& env) { return look_cmd::set_theme(env, theme); });
  }
  if (c == "set_editor_layout") {
    const auto& value = args.value("layout");
    if (!args.ok()) return true;
    auto layout = protocol::prefs::editor::editor_layout_from_json(value);
    if (!layout) return args.refuse("layout"), true;
    return spawn_setter(o, inv, [layout = *layout](const CommandEnv& env) { return look_cmd::set_editor_layout(env, layout); });
  }
  if (c == "set_custom_theme") {
    auto name = args.optional_text("customTheme");
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [name = std::move(name)](const CommandEnv& env) mutable {
      return look_cmd::set_custom_theme(env, std::move(name));
    });
  }
  if (c == "set_spell_languages") {
    const auto& value = args.value("mutation");
    if (!args.ok()) return true;
    auto mutation = kelo_core::plugins::prefs::set_mutation::parse_set_mutation(value);
    if (!mutation) return args.refuse("mutation"), true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, mutation = std::move(*mutation)](Responder& r) {
      answer(r, look_cmd::set_spell_languages(e.env(), mutation), [&](std::uint64_t refused) { r.resolve(refused); });
    });
    return true;
  }
  return false;
}

}  // namespace

bool handle_themes_library(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  const bool list = c == "themes_list", read = c == "themes_read", exported = c == "themes_export",
             import = c == "themes_import", remove = c == "themes_delete";
  if (!list && !read && !exported && !import && !remove) return false;
  ArgReader args(inv);
  std::string name, palette_json;
  if (!list) name = args.text("name");
  if (import) palette_json = args.text("paletteJson");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, import || remove ? Needs::StateAndHooks : Needs::State);
  if (!e) return true;
  if (!e->hooks) hooks_or_noop(inv, *e);
  inv.spawn([e = *e, c = std::string(c), name = std::move(name), palette_json = std::move(palette_json)](
                Responder& r) {
    const kelo_core::CommandEnv env = e.env();
    if (c == "themes_list") {
      return answer(r, themes_cmd::themes_list_from_host(env),
                    [&](const auto& rows) { r.resolve_text(themes_cmd::theme_list_json(rows)); });
    }
    if (c == "themes_import") return answer_null(r, themes_cmd::themes_import_from_host(env, name, palette_json));
    if (c == "themes_delete") return answer_null(r, themes_cmd::themes_delete_from_host(env, name));
    auto palette = c == "themes_read" ? themes_cmd::themes_read_from_host(env, name) : themes_cmd::themes_export(env, name);
    answer(r, palette, [&](const themes_cmd::Palette& p) { r.resolve_text(themes_cmd::palette_json(p)); });
  });
  return true;
}

bool handle_prefs_look(const Options& o, Invocation& inv) { return handle_editor_setters(o, inv, inv.command()); }

}  // namespace desktop::plugins
