/*
 * Answers the reminder commands on a platform without reminders: no path here resolves a call, and
 * a recognised command ends in a refused argument, an invalid instant or the unsupported answer.
 * Arguments are still checked before anything is spawned, so a malformed call is told apart from
 * an unsupported one. For scheduling, the spawned body parses the instant before it gives the
 * unsupported answer.
 */
#include "desktop/plugins/reminders.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/command_args.hpp"

namespace desktop::reminders {

namespace {

// Two or four ASCII digits as a number; none for any other byte (a sign
// included, which a number parser would take).
std::optional<int> reminder_digits(std::string_view field) noexcept {
  // "07" runs 0, then 0 * 10 + 7 = 7. An empty field would give 0, but the callers pass two or
  // four characters, which also keeps the int from overflowing.
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

nlohmann::json reminder_unsupported() { return {{"kind", "unsupported"}, {"platform", "linux"}}; }

// The `reminder` argument: an object whose id, at and label are strings.
// Its `at` text, or none after the call was refused.
std::optional<std::string> reminder_at(ArgReader& args) {
  const nlohmann::json& reminder = args.value("reminder");
  if (!args.ok()) return std::nullopt;
  const auto text_member = [&](const char* key) {
    const auto it = reminder.find(key);
    return it != reminder.end() && it->is_string();
  };
  // The object test comes first, so the members are looked up in an object only; id and label are
  // checked though just `at` is used.
  if (!reminder.is_object() || !text_member("id") || !text_member("at") || !text_member("label")) {
    args.refuse("reminder");
    return std::nullopt;
  }
  return reminder.at("at").get<std::string>();
}

bool handle_reminders(Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "reminders_schedule") {
    ArgReader args(inv);
    auto at = reminder_at(args);
    if (!at) return true;
    inv.spawn([at = std::move(*at)](Responder& r) {
      if (!WallClock::parse(at)) return r.reject(nlohmann::json{{"at", at}, {"kind", "invalid_instant"}});
      r.reject(reminder_unsupported());
    });
    return true;
  }
  if (c == "reminders_cancel") {
    // The id is read for its check alone; its value is dropped.
    ArgReader args(inv);
    (void)args.text("id");
    if (!args.ok()) return true;
  } else if (c != "reminders_list_pending" && c != "reminders_permission_status" &&
             c != "reminders_request_permission") {
    return false;
  }
  inv.spawn([](Responder& r) { r.reject(reminder_unsupported()); });
  return true;
}

}  // namespace

std::optional<WallClock> WallClock::parse(std::string_view text) noexcept {
  // Accepts the shape "2031-04-09T07:05". The length is tested first, which keeps the indexing
  // here and the substr calls below in range.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':')
    return std::nullopt;
  const auto year = reminder_digits(text.substr(0, 4));
  const auto month = reminder_digits(text.substr(5, 2));
  const auto day = reminder_digits(text.substr(8, 2));
  const auto hour = reminder_digits(text.substr(11, 2));
  const auto minute = reminder_digits(text.substr(14, 2));
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  // The fields hold digits only and cannot be negative, so hour and minute need just an upper
  // bound.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
  return WallClock{*year, *month, *day, *hour, *minute};
}

Plugin init() {
  Plugin p;
  p.name = kPluginName;
  p.handler = handle_reminders;
  return p;
}

}  // namespace desktop::reminders
