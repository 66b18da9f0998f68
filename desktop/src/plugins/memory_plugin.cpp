// The "memory" plugin: the assistant's memory entries and its standing
// directives, and the texts kept from a seeding.
#include <nlohmann/json.hpp>

#include "desktop/command_authority.hpp"
#include "kelo_core/memory.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace mem = kelo_core::plugins::memory;

// An array of objects each with a string "text" and a non-negative integer
// "updated_at"; other keys are skipped. Anything else refuses the call.
std::vector<mem::PersonalityDirective> read_directives(ArgReader& args) {
  const nlohmann::json& value = args.value("directives");
  std::vector<mem::PersonalityDirective> out;
  // A call already refused, here or at an earlier argument, is not looked at further.
  if (!args.ok()) return out;
  if (!value.is_array()) {
    args.refuse("directives");
    return out;
  }
  for (const auto& d : value) {
    // end() stands for "not found" when the entry is no object, so both iterators have a value
    // before the test below. That test compares them with end() before it dereferences them.
    const auto t = d.is_object() ? d.find("text") : d.end();
    const auto u = d.is_object() ? d.find("updated_at") : d.end();
    // Parsed JSON holds only non-negative whole numbers as unsigned: 1700 reads, while -1, 1700.5
    // and "1700" refuse the call.
    if (!d.is_object() || t == d.end() || !t->is_string() || u == d.end() || !u->is_number_unsigned()) {
      args.refuse("directives");
      // Drops the entries read so far, so one bad entry leaves no partial list behind.
      return {};
    }
    out.push_back({t->get<std::string>(), u->get<std::uint64_t>()});
  }
  return out;
}

// The outer function of a row reads the arguments; the Body it returns runs later on what it
// captured. The three reading commands ask for State, the four that write for StateAndHooks.
constexpr CommandRow kMemoryRows[] = {
    {"memory_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         answer(r, mem::memory_list(e.env()), [&](const auto& rows) { r.resolve_text(mem::memory_list_view_json(rows)); });
       };
     }},
    {"memory_read", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("memoryIdHex")](const CallEnv& e, Responder& r) {
         answer_json(r, mem::memory_read(e.env(), id));
       };
     }},
    {"memory_write", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The id may be absent. view_of looks into the captured value, which lives as long as the
       // Body.
       return [id = args.optional_text("memoryIdHex"), text = args.text("text")](const CallEnv& e, Responder& r) {
         answer_json(r, mem::memory_write(e.env(), view_of(id), text));
       };
     }},
    {"memory_delete", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("memoryIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, mem::memory_delete(e.env(), id));
       };
     }},
    {"memory_seed_apply", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [candidates = args.text_list("candidates"), replace = args.boolean("replaceExisting")](
                  const CallEnv& e, Responder& r) {
         answer(r, mem::memory_seed_apply(e.env(), candidates, replace),
                [&](const mem::SeedApplyResult& v) { r.resolve_text(mem::seed_apply_result_json(v)); });
       };
     }},
    {"personality_read", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         answer(r, mem::personality_read(e.env()),
                [&](const mem::PersonalityView& v) { r.resolve_text(mem::personality_json(v)); });
       };
     }},
    {"personality_write", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The Body is built even after a refusal, and then holds an empty list. The refusal noted
       // in args, not the list, marks the call as bad.
       return [directives = read_directives(args)](const CallEnv& e, Responder& r) {
         answer_null(r, mem::personality_write(e.env(), directives));
       };
     }},
};

}  // namespace

Plugin memory_plugin(Options o) { return table_plugin("memory", std::move(o), kMemoryRows); }

}  // namespace desktop::plugins
