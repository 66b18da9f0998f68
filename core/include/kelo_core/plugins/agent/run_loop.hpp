// One step of an agent run: the model is asked, its reply is cut into
// actions, each action is answered with fixed texts and may add to what the
// step proposes, until the model finishes, asks for more scope, stalls, the
// user cancels or the turn cap is reached. Nothing is written to the vault
// here; the step hands back its proposal.
//
// Every text the model reads is one of the fixed strings of this module or of
// the prompt; note, file, memory and reply text travel only as Data parts.
//
// Thread safety: a step runs on one thread (the blocking pool); the inputs it
// borrows are used from that thread only. The run table locks on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/plugins/agent/engine.hpp"
#include "kelo_core/plugins/agent/protocol.hpp"
#include "kelo_core/plugins/agent/records.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/agent/tools.hpp"

namespace kelo_core::plugins::agent {

class MemoryStore;

struct LoopProgress {
  std::optional<std::uint64_t> chars_off_device;
  std::uint64_t iteration = 0;
  std::uint64_t notes_read = 0;
};

// What the caller hands a step: the model, readers and sources are borrowed
// and must outlive it; the lists are the step's own.
struct LoopInputs {
  AgentEngine& engine;
  NoteReader& reader;
  ScopeSearcher& searcher;
  const vault_indices::RecordMap& records;
  ExclusionSource& exclusions;
  std::vector<Message> history;
  std::vector<Message> documents;
  std::vector<std::string> offered;  // setting ids, before `offered_ids`
  std::function<void(const LoopProgress&)> progress;
  CalendarReader* calendar = nullptr;
  MemoryStore* memory = nullptr;
  AttachmentScopeSource* files = nullptr;
  std::optional<std::string> language;
  // Every grant the run received (its start and each approved request): a
  // whole-folder or vault grant is what reaches a file no note embeds.
  std::vector<ScopeGrant> grants;
};

// The step as one turn's actions see it.
struct Turn {
  AgentRunState& runs;
  std::string run_id;
  const LoopInputs& inputs;
  std::vector<std::string> offered;  // after `offered_ids`
  std::vector<Message>& transcript;
  Proposal& proposal;
  std::set<std::string>& call_keys;
  std::set<std::string>& read_set;
  std::uint64_t notes_read = 0;
  std::uint64_t memories_written = 0;
  bool productive = false;

  // none: go on with the next action.
  AgentResult<std::optional<LoopEnd>> dispatch(const AgentAction& action);
  AgentResult<bool> cancelled() const;
};

struct LoopOutcome {
  std::optional<std::uint64_t> chars_off_device;
  Proposal proposal;
  LoopEnd end;
  std::uint64_t iterations = 0;
  std::uint64_t notes_read = 0;
  std::uint64_t memories_written = 0;
};

// A step can make at most this many model calls.
inline constexpr std::uint64_t kMaxReplies = 24;
// Barren turns in a row that stall a step.
inline constexpr std::uint32_t kStallStreak = 3;

// `transcript` and `read_set` belong to the run and carry over between its
// steps; the request is given to every model call and never stored.
AgentResult<LoopOutcome> drive_inner(std::string_view run_id, std::string_view request, AgentRunState& runs,
                                     std::vector<Message>& transcript, const LoopInputs& inputs,
                                     std::set<std::string>& read_set);

// The files the run may read, in the source's order; any failure gives none.
std::vector<FileScopeEntry> files_in_reach(const LoopInputs& inputs, const AgentRunState& runs, std::string_view run_id);
// One line per file; none for no files.
std::optional<std::string> render_files(const std::vector<FileScopeEntry>& files);

// The body the step commands answer the window with.
struct AgentStepResult {
  AgentRunView view;
  Proposal proposal;
  LoopEnd end;
  std::uint64_t iterations = 0;
  std::uint64_t notes_read = 0;
  std::optional<std::uint64_t> chars_off_device;
  std::uint64_t excluded_count = 0;
  std::uint64_t memory_updated = 0;
};
nlohmann::ordered_json to_json_value(const AgentStepResult& r);

}  // namespace kelo_core::plugins::agent
