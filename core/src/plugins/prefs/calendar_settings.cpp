// The calendar settings and the reminder horizon of note_settings.hpp.
#include <charconv>
#include <cstdint>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/calendar_zone.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/store.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::prefs::note_settings {

namespace {

constexpr std::string_view kCalendarsPrefix = "calendars.";

// Covers the C0 controls 0x00 to 0x1F, then DEL at 0x7F and the C1 controls up to 0x9F. It takes a
// decoded code point, not a UTF-8 byte.
bool calendar_name_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool calendar_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII digits only, and an empty text fails. That makes a lone sign such as "-" fail in
// is_calendar_order, where nothing is left once the sign is removed.
bool calendar_all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!calendar_digit(c)) return false;
  }
  return true;
}

// What a key names and which rule its value follows.
enum class CalendarRule : std::uint8_t { WallClock, CalendarName, TimeZone, One, Token, Order, Lead, Unknown };

// Both views point into the setting key or a string literal, so a CalendarKey must not outlive the
// key it was built from. An empty `name` means the key carries no calendar name, and the setter
// then skips the name check.
struct CalendarKey {
  std::string_view label;  // the log's `entry`: never the calendar's name
  std::optional<std::string_view> name;
  CalendarRule rule = CalendarRule::Unknown;
};

// Returns nothing for a key outside the known families, which refuses setting and clearing alike.
// A registry key with an unfamiliar field still classifies, as CalendarRule::Unknown:
// "calendars.Work.foo" can be given no value, but the entry can be cleared.
std::optional<CalendarKey> classify_calendar_key(std::string_view key) {
  if (key == "day_reminder_anchor") return CalendarKey{"anchor", std::nullopt, CalendarRule::WallClock};
  // The 8 is the length of "colours.", as the 7 below is that of "hidden.". The rest is taken
  // whole, dots included, and may be empty; the setter's name check turns an empty name down.
  if (key.starts_with("colours.")) return CalendarKey{"colour", key.substr(8), CalendarRule::Token};
  if (key.starts_with("hidden.")) return CalendarKey{"hidden", key.substr(7), CalendarRule::One};
  if (const auto entry = calendar_registry_entry(key)) {
    const auto [name, field] = *entry;
    if (field == "order") return CalendarKey{"calendar", name, CalendarRule::Order};
    if (field == "colour") return CalendarKey{"colour", name, CalendarRule::Token};
    if (field == "hidden") return CalendarKey{"hidden", name, CalendarRule::One};
    if (field == "timezone") return CalendarKey{"calendar", name, CalendarRule::TimeZone};
    if (field == "default_reminders") return CalendarKey{"calendar", name, CalendarRule::Lead};
    return CalendarKey{"calendar", name, CalendarRule::Unknown};
  }
  // These keys have no trailing dot or name part, so they match only as whole strings and are
  // stored without a name to check.
  if (key == "default_calendar") return CalendarKey{"default", std::nullopt, CalendarRule::CalendarName};
  if (key == "default_timezone") return CalendarKey{"default", std::nullopt, CalendarRule::TimeZone};
  if (key == "calendar_model_version") return CalendarKey{"default", std::nullopt, CalendarRule::One};
  return std::nullopt;
}

// The switch has no default, so a compiler that warns on unhandled enumerators will point here
// when a rule is added. Under `One` only "1" can be stored; "0" is refused, and the other state is
// reached by clearing the entry.
bool calendar_value_passes(CalendarRule rule, std::string_view value) {
  switch (rule) {
    case CalendarRule::WallClock:
      return is_wall_clock_hm(value);
    case CalendarRule::CalendarName:
      return is_legal_calendar_name(value);
    case CalendarRule::TimeZone:
      return is_known_timezone(value);
    case CalendarRule::One:
      return value == "1";
    case CalendarRule::Token:
      return is_token_name(value);
    case CalendarRule::Order:
      return is_calendar_order(value);
    case CalendarRule::Lead:
      return is_reminder_lead(value);
    case CalendarRule::Unknown:
      return false;
  }
  return false;
}

}  // namespace

// Accepts 1 to 64 characters of lower-case ASCII letters, digits and hyphens, with no hyphen in
// front. "dark-blue" passes, while "-blue" and "Blue" fail.
bool is_token_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || calendar_digit(c);
    if (!alnum && (i == 0 || c != '-')) return false;
  }
  return true;
}

// Needs the full five-character form, from "00:00" to "23:59". "9:30" fails on its length, and
// "24:00" fails the range test with hours at 24.
bool is_wall_clock_hm(std::string_view text) noexcept {
  if (text.size() != 5 || text[2] != ':') return false;
  // The digit checks must come before the arithmetic below, which subtracts '0' from each
  // character without looking at it again.
  if (!calendar_all_digits(text.substr(0, 2)) || !calendar_all_digits(text.substr(3, 2))) return false;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  return hours <= 23 && minutes <= 59;
}

// Accepts an optional single sign and digits that fit a signed 64-bit integer. "+7" is parsed as
// "7" and "-7" as "-7"; "+-7" fails because "-7" is not all digits. "9223372036854775808" is one
// past the maximum, so from_chars reports an error, yet the same digits with a minus in front fit.
bool is_calendar_order(std::string_view text) noexcept {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (!calendar_all_digits(digits)) return false;
  // from_chars takes no "+", so the sign is put back only for a minus.
  const std::string_view number = negative ? text : digits;
  std::int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  return ec == std::errc() && end == number.data() + number.size();
}

