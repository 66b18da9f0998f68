// The adapters of the screen-capture, auto-lock, command-line rate-limit,
// icon, label, developer-mode and device-name settings. The core setters act
// on the running program themselves (through the hooks and the session
// state), after their write.
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/prefs/security_settings.hpp"
#include "plugins/prefs_notes.hpp"

namespace desktop::plugins {

namespace {

namespace security_prefs = kelo_core::plugins::prefs::security_settings;

// "seconds": a whole number from 0 to 4294967295, required.
std::uint32_t read_seconds(ArgReader& args, std::string_view key) {
  const nlohmann::json& v = args.value(key);
  if (!args.ok()) return 0;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  args.refuse(key);
  return 0;
}

}  // namespace

bool handle_prefs_security(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  std::function<void(const kelo_core::CommandEnv&, Responder&)> body;
  if (c == "set_screen_capture_protection" || c == "set_developer_mode") {
    const bool enabled = args.boolean("enabled");
    const auto setter = c == "set_developer_mode" ? &security_prefs::set_developer_mode_from_host
                                                  : &security_prefs::set_screen_capture_protection_from_host;
    body = [setter, enabled](const kelo_core::CommandEnv& env, Responder& r) { answer_null(r, setter(env, enabled)); };
  } else if (c == "set_cli_rate_limit_disabled") {
    const bool disabled = args.boolean("disabled");
    body = [disabled](const kelo_core::CommandEnv& env, Responder& r) {
      answer_null(r, security_prefs::set_cli_rate_limit_disabled_from_host(env, disabled));
    };
  } else if (c == "set_auto_lock_timeout") {
    const std::uint32_t seconds = read_seconds(args, "seconds");
    body = [seconds](const kelo_core::CommandEnv& env, Responder& r) {
      answer_null(r, security_prefs::set_auto_lock_timeout_from_host(env, seconds));
    };
  } else if (c == "vault_set_icon") {
    auto icon = args.optional_text("icon");
    body = [icon](const kelo_core::CommandEnv& env, Responder& r) {
      answer_null(r, security_prefs::vault_set_icon_from_host(env, icon));
    };
  } else if (c == "vault_set_label") {
    auto label = args.optional_text("label");
    body = [label](const kelo_core::CommandEnv& env, Responder& r) {
      answer_null(r, security_prefs::vault_set_label_from_host(env, label));
    };
  } else if (c == "set_device_name") {
    auto id = args.text("deviceIdHex");
    auto name = args.text("name");
    const nlohmann::json* self = args.optional_value("selfName");
    if (self && !self->is_boolean()) args.refuse("selfName");
    const bool self_name = self && self->is_boolean() && self->get<bool>();
    body = [id, name, self_name](const kelo_core::CommandEnv& env, Responder& r) {
      answer_json(r, security_prefs::set_device_name(env, id, name, self_name));
    };
  } else {
    return false;
  }
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) { body(e.env(), r); });
  return true;
}

}  // namespace desktop::plugins
