/*
 * Holds the fixed table of settings the agent may propose to change, and checks a proposed value
 * against it. An id leads to its table row through intent, or through writable, which also asks
 * the preference classification whether the field may be written; validate then judges the value
 * by the row's kind. For a template that covers the text alone, and resolve_template_ref finds the
 * note it names. The table is constant, so row pointers and ids taken from it stay valid for the
 * whole program.
 */
#include "kelo_core/plugins/agent/setting.hpp"

#include <array>

#include "folder_key.hpp"
#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/prefs/note_settings.hpp"
#include "kelo_core/plugins/prefs/prefs_classification.hpp"

namespace kelo_core::plugins::agent::setting {

namespace {

namespace pc = prefs::prefs_classification;

constexpr std::string_view kLocations[] = {"root", "current", "specific"};
constexpr std::string_view kDateFormats[] = {"system", "iso", "dmy", "mdy", "dmmmy"};
constexpr std::string_view kTimeFormats[] = {"system", "24h", "12h"};

using K = SettingKind;
using T = SettingTarget;
// Each row gives the kind, the allowed choices, the one choice that needs a folder, the target,
// two parts that only the periodic rows fill, and the id. Ids must stay unique, since intent
// returns the first match.
constexpr std::array<SettingIntent, 12> kIntents{{
    {K::Folder, {}, {}, T::DailyFolder, {}, {}, "editor.daily-notes-folder"},
    {K::Folder, {}, {}, T::PeriodicNotes, "weekly", "folder", "editor.weekly-notes-folder"},
    {K::Folder, {}, {}, T::PeriodicNotes, "monthly", "folder", "editor.monthly-notes-folder"},
    {K::Template, {}, {}, T::DailyTemplate, {}, {}, "editor.daily-notes-template"},
    {K::Template, {}, {}, T::PeriodicNotes, "weekly", "template", "editor.weekly-notes-template"},
    {K::Template, {}, {}, T::PeriodicNotes, "monthly", "template", "editor.monthly-notes-template"},
    {K::DatePattern, {}, {}, T::DailyDateFormat, {}, {}, "editor.daily-notes-date-format"},
    {K::DatePattern, {}, {}, T::PeriodicNotes, "weekly", "format", "editor.weekly-notes-date-format"},
    {K::DatePattern, {}, {}, T::PeriodicNotes, "monthly", "format", "editor.monthly-notes-date-format"},
    {K::LocationChoice, kLocations, "specific", T::NewNoteLocation, {}, {}, "files.new-note-location"},
    {K::Choice, kDateFormats, {}, T::DateFormat, {}, {}, "editor.date-format"},
    {K::Choice, kTimeFormats, {}, T::TimeFormat, {}, {}, "editor.time-format"},
}};

// The three checks shared by the free-text kinds, on the trimmed text.
ValueCheck check_setting_text(std::string_view value, std::size_t limit) {
  // Trimming comes first, so padding neither counts towards the limit nor saves a value of white
  // space alone from being Empty. The caller gets only the verdict, not the trimmed text.
  const std::string_view t = kelo_format::title_extract::trim_unicode_ws(value);
  if (t.empty()) return ValueCheck::Empty;
  // The limit is in bytes and inclusive: a text of exactly `limit` bytes passes, and a letter that
  // takes two bytes in UTF-8 counts as two.
  if (t.size() > limit) return ValueCheck::TooLong;
  if (text::has_control_character(t)) return ValueCheck::ControlChar;
  return ValueCheck::Valid;
}

// Compares exactly, with no trimming or case folding: "iso" is a date format, "ISO" and " iso" are
// not.
bool is_setting_choice(const SettingIntent& in, std::string_view value) {
  for (const auto c : in.choices)
    if (c == value) return true;
  return false;
}

}  // namespace

// Gives the field name that registry_gate looks up. The six periodic rows share one target and so
// one name, which means they are allowed or refused together.
std::string_view field_name(SettingTarget target) noexcept {
  switch (target) {
    case T::PeriodicNotes:
      return "periodic_notes";
    case T::DailyFolder:
      return "daily_folder";
    case T::DailyTemplate:
      return "daily_template";
    case T::DailyDateFormat:
      return "daily_date_format";
    case T::DateFormat:
      return "date_format";
    case T::TimeFormat:
      return "time_format";
    // Leaves the switch for the return below it, so the function has a result on every path.
    case T::NewNoteLocation:
      break;
  }
  return "new_note_location";
}

std::span<const SettingIntent> intents() noexcept { return kIntents; }

const SettingIntent* intent(std::string_view id) noexcept {
  for (const auto& i : kIntents)
    if (i.id == id) return &i;
  return nullptr;
}

// An empty result means no refusal, which is also the answer for a field that has no class.
std::optional<WriteGateRefusal> registry_gate(std::string_view field) noexcept {
  const auto cls = pc::class_of(field);
  if (!cls) return std::nullopt;
  if (cls->kind == pc::ClassKind::DeviceLocal) return WriteGateRefusal::DeviceLocal;
  // All three conditions must hold. A shared set union whose removals do propagate is not refused
  // here.
  if (cls->kind == pc::ClassKind::Shared && cls->rule.kind == pc::RuleKind::SetUnion && !cls->rule.removals_propagate)
    return WriteGateRefusal::EgressControl;
  return std::nullopt;
}

// The id is looked up first because the gate needs the row's target. The pointer leads into the
// static table and is not owned by the caller.
kelo::Result<const SettingIntent*, WriteGateRefusal> writable(std::string_view id) noexcept {
  const SettingIntent* in = intent(id);
  if (!in) return kelo::err(WriteGateRefusal::UnknownIntent);
  if (const auto refusal = registry_gate(field_name(in->target))) return kelo::err(*refusal);
  return in;
}

// Keeps the order of first appearance and drops ids that are unknown, refused by the gate or
// repeated.
std::vector<std::string_view> offered_ids(std::span<const std::string> ids) {
  std::vector<std::string_view> out;
  for (const auto& id : ids) {
    const SettingIntent* in = intent(id);
    if (!in || registry_gate(field_name(in->target))) continue;
    bool seen = false;
    for (const auto o : out) seen = seen || o == in->id;
    // The view is taken from the table and not from `ids`, so the result does not depend on the
    // caller's strings staying alive.
    if (!seen) out.push_back(in->id);
  }
  return out;
}

ValueCheck validate_folder(std::string_view folder) { return check_setting_text(folder, kFolderLimit); }

// Only the location choice may come with a folder; the other kinds refuse one before they look at
// the value. A pattern or template is checked as text alone, so Valid does not mean that a
// template of that name exists.
ValueCheck validate(const SettingIntent& in, std::string_view value, std::optional<std::string_view> folder) {
  switch (in.kind) {
    case K::Folder:
      if (folder) return ValueCheck::UnexpectedFolder;
      return check_setting_text(value, kFolderLimit);
    case K::DatePattern:
    case K::Template:
      if (folder) return ValueCheck::UnexpectedFolder;
      return check_setting_text(value, kPatternLimit);
    case K::Choice:
      if (folder) return ValueCheck::UnexpectedFolder;
      return is_setting_choice(in, value) ? ValueCheck::Valid : ValueCheck::NotAllowed;
    case K::LocationChoice:
      break;
  }
  // The choice is judged before the folder. "specific" without a folder gives FolderRequired,
  // "root" with one gives UnexpectedFolder, and an unlisted value gives NotAllowed either way.
  if (!is_setting_choice(in, value)) return ValueCheck::NotAllowed;
  if (value == in.folder_value) return folder ? validate_folder(*folder) : ValueCheck::FolderRequired;
  return folder ? ValueCheck::UnexpectedFolder : ValueCheck::Valid;
}

// Normalising to NFC before lowering makes a composed accent and its decomposed spelling fold to
// the same title.
std::string fold_title(std::string_view t) { return text::default_lower(text::nfc(t)); }

std::optional<std::string> resolve_template_ref(std::string_view value, const vault_indices::RecordMap& records,
                                                std::span<const std::string> excluded_folders) {
  const std::string_view ref = kelo_format::title_extract::trim_unicode_ws(value);
  const auto keys = folder_key::canonical_excluded({excluded_folders.begin(), excluded_folders.end()});
  const auto excluded = [&](const vault_indices::NoteRecord& r) {
    return r.folder && folder_key::folder_matches_excluded(*r.folder, keys);
  };
  // A value shaped like a note id is looked up only as an id and never tried as a title. A
  // missing, excluded, ungrantable or ordinary note gives the same empty answer, so the caller
  // cannot tell which it was.
  if (prefs::note_settings::is_note_id(ref)) {
    const auto it = records.find(std::string(ref));
    if (it == records.end() || excluded(it->second) || !it->second.grantable || !it->second.template_)
      return std::nullopt;
    return std::string(ref);
  }
  const std::string folded = fold_title(ref);
  const std::pair<const std::string, vault_indices::NoteRecord>* found = nullptr;
  for (const auto& entry : records) {
    const auto& r = entry.second;
    if (!r.grantable) continue;
    // The stored key also collapses inner white space, so the exact title
    // the model is told to send is compared in its own folded form as well.
    const bool named = (r.title_key && *r.title_key == folded) || (r.title && fold_title(*r.title) == folded);
    // Excluded notes are passed over before the duplicate test, so a hidden note with the same
    // title does not make the visible one ambiguous.
    if (!named || excluded(r)) continue;
    // A title two notes share names neither: the user cannot tell which was meant.
    if (found) return std::nullopt;
    found = &entry;
  }
  // The template test waits until the walk is over, so an ordinary note counts as a rival: a
  // template and a plain note both titled "Weekly" resolve to nothing.
  if (!found || !found->second.template_) return std::nullopt;
  return found->first;
}

// Names the setting but not the refused value.
std::string template_ref_message(std::string_view setting_id) {
  std::string m = "set_setting refused for `";
  m += setting_id;
  m += "`: that value does not name one live template. It takes a template note: send the template's exact title, "
       "or its note id if you have one.";
  return m;
}

}  // namespace kelo_core::plugins::agent::setting
