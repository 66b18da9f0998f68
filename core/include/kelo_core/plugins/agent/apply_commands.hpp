// The two commands through which the window applies what the person approved
// of a run and takes it back: `agent_apply` keeps only what the run's session
// really proposed, writes it (notes through the apply routine with restore
// points first, settings one at a time) and records the run for undo;
// `agent_undo` puts the recorded notes back to their restore points and the
// settings to their previous values, leaving alone every note the person has
// written in since.
//
// Both resolve the vault's directory once, at their start, and name it in
// every write: a vault switch halfway through makes the rest fail, never
// lands one vault's values in another. Both tell the window that notes
// changed with "kelo://agent-notes-changed" (payload null).
//
// Thread safety: both block (note and preference I/O) and run on their
// caller's thread; the run table and the session table lock themselves and
// no lock is held across a command. Two applies of one run are kept apart by
// the session's `applying` flag, which also keeps steps of the run out while
// it is up; two undos of one run by the applied-run
// slot, which only one of them can take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/plugins/agent/apply.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/sessions.hpp"

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::agent::host_commands {

inline constexpr std::string_view kNotesChangedEvent = "kelo://agent-notes-changed";

struct ApplyArgs {
  std::string run_id;
  std::vector<ProposedEdit> approved;
  std::vector<std::uint64_t> approved_new_notes;  // positions in the session's proposed new notes
  std::vector<ProposedSetting> approved_settings;
  apply::Approval approval = apply::Approval::Individual;
};

// The whole apply. Needs `env.states->live_sessions` for note writes and
// reads `env.states->vault_indices` when present. Refuses with
// StepAlreadyRunning while another apply or a step of the run works (a step
// holds the run's proposal outside its session). An approved edit
// or setting the session never proposed is refused "notProposed" (an edit's
// "noteId" empty, its position as sent). Emits the event on success; logs
// "agent_apply_refused" on failure.
AgentResult<apply::ApplyOutcome> apply_from_host(const CommandEnv& env, const ApplyArgs& args, AgentRunState& runs,
                                                 sessions::AgentSessionState& sessions);
// The same without the event and the failure log.
AgentResult<apply::ApplyOutcome> apply_from_host_inner(const CommandEnv& env, const ApplyArgs& args,
                                                       AgentRunState& runs, sessions::AgentSessionState& sessions);

struct AgentUndoResult {
  std::uint64_t reverted = 0;
  std::vector<std::string> failed;  // note ids, then setting intent ids
  std::uint64_t notes_created_not_reverted = 0;
  std::uint64_t settings_reverted = 0;
};
// Keys "reverted", "failed", "notesCreatedNotReverted", "settingsReverted".
nlohmann::ordered_json to_json_value(const AgentUndoResult& r);

// Needs an unlocked vault only (switching the assistant off does not stop an
// undo). A note is put back only while its text is still the one the apply
// wrote; a note written since, a pruned restore point or a setting that does
// not write back is listed in "failed" and recorded again for a later undo,
// unless another run's record has taken the slot meanwhile (then dropped,
// with a warning). Emits the event once the items were worked through.
AgentResult<AgentUndoResult> undo_from_host(const CommandEnv& env, const std::string& run_id, AgentRunState& runs);

}  // namespace kelo_core::plugins::agent::host_commands
