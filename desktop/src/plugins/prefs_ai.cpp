// The adapters of the AI settings commands of "prefs".
#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/prefs_ai.hpp"
#include "plugins/prefs_rows.hpp"

namespace desktop::plugins {

namespace {

namespace ai = kelo_core::plugins::prefs::ai_settings;
using namespace prefs_rows;

// The row templates take their key as a reference to a string_view, which must be a named object
// with static storage; a literal in the row would not compile.
constexpr std::string_view kProvider = "provider";
constexpr std::string_view kGrantedFor = "grantedFor";
constexpr std::string_view kModel = "model";
constexpr std::string_view kPrompt = "prompt";

// "budget": a whole number up to 4294967295, or null or absent.
Body chat_history_budget(Invocation&, ArgReader& args) {
  const auto* value = args.optional_value("budget");
  if (!args.ok()) return {};
  std::optional<std::uint64_t> budget;
  if (value && !value->is_null()) {
    // The JSON library can hold a non-negative whole number as signed or unsigned, so both forms
    // are accepted. -1, 1.5 and "5" are refused.
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
      return args.refuse("budget"), Body{};
    }
    budget = value->get<std::uint64_t>();
    // 4294967295 passes and 4294967296 is refused.
    if (*budget > UINT32_MAX) return args.refuse("budget"), Body{};
  }
  // An empty budget, from null or an absent argument, is passed on as such and is distinct from a
  // budget of 0.
  return [budget](const CallEnv& e, Responder& r) { answer_null(r, ai::set_chat_history_budget_from_host(e.env(), budget)); };
}

// Each row pairs a command name with what it needs and a function that reads the arguments at once
// and returns the body to run later. An empty body goes with a refused argument.
constexpr CommandRow kAiRows[] = {
    {"ai_provider_has_key", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Asks only for the state, so the hooks may be absent and hooks_or_noop stands in for them.
       return [](const CallEnv& e, Responder& r) { r.resolve(ai::ai_provider_has_key(hooks_or_noop(e).env())); };
     }},
    {"set_ai_provider_key", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The body is mutable so that it can move the secret out instead of copying it; a second
       // run would find the key already moved away.
       return [key = args.optional_secret("key")](const CallEnv& e, Responder& r) mutable {
         answer_null(r, ai::set_ai_provider_key_from_host(e.env(), std::move(key)));
       };
     }},
    {"set_ai_enabled", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [enabled = args.boolean("enabled")](const CallEnv& e, Responder& r) {
         answer_null(r, ai::set_ai_enabled_from_host(e.env(), enabled));
       };
     }},
    {"set_ai_excluded_folders", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto mutation = read_mutation(args);
       // Without a mutation there is nothing to dereference below, so the empty body has to be
       // returned first.
       if (!mutation) return {};
       return [m = std::move(*mutation)](const CallEnv& e, Responder& r) {
         answer_json(r, ai::set_ai_excluded_folders_from_host(e.env(), m));
       };
     }},
    {"set_chat_history_budget", Needs::StateAndHooks, chat_history_budget},
    {"set_ai_provider", Needs::StateAndHooks, optional_text<kProvider, &ai::set_ai_provider_from_host>},
    {"set_ai_provider_consent", Needs::StateAndHooks,
     optional_text<kGrantedFor, &ai::set_ai_provider_consent_from_host>},
    {"set_ai_provider_model", Needs::StateAndHooks, optional_text<kModel, &ai::set_ai_provider_model_from_host>},
    {"set_meeting_ai_prompt", Needs::StateAndHooks, optional_text<kPrompt, &ai::set_meeting_ai_prompt_from_host>},
};

}  // namespace

bool handle_prefs_ai(const Options& o, Invocation& inv) { return dispatch(kAiRows, o, inv); }

}  // namespace desktop::plugins
