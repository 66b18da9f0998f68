// The theme library's commands and the editor and appearance setters: read
// the arguments, run the core's command, answer its JSON.
#include "plugins/prefs_look.hpp"

#include <utility>

#include "kelo_core/prefs.hpp"
#include "kelo_core/themes.hpp"
#include "plugins/prefs_rows.hpp"

namespace desktop::plugins {

namespace {

namespace themes_cmd = kelo_core::plugins::themes::commands;
namespace look_cmd = kelo_core::plugins::prefs::commands;
using kelo_core::CommandEnv;
using StringList = std::vector<std::string>;
using namespace prefs_rows;

// "chords": an array of strings, or null or left out for none.
std::optional<StringList> read_chords(ArgReader& args) {
  // Left out and empty stay apart: no "chords" gives nullopt, while [] gives a list with no
  // entries. set_keymap_binding receives that difference.
  const auto* v = args.optional_value("chords");
  if (!v) return std::nullopt;
  StringList chords;
  if (!v->is_array()) return args.refuse("chords"), std::nullopt;
  for (const auto& c : *v) {
    // One entry that is not a string refuses the whole argument, so ["Ctrl+K", 5] does not bind
    // the first chord alone.
    if (!c.is_string()) return args.refuse("chords"), std::nullopt;
    chords.push_back(c.get<std::string>());
  }
  return chords;
}

// The theme library reads with the managed hooks, or none.
template <auto Read>
Body theme_palette(Invocation&, ArgReader& args) {
  // Read is a template parameter, so themes_read and themes_export share this body and differ only
  // in the core function called. The name is captured by value because the body runs after the
  // arguments have been read.
  return [name = args.text("name")](const CallEnv& e, Responder& r) {
    answer(r, Read(hooks_or_noop(e).env(), name),
           [&](const themes_cmd::Palette& p) { r.resolve_text(themes_cmd::palette_json(p)); });
  };
}

// The rows that only read ask for the state and go through hooks_or_noop, so they work without
// managed hooks. Import and delete ask for the hooks too and use e.env() directly; a row moved
// between the two kinds needs both parts changed.
constexpr CommandRow kThemeRows[] = {
    {"themes_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         answer(r, themes_cmd::themes_list_from_host(hooks_or_noop(e).env()),
                [&](const auto& rows) { r.resolve_text(themes_cmd::theme_list_json(rows)); });
       };
     }},
    {"themes_read", Needs::State, theme_palette<&themes_cmd::themes_read_from_host>},
    {"themes_export", Needs::State, theme_palette<&themes_cmd::themes_export>},
    {"themes_import", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto name = args.text("name");
       // Taken as plain text and not parsed here, so whether it holds a usable palette is for the
       // import command to decide, and its error comes from there and not from an argument
       // refusal.
       auto palette_json = args.text("paletteJson");
       return [name = std::move(name), palette_json = std::move(palette_json)](const CallEnv& e, Responder& r) {
         answer_null(r, themes_cmd::themes_import_from_host(e.env(), name, palette_json));
       };
     }},
    {"themes_delete", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [name = args.text("name")](const CallEnv& e, Responder& r) {
         answer_null(r, themes_cmd::themes_delete_from_host(e.env(), name));
       };
     }},
};

