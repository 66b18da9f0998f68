// The settings the agent may propose to change: one constant record per
// setting id, saying what kind of value it takes and which preference field
// it writes, the gate that keeps the agent off device-local and
// egress-controlling fields, the checks of a proposed value, and the lookup
// of a template note by id or title. Writing is not done here.
//
// Thread safety: an immutable table and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/vault_indices.hpp"

namespace kelo_core::plugins::agent::setting {

enum class SettingKind : std::uint8_t { Folder = 0, DatePattern = 1, Choice = 2, LocationChoice = 3, Template = 4 };

// The preference field each setting writes.
enum class SettingTarget : std::uint8_t {
  PeriodicNotes = 0,    // "periodic_notes", refined by period and part
  DailyFolder = 1,      // "daily_folder"
  DailyTemplate = 2,    // "daily_template"
  DailyDateFormat = 3,  // "daily_date_format"
  DateFormat = 4,       // "date_format"
  TimeFormat = 5,       // "time_format"
  NewNoteLocation = 6,  // "new_note_location" (the folder of "specific" goes with it)
};
// The preference record's field name of the target.
std::string_view field_name(SettingTarget target) noexcept;

struct SettingIntent {
  SettingKind kind;
  std::span<const std::string_view> choices;  // the two choice kinds only
  std::string_view folder_value;              // LocationChoice: the choice that needs a folder
  SettingTarget target;
  std::string_view period;  // PeriodicNotes: "weekly" or "monthly"
  std::string_view part;    // PeriodicNotes: "folder", "template" or "format"
  std::string_view id;
};

// The outcome of a value check; dispatch keys its refusal texts by it.
enum class ValueCheck : std::uint8_t {
  Empty = 0,
  TooLong = 1,
  ControlChar = 2,
  NotAllowed = 3,
  UnexpectedFolder = 4,
  FolderRequired = 5,
  Valid = 6,
};

// Why the gate refuses a setting.
enum class WriteGateRefusal : std::uint8_t {
  UnknownIntent = 0,  // no setting of the table has that id
  EgressControl = 1,  // the field is a set whose removals do not propagate
  DeviceLocal = 2,    // the field stays on its device
};

// Byte limits of a trimmed value.
inline constexpr std::size_t kFolderLimit = 1024;
inline constexpr std::size_t kPatternLimit = 256;  // date patterns and template references

// The twelve, in their fixed order.
std::span<const SettingIntent> intents() noexcept;
// Byte-exact: no trimming, no case folding, no prefix matching.
const SettingIntent* intent(std::string_view id) noexcept;

// The preference registry's verdict on a field: none when the agent may
// write it (a field the registry does not list included).
std::optional<WriteGateRefusal> registry_gate(std::string_view field) noexcept;

// The intent, or why it may not be written.
kelo::Result<const SettingIntent*, WriteGateRefusal> writable(std::string_view id) noexcept;

// The ids the gate lets through, in input order, each once; the views point
// into the table.
std::vector<std::string_view> offered_ids(std::span<const std::string> ids);

// The value (and the folder of "specific") checked by the intent's kind;
// the checks look at the trimmed text but nothing is changed. Controls are
// U+0000–U+001F and U+007F–U+009F; limits are UTF-8 bytes.
ValueCheck validate(const SettingIntent& intent, std::string_view value, std::optional<std::string_view> folder);
// Empty, TooLong (over 1,024 bytes trimmed), ControlChar or Valid.
ValueCheck validate_folder(std::string_view folder);

// NFC, then full Unicode lower-casing: the form titles are compared in.
std::string fold_title(std::string_view text);

// The one live template a reference names: a note id of a grantable
// template outside the excluded folders, or a title (compared folded) that
// exactly one grantable note outside them carries, that note being a
// template. None otherwise, also when the title is shared.
std::optional<std::string> resolve_template_ref(std::string_view value, const vault_indices::RecordMap& records,
                                                std::span<const std::string> excluded_folders);

// The refusal sent to the model when a template setting's value names no
// one template.
std::string template_ref_message(std::string_view setting_id);

}  // namespace kelo_core::plugins::agent::setting
