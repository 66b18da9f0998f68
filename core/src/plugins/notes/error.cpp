/*
 * Turns the note commands' typed errors into names and JSON. The to_string overloads look an enum
 * value up by position in a table of names, and to_json_value builds the error object from that
 * name, adding a detail field for input/output failures and for an oversized title batch. to_json
 * only assigns that result, which is the hook nlohmann::json finds when it converts a value. The
 * templates are defined here and instantiated near the end, so a new error kind needs a table, an
 * overload and an instantiation line.
 */
#include "kelo_core/notes.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::notes::error {
namespace {

// The enumerator's numeric value is the index. A value past the end gives "Unknown" instead of
// reading outside the array, and a negative one becomes a huge std::size_t and ends the same way.
template <std::size_t N, class Kind>
std::string_view name_in(const std::array<std::string_view, N>& names, Kind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < N ? names[i] : std::string_view("Unknown");
}

// The position of a name must equal the value of its enumerator: value 3 gives "PlaintextTooLarge"
// here. A name inserted in the middle shifts those after it, and a missing one leaves an empty
// view at the end without a compile error.
constexpr std::array<std::string_view, 11> kUpdate = {
    "VaultNotUnlocked", "InvalidNoteId", "NoteNotFound", "PlaintextTooLarge", "CannotDecrypt",
    "NotesDirNotADirectory", "Io", "JoinFailure", "BaseMismatch", "LiveSessionOpen", "InvalidPlaintextEncoding"};
constexpr std::array<std::string_view, 9> kRead = {
    "NoteNotFound", "InvalidNoteId", "VaultNotUnlocked", "CannotDecrypt", "InvalidPlaintextEncoding",
    "NotesDirNotADirectory", "Io", "JoinFailure", "PlaintextTooLarge"};
constexpr std::array<std::string_view, 7> kDelete = {
    "VaultNotUnlocked", "InvalidNoteId", "NoteNotFound", "NotesDirNotADirectory", "Io", "JoinFailure",
    "LiveSessionOpen"};
constexpr std::array<std::string_view, 4> kList = {"VaultNotUnlocked", "NotesDirNotADirectory", "Io",
                                                   "JoinFailure"};
constexpr std::array<std::string_view, 5> kTitleBatch = {"VaultNotUnlocked", "NotesDirNotADirectory",
                                                         "BatchTooLarge", "Io", "JoinFailure"};
constexpr std::array<std::string_view, 5> kTitle = {"CannotDecrypt", "NoteNotFound", "Io", "JoinFailure",
                                                    "PlaintextTooLarge"};
constexpr std::array<std::string_view, 7> kCreate = {
    "VaultNotUnlocked", "NoteAlreadyExists", "PlaintextTooLarge", "NotesDirNotADirectory", "Io", "JoinFailure",
    "InvalidPlaintextEncoding"};
// Positions are not shared between tables: "JoinFailure" is 8 here but 7 in kUpdate, so a value of
// one kind must not be looked up in another kind's table.
constexpr std::array<std::string_view, 13> kBatch = {
    "VaultNotUnlocked", "InvalidNoteId", "NoteNotFound", "PlaintextTooLarge", "CannotDecrypt",
    "NotesDirNotADirectory", "Io", "CommittedPendingPublish", "JoinFailure", "LiveSessionOpen", "DuplicateNoteId",
    "InvalidPlaintextEncoding", "BaseChanged"};
// The locked case is spelled "VaultLocked" in this table, while the others that have it say
// "VaultNotUnlocked"; code that matches on names has to know both.
constexpr std::array<std::string_view, 15> kSetField = {
    "VaultLocked", "InvalidNoteId", "NoteNotFound", "CannotDecrypt", "NotApproved", "FieldNotDeclared",
    "FieldReserved", "FieldChanged", "InvalidField", "ValueHasLineBreak", "ValueTooLarge", "LiveSessionOpen",
    "PrefsUnreadable", "Io", "JoinFailure"};

}  // namespace

std::string_view to_string(NoteUpdateErrorKind k) noexcept { return name_in(kUpdate, k); }
std::string_view to_string(NoteReadErrorKind k) noexcept { return name_in(kRead, k); }
std::string_view to_string(NoteDeleteErrorKind k) noexcept { return name_in(kDelete, k); }
std::string_view to_string(NoteListErrorKind k) noexcept { return name_in(kList, k); }
std::string_view to_string(NoteTitleBatchErrorKind k) noexcept { return name_in(kTitleBatch, k); }
std::string_view to_string(NoteTitleErrorKind k) noexcept { return name_in(kTitle, k); }
std::string_view to_string(NoteCreateErrorKind k) noexcept { return name_in(kCreate, k); }
std::string_view to_string(NoteBatchErrorKind k) noexcept { return name_in(kBatch, k); }
std::string_view to_string(NoteSetFieldErrorKind k) noexcept { return name_in(kSetField, k); }

template <class Kind>
nlohmann::json to_json_value(const NoteCommandError<Kind>& e) {
  // The type of e.kind selects the to_string overload, and with it the table.
  const std::string_view name = to_string(e.kind);
  if (carries_io(e.kind)) {
    return kelo::command_error_json(name, nlohmann::json{{"io_error_kind", kelo_format::to_string(e.io)}});
  }
  // Compared by name because this template is built for kinds that have no such enumerator; only
  // kTitleBatch holds this name, so the cap appears for that kind alone.
  if (name == "BatchTooLarge") return kelo::command_error_json(name, nlohmann::json{{"cap", kTitleBatchCap}});
  return kelo::command_error_json(name);
}

template <class Kind>
void to_json(nlohmann::json& j, const NoteCommandError<Kind>& e) {
  j = to_json_value(e);
}

// The template bodies live in this source file, so other translation units can link only against
// the kinds instantiated through this macro.
#define KELO_NOTE_ERROR_INSTANCE(Kind)                                               \
  template nlohmann::json to_json_value<Kind>(const NoteCommandError<Kind>&); \
  template void to_json<Kind>(nlohmann::json&, const NoteCommandError<Kind>&);
KELO_NOTE_ERROR_INSTANCE(NoteUpdateErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteReadErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteDeleteErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteListErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteTitleBatchErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteTitleErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteCreateErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteBatchErrorKind)
KELO_NOTE_ERROR_INSTANCE(NoteSetFieldErrorKind)
#undef KELO_NOTE_ERROR_INSTANCE

}  // namespace kelo_core::plugins::notes::error