// Most setters here differ only in key and function and use the shared templates. The rows with
// their own lambda read several arguments, convert a value before the core sees it, or answer with
// something other than null.
constexpr CommandRow kLookRows[] = {
    {"set_spell_enabled", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_spell_enabled>},
    {"set_editor_line_numbers", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_editor_line_numbers>},
    {"set_editor_vim_mode", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_editor_vim_mode>},
    {"set_show_task_marker", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_show_task_marker>},
    {"set_show_note_timestamps", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_show_note_timestamps>},
    {"set_editor_focus_dim_inactive", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_editor_focus_dim_inactive>},
    {"set_editor_focus_typewriter", Needs::StateAndHooks, flag<kEnabled, &look_cmd::set_editor_focus_typewriter>},
    {"set_editor_text_size", Needs::StateAndHooks, optional_text<kValue, &look_cmd::set_editor_text_size>},
    {"set_editor_content_width", Needs::StateAndHooks, optional_text<kValue, &look_cmd::set_editor_content_width>},
    {"set_editor_line_spacing", Needs::StateAndHooks, optional_text<kValue, &look_cmd::set_editor_line_spacing>},
    {"set_editor_font_family", Needs::StateAndHooks, optional_text<kValue, &look_cmd::set_editor_font_family>},
    {"set_editor_default_view_mode", Needs::StateAndHooks, optional_text<kValue, &look_cmd::set_editor_default_view_mode>},
    {"set_editor_slash_order", Needs::StateAndHooks, text_list<kOrder, &look_cmd::set_editor_slash_order>},
    {"set_editor_toolbar_order", Needs::StateAndHooks, text_list<kOrder, &look_cmd::set_editor_toolbar_order>},
    {"set_editor_slash_hidden", Needs::StateAndHooks, text_list<kItems, &look_cmd::set_editor_slash_hidden>},
    {"set_editor_toolbar_hidden", Needs::StateAndHooks, text_list<kItems, &look_cmd::set_editor_toolbar_hidden>},
    {"set_keymap_binding", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       auto command_id = args.text("commandId");
       auto chords = read_chords(args);
       // Mutable because both values are moved into the core's command, so the body can run only
       // once with its contents intact.
       return null_answer([command_id = std::move(command_id), chords = std::move(chords)](const CommandEnv& env) mutable {
         return look_cmd::set_keymap_binding(env, std::move(command_id), std::move(chords));
       });
     }},
    {"set_theme", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       const auto name = args.optional_text("theme");
       std::optional<protocol::prefs::ThemeChoice> theme;
       // Looks the name up and tests the result in one step. Without a "theme" argument the lookup
       // is skipped and an empty choice is passed on; a name that theme_from_name does not know is
       // refused.
       if (name && !(theme = protocol::prefs::theme_from_name(*name))) args.refuse("theme");
       return null_answer([theme](const CommandEnv& env) { return look_cmd::set_theme(env, theme); });
     }},
    {"set_editor_layout", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       const auto& value = args.value("layout");
       // A refused argument must not reach the parser, and the capture below dereferences its
       // result, so both checks come before it.
       if (!args.ok()) return {};
       auto layout = protocol::prefs::editor::editor_layout_from_json(value);
       if (!layout) return args.refuse("layout"), Body{};
       return null_answer([layout = *layout](const CommandEnv& env) { return look_cmd::set_editor_layout(env, layout); });
     }},
    {"set_custom_theme", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // An absent name is handed on as an empty optional and not refused.
       return null_answer([name = args.optional_text("customTheme")](const CommandEnv& env) mutable {
         return look_cmd::set_custom_theme(env, std::move(name));
       });
     }},
    {"set_spell_languages", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto mutation = read_mutation(args);
       // A missing mutation ends here with an empty body, since the next line dereferences it.
       if (!mutation) return {};
       return [mutation = std::move(*mutation)](const CallEnv& e, Responder& r) {
         // Answers with the number the core's command returns, where most setters in this table
         // answer null.
         answer(r, look_cmd::set_spell_languages(e.env(), mutation), [&](std::uint64_t refused) { r.resolve(refused); });
       };
     }},
};

}  // namespace

// Serves the theme library's table alone. The look setters have their own table and handler, so
// moving a row from one table to the other changes which handler answers to its name.
bool handle_themes_library(const Options& o, Invocation& inv) { return dispatch(kThemeRows, o, inv); }

bool handle_prefs_look(const Options& o, Invocation& inv) { return dispatch(kLookRows, o, inv); }

}  // namespace desktop::plugins
