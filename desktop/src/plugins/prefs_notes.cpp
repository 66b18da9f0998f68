// The adapters of the note, date, folder, calendar and attachment settings.
// Each reads its arguments, takes the session state and the hooks, and runs
// the core's host setter; "set_auto_tag_enabled" also lets the inference
// engines drop their tag models when auto-tagging is switched off.
#include "plugins/prefs_notes.hpp"

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/local_inference.hpp"
#include "kelo_core/prefs.hpp"

namespace desktop::plugins {

namespace {

namespace notes_prefs = kelo_core::plugins::prefs::note_settings;
namespace notes_prefs_sm = kelo_core::plugins::prefs::set_mutation;

// After a successful write with `enabled` false: one job on the blocking
// pool, not awaited, whose outcome nobody reads.
void release_tag_models(App* app) {
  (void)app->runtime().spawn_blocking([app] {
    if (auto inference = app->states().get<kelo_core::plugins::local_inference::LocalInferenceState>()) {
      inference->invalidate_tag_model();
    }
  });
}

// "days": a whole number from 0 to 4294967295, or null or absent.
std::optional<std::uint32_t> read_days(ArgReader& args, std::string_view key) {
  const nlohmann::json* v = args.optional_value(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  args.refuse(key);
  return std::nullopt;
}

}  // namespace

bool handle_prefs_notes(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);

  if (const auto sw = notes_prefs::switch_for_command(c)) {
    const bool enabled = args.boolean("enabled");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, s = *sw, enabled](Responder& r) {
      auto written = notes_prefs::set_switch_from_host(e.env(), s, enabled);
      if (written && s == notes_prefs::Switch::AutoTagEnabled && !enabled) release_tag_models(e.app);
      answer_null(r, written);
    });
    return true;
  }
  if (const auto set = notes_prefs::folder_set_for_command(c)) {
    const nlohmann::json& raw = args.value("mutation");
    if (!args.ok()) return true;
    auto mutation = notes_prefs_sm::parse_set_mutation(raw);
    if (!mutation) {
      args.refuse("mutation");
      return true;
    }
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, f = *set, m = std::move(*mutation)](Responder& r) {
      answer_json(r, notes_prefs::set_folder_set_from_host(e.env(), f, m));
    });
    return true;
  }

  // The remaining setters: their arguments in declared order, then one body.
  std::function<notes_prefs::WriteResult(const kelo_core::CommandEnv&)> body;
  if (c == "set_date_format" || c == "set_time_format" || c == "set_timezone") {
    auto value = args.optional_text("value");
    const auto setter = c == "set_date_format"   ? &notes_prefs::set_date_format_from_host
                        : c == "set_time_format" ? &notes_prefs::set_time_format_from_host
                                                 : &notes_prefs::set_timezone_from_host;
    body = [setter, value](const kelo_core::CommandEnv& env) { return setter(env, value); };
  } else if (c == "set_daily_date_format") {
    auto format = args.text("format");
    body = [format](const kelo_core::CommandEnv& env) {
      return notes_prefs::set_daily_date_format_from_host(env, format);
    };
  } else if (c == "set_daily_folder") {
    auto folder = args.text("folder");
    body = [folder](const kelo_core::CommandEnv& env) { return notes_prefs::set_daily_folder_from_host(env, folder); };
  } else if (c == "set_daily_template") {
    auto id = args.optional_text("templateId");
    body = [id](const kelo_core::CommandEnv& env) { return notes_prefs::set_daily_template_from_host(env, id); };
  } else if (c == "set_new_note_location") {
    auto location = args.optional_text("location");
    auto folder = args.optional_text("folder");
    body = [location, folder](const kelo_core::CommandEnv& env) {
      return notes_prefs::set_new_note_location_from_host(env, location, folder);
    };
  } else if (c == "set_periodic_note_setting") {
    auto period = args.text("period");
    auto setting = args.text("setting");
    auto value = args.optional_text("value");
    body = [period, setting, value](const kelo_core::CommandEnv& env) {
      return notes_prefs::set_periodic_note_setting_from_host(env, period, setting, value);
    };
  } else if (c == "set_calendar_setting") {
    auto setting = args.text("setting");
    auto value = args.optional_text("value");
    body = [setting, value](const kelo_core::CommandEnv& env) {
      return notes_prefs::set_calendar_setting_from_host(env, setting, value);
    };
  } else if (c == "set_reminder_horizon_days") {
    const auto days = read_days(args, "days");
    body = [days](const kelo_core::CommandEnv& env) {
      return notes_prefs::set_reminder_horizon_days_from_host(env, days);
    };
  } else {
    return false;
  }
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) { answer_null(r, body(e.env())); });
  return true;
}

}  // namespace desktop::plugins
