// The apply's writers on the open vault: where each agent-settable setting
// lands in the preference record and how it is read and written there, the
// preference writer of the settings stage, and the restore points taken
// before notes are overwritten.
//
// An apply resolves the vault's directory once, at its start, and every
// write names that directory: should the person switch vaults meanwhile, the
// preference pipeline refuses the directory that is no longer the active
// vault's (and a restore point is refused likewise), so nothing of one
// vault's previous values is written into another.
//
// Thread safety: no state between calls; every operation blocks (the apply
// runs on the blocking pool) and the preference pipeline serialises writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/agent/apply.hpp"
#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::agent::host_commands {

using protocol::prefs::PrefsView;

// The target's current value; none when unset (or the map entry absent).
std::optional<std::string> read_target(const PrefsView& record, const setting::SettingIntent& intent);
// The folder that goes with the value: the new-note location's only.
std::optional<std::string> read_target_folder(const PrefsView& record, const setting::SettingIntent& intent);

// Writes the value (none: clears) into `root`'s record through the setter of
// the intent's target; the folder reaches only the new-note location. With
// `restoring` a template id is written back without the note-id check. Any
// refusal of the setter or the pipeline is WriteFailed.
AgentResult<void> write_target(std::optional<std::string> value, std::optional<std::string> folder,
                               const std::filesystem::path& root, const CommandEnv& env,
                               const setting::SettingIntent& intent, bool restoring);

// The active vault's directory, resolved once for a whole apply or undo;
// SlotNotUnlocked while no vault is unlocked, WriteFailed without one.
AgentResult<std::filesystem::path> pinned_vault_dir(const CommandEnv& env);

// `root`'s record with its origin, the read errors as the write pipeline's.
kelo::Result<prefs::commands::OriginRead, prefs::PrefsWriteError> prefs_read_reporting_origin(
    const std::filesystem::path& root, const CommandEnv& env);

class PrefWriteAdapter final : public apply::PrefWriter {
 public:
  PrefWriteAdapter(const CommandEnv& env, std::filesystem::path root) : env_(env), root_(std::move(root)) {}
  // Fails WriteFailed, writing nothing, when the record does not read or
  // read as defaults: a default is never reported as a previous value.
  AgentResult<apply::PreviousValues> write_setting(const setting::SettingIntent& intent,
                                                   const std::optional<std::string>& value,
                                                   const std::optional<std::string>& folder) override;
  // False, changing nothing, when the person's removal of the folder is on
  // record; otherwise the folder joins deliberate_folders.
  AgentResult<bool> ensure_folder(std::string_view folder) override;

 private:
  const CommandEnv& env_;
  std::filesystem::path root_;
};

}  // namespace kelo_core::plugins::agent::host_commands

namespace kelo_core::plugins::agent::host_adapters {

// Forced snapshots of the note files as they lie on disk, one clock reading
// for all of them. Any failure is RestorePointFailed; snapshots written for
// earlier notes stay in their history.
class RestoreAdapter final : public apply::RestorePointTaker {
 public:
  RestoreAdapter(const CommandEnv& env, std::filesystem::path root) : env_(env), root_(std::move(root)) {}
  AgentResult<std::vector<apply::RestorePoint>> capture(std::string_view run_id,
                                                        const std::vector<std::string>& note_ids) override;

 private:
  const CommandEnv& env_;
  std::filesystem::path root_;
};

}  // namespace kelo_core::plugins::agent::host_adapters