// One to four digits followed by a single unit letter in either case, such as "15m" or "2D". The
// length limits of 2 and 5 count the unit as well.
bool is_reminder_lead(std::string_view text) noexcept {
  if (text.size() < 2 || text.size() > 5) return false;
  const char unit = text.back();
  if (unit != 'd' && unit != 'D' && unit != 'h' && unit != 'H' && unit != 'm' && unit != 'M') return false;
  const std::string_view amount = text.substr(0, text.size() - 1);
  return calendar_all_digits(amount) && amount != "0";
}

// The length limit counts bytes, not characters, so a name in a multi-byte script reaches 255
// sooner. Surrounding whitespace is detected by comparing lengths: trimming " Work" shortens it,
// so the name is refused rather than silently changed.
bool is_legal_calendar_name(std::string_view name) {
  if (name.empty() || name.size() > 255 ||
      kelo_format::title_extract::trim_unicode_ws(name).size() != name.size())
    return false;
  // Dots inside a name stay legal, which is why calendar_registry_entry has to split at the last
  // dot.
  if (name == "." || name == ".." || name.ends_with('.') || name.find('/') != std::string_view::npos) return false;
  // Walks code points, because raw UTF-8 continuation bytes overlap the C1 range: "À" is the bytes
  // C3 80, and 80 alone would look like a control character.
  for (std::size_t i = 0; i < name.size();) {
    const auto d = kelo::utf8::decode_one(name.substr(i));
    if (calendar_name_control(d.cp)) return false;
    i += d.len;
  }
  return true;
}

bool is_known_timezone(std::string_view name) {
  return vault_indices::calendar::Zone::locate(name).has_value();
}

// Splits "calendars.<name>.<field>" at the last dot, so a name may hold dots itself:
// "calendars.Work.Home.order" gives "Work.Home" and "order". The returned views point into `key`.
std::optional<std::pair<std::string_view, std::string_view>> calendar_registry_entry(std::string_view key) noexcept {
  if (!key.starts_with(kCalendarsPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kCalendarsPrefix.size());
  const auto dot = rest.rfind('.');
  // A missing dot or an empty name is no registry entry. An empty field does get through, as in
  // "calendars.Work.", and is classified as Unknown.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair{rest.substr(0, dot), rest.substr(dot + 1)};
}

// Checks the key, then the name inside it, then the value, and returns InvalidValue before any
// file is touched. Passing no value clears the entry: that skips the value rule, but the key and
// the name must still pass.
WriteResult set_calendar_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view setting,
                                          std::optional<std::string> value) {
  const auto invalid = [] { return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue)); };
  const auto key = classify_calendar_key(setting);
  if (!key) return invalid();
  if (key->name && !is_legal_calendar_name(*key->name)) return invalid();
  if (value && !calendar_value_passes(key->rule, *value)) return invalid();

  const bool cleared = !value;
  // The callback gets the record as currently stored and changes one map entry, so the other
  // calendar settings survive. Clearing an entry that is not there succeeds too, and the blob is
  // written again all the same.
  auto written = commands::update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks,
                                                 [&](protocol::prefs::PrefsView& record) {
                                                   if (value) {
                                                     record.calendar_settings.insert_or_assign(std::string(setting),
                                                                                               *value);
                                                   } else {
                                                     record.calendar_settings.erase(std::string(setting));
                                                   }
                                                 });
  if (written) {
    // Logged only once the write has succeeded, and without the value.
    kelo::log::info(commands::kLogTarget, "",
                    {{"event", "prefs_written"},
                     {"field", "calendar_settings"},
                     {"entry", key->label},
                     {"cleared", cleared}});
  }
  return written;
}

WriteResult set_calendar_setting_from_host(const CommandEnv& env, std::string_view setting,
                                           std::optional<std::string> value) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_calendar_setting_with_dir(*root, env, setting, std::move(value));
}

// An empty `days` is stored as an empty setting, not as zero.
WriteResult set_reminder_horizon_days_with_dir(const fs::path& root, const CommandEnv& env,
                                               std::optional<std::uint32_t> days) {
  auto written = commands::update_prefs_with_dir(
      root, env.io, env.host, env.state, env.hooks,
      [&](protocol::prefs::PrefsView& record) { record.reminder_horizon_days = days; });
  if (!written) return written;
  // The "value" field appears only when a number was set, so a log line without it records a
  // clear.
  if (days) {
    kelo::log::info(commands::kLogTarget, "",
                    {{"event", "prefs_written"}, {"field", "reminder_horizon_days"}, {"value", *days}});
  } else {
    kelo::log::info(commands::kLogTarget, "", {{"event", "prefs_written"}, {"field", "reminder_horizon_days"}});
  }
  return written;
}

// A failure to find the active vault's directory is returned unchanged, and nothing is written.
WriteResult set_reminder_horizon_days_from_host(const CommandEnv& env, std::optional<std::uint32_t> days) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_reminder_horizon_days_with_dir(*root, env, days);
}

}  // namespace kelo_core::plugins::prefs::note_settings
