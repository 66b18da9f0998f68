// The theme library's commands and the editor and appearance setters: read
// the arguments, run the core's command, answer its JSON.
#include "plugins/prefs_look.hpp"

#include <utility>

#include "kelo_core/plugins/prefs/appearance.hpp"
#include "kelo_core/plugins/themes/commands.hpp"

namespace desktop::plugins {

namespace {

namespace themes_cmd = kelo_core::plugins::themes::commands;
namespace look_cmd = kelo_core::plugins::prefs::commands;

// Runs `body(env)` as the call's task and answers null, or its error.
template <class Body>
bool spawn_setter(const Options& o, Invocation& inv, Body body) {
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) mutable { answer_null(r, body(e.env())); });
  return true;
}

bool handle_editor_setters(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "set_custom_theme") {
    auto name = args.optional_text("customTheme");
    if (!args.ok()) return true;
    return spawn_setter(o, inv, [name = std::move(name)](const kelo_core::CommandEnv& env) mutable {
      return look_cmd::set_custom_theme(env, std::move(name));
    });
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
