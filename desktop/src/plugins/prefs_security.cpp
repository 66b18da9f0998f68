// The adapters of the screen-capture, auto-lock, command-line rate-limit,
// icon, label, developer-mode and device-name settings. The core setters act
// on the running program themselves (through the hooks and the session
// state), after their write.
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/prefs_notes.hpp"

namespace desktop::plugins {

namespace {

namespace security_prefs = kelo_core::plugins::prefs::security_settings;

// "seconds": a whole number from 0 to 4294967295, required.
std::uint32_t read_seconds(ArgReader& args, std::string_view key) {
  const nlohmann::json& v = args.value(key);
  // A missing argument returns at once, without a second refusal. The 0 is only a filler: 0
  // seconds is also a valid input, so the state of `args`, not the number, tells whether the read
  // succeeded.
  if (!args.ok()) return 0;
  // Only values stored as unsigned pass, which is how the JSON library keeps a parsed non-negative
  // integer: 300 is taken, while -1, 300.0 and "300" are refused. The bound is checked in 64 bits,
  // as 4294967296 would otherwise wrap to 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  args.refuse(key);
  return 0;
}

// A setter of one flag named "enabled".
template <auto Setter>
Body enabled_flag(Invocation&, ArgReader& args) {
  // The key is fixed to "enabled", so a flag sent under another name needs its own row, as the
  // rate limit below does with "disabled".
  const bool enabled = args.boolean("enabled");
  return [enabled](const CallEnv& e, Responder& r) { answer_null(r, Setter(e.env(), enabled)); };
}

constexpr CommandRow kSecurityRows[] = {
    {"set_screen_capture_protection", Needs::StateAndHooks,
     enabled_flag<&security_prefs::set_screen_capture_protection_from_host>},
    {"set_developer_mode", Needs::StateAndHooks, enabled_flag<&security_prefs::set_developer_mode_from_host>},
    {"set_cli_rate_limit_disabled", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       const bool disabled = args.boolean("disabled");
       return [disabled](const CallEnv& e, Responder& r) {
         answer_null(r, security_prefs::set_cli_rate_limit_disabled_from_host(e.env(), disabled));
       };
     }},
    {"set_auto_lock_timeout", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Read here and not in the body, so that a refusal is recorded before the body is returned.
       const std::uint32_t seconds = read_seconds(args, "seconds");
       return [seconds](const CallEnv& e, Responder& r) {
         answer_null(r, security_prefs::set_auto_lock_timeout_from_host(e.env(), seconds));
       };
     }},
    {"vault_set_icon", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Null or absent stays none up to the setter, distinct from an empty text.
       auto icon = args.optional_text("icon");
       return [icon](const CallEnv& e, Responder& r) {
         answer_null(r, security_prefs::vault_set_icon_from_host(e.env(), icon));
       };
     }},
    {"vault_set_label", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto label = args.optional_text("label");
       return [label](const CallEnv& e, Responder& r) {
         answer_null(r, security_prefs::vault_set_label_from_host(e.env(), label));
       };
     }},
    {"set_device_name", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto id = args.text("deviceIdHex");
       auto name = args.text("name");
       const nlohmann::json* self = args.optional_value("selfName");
       // "selfName" may be left out or null, which counts as false; a value that is there but is
       // not a boolean refuses the call.
       if (self && !self->is_boolean()) args.refuse("selfName");
       // The type is tested again because `refuse` does not leave the function, and `get<bool>`
       // throws on a value of another type.
       const bool self_name = self && self->is_boolean() && self->get<bool>();
       return [id, name, self_name](const CallEnv& e, Responder& r) {
         // Unlike the other rows of this table, this one answers with the setter's result as JSON.
         answer_json(r, security_prefs::set_device_name(e.env(), id, name, self_name));
       };
     }},
};

}  // namespace

bool handle_prefs_security(const Options& o, Invocation& inv) { return dispatch(kSecurityRows, o, inv); }

}  // namespace desktop::plugins
