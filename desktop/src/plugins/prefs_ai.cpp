// The adapters of the AI settings commands of "prefs".
#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/prefs_ai.hpp"

namespace desktop::plugins {

namespace {

namespace ai = kelo_core::plugins::prefs::ai_settings;

// Runs `body(CommandEnv)` on a worker and answers with its result.
template <class Body>
bool prefs_ai_spawn(const Options& o, Invocation& inv, Body body) {
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) mutable { body(r, e.env()); });
  return true;
}

}  // namespace

bool handle_prefs_ai(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "ai_provider_has_key") {
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    hooks_or_noop(inv, *e);
    inv.spawn([e = *e](Responder& r) { r.resolve(ai::ai_provider_has_key(e.env())); });
    return true;
  }
  if (c == "set_ai_provider_key") {
    ArgReader args(inv);
    auto key = args.optional_secret("key");
    if (!args.ok()) return true;
    return prefs_ai_spawn(o, inv, [key = std::move(key)](Responder& r, const kelo_core::CommandEnv& env) mutable {
      answer_null(r, ai::set_ai_provider_key_from_host(env, std::move(key)));
    });
  }
  if (c == "set_ai_enabled") {
    ArgReader args(inv);
    const bool enabled = args.boolean("enabled");
    if (!args.ok()) return true;
    return prefs_ai_spawn(o, inv, [enabled](Responder& r, const kelo_core::CommandEnv& env) {
      answer_null(r, ai::set_ai_enabled_from_host(env, enabled));
    });
  }
  if (c == "set_ai_excluded_folders") {
    ArgReader args(inv);
    const auto& value = args.value("mutation");
    if (!args.ok()) return true;
    auto mutation = kelo_core::plugins::prefs::set_mutation::parse_set_mutation(value);
    if (!mutation) {
      args.refuse("mutation");
      return true;
    }
    return prefs_ai_spawn(o, inv, [m = std::move(*mutation)](Responder& r, const kelo_core::CommandEnv& env) {
      answer_json(r, ai::set_ai_excluded_folders_from_host(env, m));
    });
  }
  if (c == "set_chat_history_budget") {
    ArgReader args(inv);
    const auto* value = args.optional_value("budget");
    if (!args.ok()) return true;
    std::optional<std::uint64_t> budget;
    if (value && !value->is_null()) {
      if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        args.refuse("budget");
        return true;
      }
      budget = value->get<std::uint64_t>();
      if (*budget > UINT32_MAX) {
        args.refuse("budget");
        return true;
      }
    }
    return prefs_ai_spawn(o, inv, [budget](Responder& r, const kelo_core::CommandEnv& env) {
      answer_null(r, ai::set_chat_history_budget_from_host(env, budget));
    });
  }
  // The commands of one optional text.
  using TextSetter = kelo::Result<void, kelo_core::plugins::prefs::PrefsWriteError> (*)(
      const kelo_core::CommandEnv&, const std::optional<std::string>&);
  struct TextCommand {
    std::string_view command;
    std::string_view key;
    TextSetter setter;
  };
  static constexpr TextCommand kTextCommands[] = {
      {"set_ai_provider", "provider", &ai::set_ai_provider_from_host},
      {"set_ai_provider_consent", "grantedFor", &ai::set_ai_provider_consent_from_host},
      {"set_ai_provider_model", "model", &ai::set_ai_provider_model_from_host},
      {"set_meeting_ai_prompt", "prompt", &ai::set_meeting_ai_prompt_from_host},
  };
  for (const auto& t : kTextCommands) {
    if (c != t.command) continue;
    ArgReader args(inv);
    auto text = args.optional_text(t.key);
    if (!args.ok()) return true;
    return prefs_ai_spawn(o, inv, [setter = t.setter, text = std::move(text)](Responder& r,
                                                                             const kelo_core::CommandEnv& env) {
      answer_null(r, setter(env, text));
    });
  }
  return false;
}

}  // namespace desktop::plugins
