// The adapters of the preference and theme plugins. Each table matches a
// command name exactly and starts the core's command; a name no table knows
// is left to the shell, which answers it as an unknown command.
#include "kelo_core/prefs.hpp"
#include "protocol/prefs/record_json.hpp"
#include "plugins/plugins.hpp"
#include "plugins/prefs_ai.hpp"
#include "plugins/prefs_look.hpp"
#include "plugins/prefs_notes.hpp"

namespace desktop::plugins {

bool handle_prefs_layout(const Options& o, Invocation& inv);  // prefs_layout.cpp

namespace {

namespace prefs_cmd = kelo_core::plugins::prefs::commands;

constexpr CommandRow kPrefsRows[] = {
    {"device_platform", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv&, Responder& r) { r.resolve(std::string(prefs_cmd::device_platform())); };
     },
     Runs::Inline},
    {"prefs_read", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         answer(r, prefs_cmd::prefs_read(*e.host, *e.state, *e.io), [&](const protocol::prefs::PrefsView& view) {
           r.resolve(protocol::prefs::prefs_json_value(view));
         });
       };
     }},
};

bool handle_prefs(const Options& o, Invocation& inv) {
  return dispatch(kPrefsRows, o, inv) || handle_prefs_layout(o, inv) || handle_prefs_notes(o, inv) ||
         handle_prefs_security(o, inv) || handle_prefs_mcp(o, inv) || handle_prefs_ai(o, inv) ||
         handle_prefs_look(o, inv);
}

}  // namespace

Plugin prefs_plugin(Options o) { return make_plugin("prefs", std::move(o), handle_prefs); }
Plugin themes_plugin(Options o) { return make_plugin("themes", std::move(o), handle_themes_library); }

}  // namespace desktop::plugins
