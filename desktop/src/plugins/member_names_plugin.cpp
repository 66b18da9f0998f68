// The "member-names" plugin: the display names of a shared vault's members.
// Set and clear need the hooks: a written name is a local change the sync
// loop is told of.
#include "kelo_core/member_names.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace mn = kelo_core::plugins::member_names;

void answer_names(Responder& r, const kelo::Result<mn::MemberNamesMap, mn::MemberNamesError>& live) {
  answer(r, live, [&](const mn::MemberNamesMap& names) { r.resolve_text(mn::member_names_json_text(names)); });
}

constexpr CommandRow kMemberNamesRows[] = {
    {"member_names_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_names(r, mn::member_names_list(e.env())); };
     }},
    {"member_names_set_mine", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [name = args.text("name")](const CallEnv& e, Responder& r) {
         answer_names(r, mn::member_names_set_mine(e.env(), name));
       };
     }},
    {"member_names_clear_mine", Needs::StateAndHooks,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_names(r, mn::member_names_clear_mine(e.env())); };
     }},
};

}  // namespace

Plugin member_names_plugin(Options o) { return table_plugin("member-names", std::move(o), kMemberNamesRows); }

}  // namespace desktop::plugins
