// The adapters of the note, date, folder, calendar and attachment settings:
// each row reads its arguments and runs the core's setter with the session
// state and the hooks.
#include "plugins/prefs_notes.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/prefs_rows.hpp"

namespace desktop::plugins {

namespace {

namespace notes_prefs = kelo_core::plugins::prefs::note_settings;
using notes_prefs::FolderSet;
using notes_prefs::Switch;
using namespace prefs_rows;

// "days": a whole number from 0 to 4294967295, or null or absent.
std::optional<std::uint32_t> read_days(ArgReader& args, std::string_view key) {
  // There are three outcomes: null or absent gives none and the call stays good, a number in range
  // gives that number, and the rest gives none with the call refused. The two kinds of none look
  // alike to the caller; only the state of `args` tells them apart.
  const nlohmann::json* v = args.optional_value(key);
  if (!v) return std::nullopt;
  // The JSON library stores a parsed non-negative integer as unsigned, so 7 is taken here. The
  // range is compared in 64 bits before the cast, because 4294967296 cast to 32 bits would become
  // 0.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  // A value built in C++ from a signed integer is stored as signed even when it is positive, and
  // is taken here. Unsigned values that were too large also pass `is_number_integer`, but still
  // fail the bounds: 4294967296 is over the upper one, and 18446744073709551615 converts to -1 and
  // is under the lower one.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  // Reached by -1, 7.5, 7.0, "7" and true alike: a float is refused even when it has no fraction.
  args.refuse(key);
  return std::nullopt;
}

// One switch, from "enabled".
template <Switch S>
Body switch_flag(Invocation&, ArgReader& args) {
  // The switch is a template argument, so a further on/off setting that reads "enabled" needs only
  // an enumerator the core handles and a row in the table.
  const bool enabled = args.boolean("enabled");
  return null_answer([enabled](const kelo_core::CommandEnv& env) { return notes_prefs::set_switch(env, S, enabled); });
}

// One folder set, from "mutation"; answers the number of refused additions.
template <FolderSet F>
Body folder_set(Invocation&, ArgReader& args) {
  auto mutation = read_mutation(args);
  // `read_mutation` has already refused the call, either for a missing argument or for one that
  // does not parse, so no second refusal is made here.
  if (!mutation) return {};
  // This does not go through `null_answer`, which would drop the count that the setter returns.
  return [m = std::move(*mutation)](const CallEnv& e, Responder& r) {
    answer_json(r, notes_prefs::set_folder_set_from_host(e.env(), F, m));
  };
}

// The rows using `kValue` need it as a named constant: the key is a template parameter taken by
// reference, which a string literal cannot fill.
constexpr CommandRow kNoteRows[] = {
    {"set_reminders_enabled", Needs::StateAndHooks, switch_flag<Switch::RemindersEnabled>},
    {"set_reminder_show_text", Needs::StateAndHooks, switch_flag<Switch::ReminderShowText>},
    {"set_attachment_ocr_enabled", Needs::StateAndHooks, switch_flag<Switch::AttachmentOcrEnabled>},
    {"set_attachment_compression_enabled", Needs::StateAndHooks, switch_flag<Switch::AttachmentCompressionEnabled>},
    {"set_transcription_enabled", Needs::StateAndHooks, switch_flag<Switch::TranscriptionEnabled>},
    {"set_folder_notes_enabled", Needs::StateAndHooks, switch_flag<Switch::FolderNotesEnabled>},
    {"set_archive_disabled", Needs::StateAndHooks, switch_flag<Switch::ArchiveDisabled>},
    {"set_auto_tag_enabled", Needs::StateAndHooks, switch_flag<Switch::AutoTagEnabled>},
    {"set_cli_enabled", Needs::StateAndHooks, switch_flag<Switch::CliEnabled>},
    {"set_deliberate_folders", Needs::StateAndHooks, folder_set<FolderSet::Deliberate>},
    {"set_attachment_folders", Needs::StateAndHooks, folder_set<FolderSet::Attachment>},
    {"set_archived_folders", Needs::StateAndHooks, folder_set<FolderSet::Archived>},
    {"set_cli_excluded_folders", Needs::StateAndHooks, folder_set<FolderSet::CliExcluded>},
    {"set_date_format", Needs::StateAndHooks, optional_text<kValue, &notes_prefs::set_date_format_from_host>},
    {"set_time_format", Needs::StateAndHooks, optional_text<kValue, &notes_prefs::set_time_format_from_host>},
    {"set_timezone", Needs::StateAndHooks, optional_text<kValue, &notes_prefs::set_timezone_from_host>},
    {"set_daily_date_format", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // The format is required here, unlike in the three rows above, where null or an absent
       // value reaches the setter as none.
       return null_answer([format = args.text("format")](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_daily_date_format_from_host(env, format);
       });
     }},
    {"set_daily_folder", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       return null_answer([folder = args.text("folder")](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_daily_folder_from_host(env, folder);
       });
     }},
    {"set_daily_template", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // The id is optional: null or absent is handed to the setter as none, not as an empty text.
       return null_answer([id = args.optional_text("templateId")](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_daily_template_from_host(env, id);
       });
     }},
    {"set_new_note_location", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // Each of the two may be missing without the other. No combination is checked here; the
       // core's setter gets both as they were read, in one call.
       auto location = args.optional_text("location");
       auto folder = args.optional_text("folder");
       return null_answer([location, folder](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_new_note_location_from_host(env, location, folder);
       });
     }},
    {"set_periodic_note_setting", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // Period and setting are required texts and only the value may be none. The names are not
       // checked against a list here, so the setter's error is what answers an unknown one.
       auto period = args.text("period");
       auto setting = args.text("setting");
       auto value = args.optional_text("value");
       return null_answer([period, setting, value](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_periodic_note_setting_from_host(env, period, setting, value);
       });
     }},
    {"set_calendar_setting", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // As with the periodic notes, the setting's name is passed on unchecked and a missing value
       // goes through as none.
       auto setting = args.text("setting");
       auto value = args.optional_text("value");
       return null_answer([setting, value](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_calendar_setting_from_host(env, setting, value);
       });
     }},
    {"set_reminder_horizon_days", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // The capture's initializer runs while the row reads its arguments, not when the body runs,
       // so a bad "days" is refused on `args` before the body is handed back.
       return null_answer([days = read_days(args, "days")](const kelo_core::CommandEnv& env) {
         return notes_prefs::set_reminder_horizon_days_from_host(env, days);
       });
     }},
};

}  // namespace

// True means the call was one of these rows; on false, `handle_prefs` tries the security table
// next.
bool handle_prefs_notes(const Options& o, Invocation& inv) { return dispatch(kNoteRows, o, inv); }

}  // namespace desktop::plugins
