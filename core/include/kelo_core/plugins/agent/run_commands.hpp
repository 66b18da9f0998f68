// The commands through which the window drives an agent run: one step of a
// run (the loop over the vault's readers, its transcript and proposals taken
// from the run's session and put back), starting a run, widening its scope
// when the model asks and previewing a grant, cancelling a run and reading
// the last applied one.
//
// The vault and the model are reached through a RunHost, built by the
// command from its environment; a step asks it for fresh readers, so nothing
// of one step's adapters outlives it.
//
// Thread safety: every command blocks (the model call, the vault reads) and
// runs on its caller's thread; the run table and the session table lock
// themselves and no lock is held across the loop. Steps of one run are kept
// apart by the session's `stepping` flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/history.hpp"
#include "kelo_core/plugins/agent/prompt.hpp"
#include "kelo_core/plugins/agent/run_loop.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/agent/sessions.hpp"
#include "kelo_core/plugins/agent/tools.hpp"

namespace protocol::prefs {
struct PrefsView;
}
namespace kelo_core {
struct CommandEnv;
}
namespace kelo_core::plugins::local_inference {
class LocalInferenceState;
}

namespace kelo_core::plugins::agent::host_commands {

using sessions::AgentSessionState;

// A channel to the window: one JSON text per message. A send that fails is
// the channel's own affair and never fails a command.
using Send = std::function<void(std::string_view json_text)>;

// The model and the vault's readers one step uses; built for that step and
// dropped with it.
class StepPorts {
 public:
  virtual ~StepPorts() = default;
  virtual AgentEngine& engine() = 0;
  virtual NoteReader& reader() = 0;
  virtual ExclusionSource& exclusions() = 0;
  // None where the host has no such reader.
  virtual CalendarReader* calendar() = 0;
  virtual MemoryStore* memory() = 0;
  virtual AttachmentScopeSource* files() = 0;
};

// The open vault and the model as the run commands reach them. Every call
// looks at the vault afresh.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual AgentResult<void> require_unlocked() = 0;
  virtual AgentResult<void> require_ai_enabled() = 0;
  // The backend choice read again from the preferences.
  virtual void refresh_backend() = 0;
  virtual ScopeSource& scope() = 0;
  // The active vault's preferences; none when they cannot be read.
  virtual std::optional<protocol::prefs::PrefsView> prefs() = 0;
  // A copy of the note index for one step.
  virtual RecordMap records() = 0;
  // The step's model watches `cancel` (the run's own flag).
  virtual std::unique_ptr<StepPorts> step_ports(const CancelFlag& cancel) = 0;
};

// The open vault of `env` through the host adapters, the model through
// `inference` (which must not be null). Borrows `env`, which must outlive it.
std::unique_ptr<RunHost> env_run_host(const CommandEnv& env,
                                      std::shared_ptr<local_inference::LocalInferenceState> inference);

struct StepCall {
  std::string run_id;
  AgentRunState& runs;
  AgentSessionState& sessions;
  RunHost& host;
  CancelFlag cancel;  // held until the step returns; the engine and the loop watch it
  Send on_progress;   // {"iterations", "notesRead", "charsOffDevice"}
  std::uint64_t excluded_count = 0;  // returned as "excludedCount"
};

// Runs the loop once for the run: NoSuchRun without a session,
// StepAlreadyRunning while another step or an apply holds it. The seeded history goes
// (for good) once the excluded folders or the provider differ from those it
// was seeded under, or the preferences do not read. The step's proposal is
// added to the run's; a step that ends cancelled ends the run and removes
// its session.
AgentResult<AgentStepResult> step(const StepCall& call);

struct StartArgs {
  kelo::SecretString task;
  ScopeGrant grant;
  std::optional<std::string> language;
  std::vector<HistoryTurn> history;
  std::vector<std::string> settings;
  std::vector<Document> attachments;
};

// The gates, the backend refreshed, the run registered on its resolved
// grant (RootGrant, EmptyGrant), its session opened, its view sent once on
// `on_open`, then the first step. Logs "agent_start_returned" after the step.
AgentResult<AgentStepResult> agent_start(StartArgs args, AgentRunState& runs, AgentSessionState& sessions,
                                         RunHost& host, const Send& on_open, Send on_progress);

// The gates, the grant added to the run as the model's (RootGrant,
// NoSuchRun, Cancelled), then one more step. Logs "agent_approve_returned"
// whatever the outcome.
AgentResult<AgentStepResult> agent_approve_scope(const std::string& run_id, const ScopeGrant& grant,
                                                 AgentRunState& runs, AgentSessionState& sessions, RunHost& host,
                                                 Send on_progress);

// What the grant would bring in; without a run, `newTotal` is the grant's own
// count. Changes nothing.
AgentResult<GrantPreview> agent_preview_grant(std::optional<std::string_view> run_id, const ScopeGrant& grant,
                                              const AgentRunState& runs, RunHost& host);

// True when the run was live and its flag is now raised.
bool agent_cancel(AgentRunState& runs, const std::string& run_id);

// The last applied run as JSON (null when none); SlotNotUnlocked while no
// vault is unlocked.
AgentResult<nlohmann::ordered_json> agent_last_run(const AgentRunState& runs, RunHost& host);

// {"iterations", "notesRead", "charsOffDevice"}
std::string progress_json(const LoopProgress& p);

}  // namespace kelo_core::plugins::agent::host_commands
