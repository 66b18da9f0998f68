// The front door of the core's "cli_bridge" feature: what the command-line
// bridge may do with the unlocked vault's notes. Every operation reads the
// vault's preferences afresh and refuses when command-line access is off;
// notes in a folder of "cli_excluded_folders", and trashed, deleted and
// template notes, are out of its reach (a hidden note reads as missing).
//
// Thread safety: the operations block on the blocking pool; call them from a
// runtime worker (never from a blocking-pool thread that must stay free).
// The periodic-note lookup and creation hold one process-wide mutex per
// (vault, period kind), taken with no other lock held and before the slot
// map: two requests for the same period never both create a note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::cli_bridge {

// The values are the list order, from 0.
#define KELO_CLI_NOTE_ERROR_KINDS(X) \
  X(NotFound)                        \
  X(FolderExcluded)                  \
  X(InvalidFolder)                   \
  X(UnsupportedPeriod)               \
  X(VaultLocked)                     \
  X(NoteBusy)                        \
  X(DoorDisabled)                    \
  X(Internal)
enum class CliNoteError : std::uint8_t { KELO_CLI_NOTE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(CliNoteError e) noexcept;

// ---- Note text composition ----

// The non-empty "/"-separated segments, unchanged, each followed by "/";
// none when no segment is left (the vault root).
std::optional<std::string> normalize_folder_path(std::string_view path);
// With a folder: a frontmatter block naming it, then the body as given.
std::string compose_plaintext(std::string_view body, const std::optional<std::string>& folder);
// A frontmatter block with the title (always double-quoted) and the folder
// when there is one, then the body.
std::string compose_daily_plaintext(std::string_view body, std::string_view title,
                                    const std::optional<std::string>& folder);

// ---- Scope ----

// Trashed, deleted, template, or in a folder one of `excluded` covers.
bool note_is_out_of_scope(std::string_view text, const std::vector<std::string>& excluded);

// ---- Operations ----

// Refuses unless the vault is unlocked and command-line access is on.
kelo::Result<void, CliNoteError> check_access(const CommandEnv& env);

// The ids in scope, ascending.
kelo::Result<std::vector<std::string>, CliNoteError> list_notes(const CommandEnv& env);
// The same, of the notes in `folder` and the folders below it; an excluded
// folder is refused rather than listed empty.
kelo::Result<std::vector<std::string>, CliNoteError> list_notes_in(const CommandEnv& env, std::string_view folder);
// The whole text; a hidden note is NotFound.
kelo::Result<kelo::SecretString, CliNoteError> show_note(const CommandEnv& env, std::string_view id);

struct SearchHit {
  std::string id;
  std::string title;
};
// The exact pass, or the folded one when no exact hit is in scope. Needs the
// managed search index (env.states).
kelo::Result<std::vector<SearchHit>, CliNoteError> search_notes(const CommandEnv& env, std::string_view query);

// The new note's id.
kelo::Result<std::string, CliNoteError> create_note(const CommandEnv& env, std::string_view body,
                                                    const std::optional<std::string>& folder);

// "daily", "weekly" or "monthly", exactly; anything else is UnsupportedPeriod.
struct PeriodShown {
  kelo::SecretString text;
  bool used_device_clock = false;
  bool created = false;  // the note did not exist and was made now
};
kelo::Result<PeriodShown, CliNoteError> period_show(const CommandEnv& env, std::string_view period);

struct PeriodAppended {
  bool used_device_clock = false;
};
// The text joined at the end of the period's note (made first when missing);
// appends that race each other or a save all land.
kelo::Result<PeriodAppended, CliNoteError> period_append(const CommandEnv& env, std::string_view period,
                                                         std::string_view text);

}  // namespace kelo_core::plugins::cli_bridge
