// Writing what the person approved of a run's proposal. Time passes between
// the proposal and the approval, so every approved item is checked again
// against the run (still writable, still in scope) and against the vault as
// it is now (readable, not excluded, not moved, not hidden by a bulk
// approval); what still passes is written, every other item is reported with
// one reason. A restore point of every note is taken before any note is
// overwritten, so the whole apply can be undone; settings are written one at
// a time and report the values they replaced.
//
// The routines reach the vault only through the four interfaces below; the
// host implements them on the open vault, the tests on fakes.
//
// Thread safety: each call keeps its working state to itself; the
// interfaces' operations block, so a call runs on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/note_io.hpp"
#include "kelo_core/plugins/agent/records.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/setting.hpp"

namespace kelo_core::plugins::agent {
enum class EditRejection : std::uint8_t;
}

namespace kelo_core::plugins::agent::apply {

// "individual": one item approved on its own; "bulk": all at once.
enum class Approval : std::uint8_t { Individual = 0, Bulk = 1 };
std::string_view to_string(Approval a) noexcept;
// "individual" or "bulk", as a string or in the single-key object form;
// UnknownVariant for any other name.
kelo::Result<Approval, RecordReadError> read_approval(const protocol::json_tree::JsonValue& v);

// Why one approved setting change was not written. The order is fixed.
#define KELO_SETTING_REJECTIONS(X) \
  X(needsOwnAct)                   \
  X(notWritable)                   \
  X(invalidValue)                  \
  X(folderRemoved)                 \
  X(notClearable)                  \
  X(writeFailed)                   \
  X(notProposed)                   \
  X(runStopped)
enum class SettingRejection : std::uint8_t { KELO_SETTING_REJECTIONS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SettingRejection r) noexcept;

struct RefusedEdit {
  std::string note_id;
  std::uint64_t index = 0;  // position in the approved edits
  EditRejection reason{};
  friend bool operator==(const RefusedEdit&, const RefusedEdit&) = default;
};

struct RefusedNewNote {
  std::uint64_t index = 0;  // the index that came with the note
  EditRejection reason{};
  friend bool operator==(const RefusedNewNote&, const RefusedNewNote&) = default;
};

struct RefusedSetting {
  std::string intent_id;
  std::uint64_t index = 0;
  SettingRejection reason{};
  friend bool operator==(const RefusedSetting&, const RefusedSetting&) = default;
};

using RestorePoint = std::pair<std::string, std::string>;  // (note id, snapshot id)
using agent::TextDigest;

struct ApplyOutcome {
  std::uint64_t applied = 0;
  std::vector<RefusedEdit> refused;
  std::vector<std::string> notes_written;  // ascending ids
  std::vector<AppliedSetting> settings_changed;
  std::vector<RefusedSetting> refused_settings;
  std::vector<std::string> notes_created;  // creation order
  std::vector<RefusedNewNote> refused_new_notes;
  std::vector<RestorePoint> restore_points;
  // Not in the JSON form. The index of each created note (same order as
  // notes_created), and the SHA-256 of the text written over each restore
  // point's note (same order as restore_points): an undo puts a note back
  // only while it still holds what the apply wrote, so later writing stays.
  std::vector<std::uint64_t> created_indices;
  std::vector<TextDigest> written_digests;
};
// Keys "applied", "refused", "notesWritten", "settingsChanged",
// "refusedSettings", "notesCreated", "refusedNewNotes", "restorePoints".
nlohmann::ordered_json to_json_value(const ApplyOutcome& o);
nlohmann::ordered_json to_json_value(const RefusedEdit& r);
nlohmann::ordered_json to_json_value(const RefusedNewNote& r);
nlohmann::ordered_json to_json_value(const RefusedSetting& r);

struct SettingsOutcome {
  std::vector<AppliedSetting> changed;
  std::vector<RefusedSetting> refused;
};

class RestorePointTaker {
 public:
  virtual ~RestorePointTaker() = default;
  // One (note id, snapshot id) per id, in the ids' order, or the error that
  // ends the apply before anything is written.
  virtual AgentResult<std::vector<RestorePoint>> capture(std::string_view run_id,
                                                         const std::vector<std::string>& note_ids) = 0;
};

// The values a setting write replaced.
struct PreviousValues {
  std::optional<kelo::SecretString> value;
  std::optional<kelo::SecretString> folder;
};

class PrefWriter {
 public:
  virtual ~PrefWriter() = default;
  // Writes the value (none: clears) and, for the new-note location, the
  // folder; answers what they replaced.
  virtual AgentResult<PreviousValues> write_setting(const setting::SettingIntent& intent,
                                                    const std::optional<std::string>& value,
                                                    const std::optional<std::string>& folder) = 0;
  // True when the folder is registered and may be named; false when the
  // person's removal of it is on record.
  virtual AgentResult<bool> ensure_folder(std::string_view folder) = 0;
};

struct ApplyRequest {
  std::optional<std::string> default_folder;  // where a new note naming none goes
  std::string run_id;
  std::vector<ProposedEdit> edits;                                 // approval order
  std::vector<std::pair<std::uint64_t, ProposedNote>> new_notes;  // (index, note)
  std::vector<std::string> excluded_folders;                      // as the person stored them
  std::set<std::string> known_folder_keys;                        // canonical keys, the top level's "" included
  Approval approval = Approval::Individual;
};

struct ApplyPorts {
  ApplyReader& reader;
  RestorePointTaker& restore;
  BatchWriter& writer;
  const AgentRunState& runs;
};

// Edits and new notes. An error ends the whole apply: IndividualApprovalNotSingle,
// NoSuchRun or Cancelled before anything is read; the restore points' error
// before anything is written; the batch's error before any note is created.
AgentResult<ApplyOutcome> apply_approved(const ApplyRequest& request, ApplyPorts ports);

// Setting changes, each (index, proposed setting). A bulk approval writes
// none of them.
AgentResult<SettingsOutcome> apply_settings_approved(
    const AgentRunState& runs, const std::string& run_id, Approval approval,
    const std::vector<std::pair<std::uint64_t, ProposedSetting>>& settings, PrefWriter& writer);

// Each setting refused with one reason when the stage failed as a whole:
// "runStopped" for NoSuchRun or Cancelled, "needsOwnAct" for
// IndividualApprovalNotSingle, "writeFailed" for any other error.
std::vector<RefusedSetting> refuse_all_settings(const AgentError& stage_error,
                                                const std::vector<std::pair<std::uint64_t, ProposedSetting>>& settings);

// The text holds neither a line feed nor a carriage return.
bool frontmatter_safe(std::string_view text) noexcept;

}  // namespace kelo_core::plugins::agent::apply
