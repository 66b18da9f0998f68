/*
 * Backs the run commands with the real command environment: env_run_host wraps it in a RunHost
 * whose gates, preference reads and note records go to the environment's own state. For each step,
 * step_ports builds a fresh EnvPorts from that environment, the shared inference state and the
 * run's cancel flag. The environment is held by reference, so it has to outlive the host.
 */
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/agent/agent_adapter.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/plugins/agent/host_commands.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/prefs/store.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::agent::host_commands {

namespace {

using inference::agent_adapter::EngineAdapter;
using local_inference::LocalInferenceState;

// One step's adapters: each built afresh, none outliving the step.
class EnvPorts final : public StepPorts {
 public:
  EnvPorts(const CommandEnv& env, std::shared_ptr<LocalInferenceState> inference, CancelFlag cancel)
      : engine_(std::move(inference), std::move(cancel), env.runtime),
        reader_(env),
        exclusions_(env),
        calendar_(env),
        memory_(env),
        files_(env) {}
  AgentEngine& engine() override { return engine_; }
  NoteReader& reader() override { return reader_; }
  ExclusionSource& exclusions() override { return exclusions_; }
  // Calendar, memory and files are handed out as pointers to members, so they stay valid only as
  // long as this object lives.
  CalendarReader* calendar() override { return &calendar_; }
  MemoryStore* memory() override { return &memory_; }
  AttachmentScopeSource* files() override { return &files_; }

 private:
  EngineAdapter engine_;
  host_adapters::NoteReadAdapter reader_;
  HostExclusions exclusions_;
  host_adapters::HostCalendar calendar_;
  host_adapters::MemoryAdapter memory_;
  host_adapters::HostAttachments files_;
};

class EnvRunHost final : public RunHost {
 public:
  EnvRunHost(const CommandEnv& env, std::shared_ptr<LocalInferenceState> inference)
      : env_(env), inference_(std::move(inference)), scope_(env) {}

  // The qualified name is needed: inside the class the plain name finds this member, which hides
  // the free function.
  AgentResult<void> require_unlocked() override { return host_commands::require_unlocked(env_.state); }
  AgentResult<void> require_ai_enabled() override {
    return host_commands::require_ai_enabled(env_.host, env_.state, env_.io);
  }
  void refresh_backend() override {
    // The inference state may be null, and then there is nothing to refresh.
    if (inference_) inference_->refresh();
  }
  ScopeSource& scope() override { return scope_; }
  std::optional<protocol::prefs::PrefsView> prefs() override {
    auto view = prefs::commands::prefs_read_from_host(env_.host, env_.state, env_.io);
    // The error itself is dropped: agent_start turns the empty result into ReadFailed, and a step
    // that carries seed controls discards its seeded history.
    if (!view) return std::nullopt;
    return std::move(*view);
  }
  RecordMap records() override { return scope_.records(); }
  std::unique_ptr<StepPorts> step_ports(const CancelFlag& cancel) override {
    return std::make_unique<EnvPorts>(env_, inference_, cancel);
  }

 private:
  const CommandEnv& env_;
  std::shared_ptr<LocalInferenceState> inference_;
  HostScopeSource scope_;
};

}  // namespace

std::unique_ptr<RunHost> env_run_host(const CommandEnv& env, std::shared_ptr<LocalInferenceState> inference) {
  return std::make_unique<EnvRunHost>(env, std::move(inference));
}

}  // namespace kelo_core::plugins::agent::host_commands
