#include "plugins/agent/commands.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/inference/agent_adapter.hpp"
#include "kelo_core/plugins/agent/host_commands.hpp"

namespace desktop::agent {

namespace {

namespace ag = kelo_core::plugins::agent;
namespace hc = kelo_core::plugins::agent::host_commands;
using kelo_core::inference::LocalInferenceState;

constexpr std::string_view kTarget = "kelo::agent";

void reject(Responder& r, const ag::AgentError& e) { r.reject(nlohmann::json::parse(to_json_value(e).dump())); }

}  // namespace

plugins::Body read_capability(Invocation&, ArgReader& args) {
  auto channel = args.channel("onAttempt");
  return [channel = std::move(channel)](const plugins::CallEnv& e, Responder& r) {
    const auto started = std::chrono::steady_clock::now();
    const auto inference = e.app->states().get<LocalInferenceState>();
    if (!inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    // Registered nowhere: nothing can cancel the probe.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    kelo_core::inference::agent_adapter::EngineAdapter adapter(inference, std::move(flag), e.runtime());
    bool gates_passed = false;
    const hc::CapabilityGates gates{[&] { return hc::require_unlocked(*e.state); },
                                    [&] {
                                      auto ok = hc::require_ai_enabled(*e.host, *e.state, *e.io);
                                      gates_passed = ok.has_value();
                                      return ok;
                                    }};
    const auto verdict = hc::agent_capability(
        gates, [&] { inference->refresh(); }, adapter, [&channel](std::uint32_t attempt, std::uint32_t of) {
          channel.send(nlohmann::json({{"attempt", attempt}, {"of", of}}).dump());
        });
    // A refusing gate logs nothing.
    if (gates_passed) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      kelo::log::debug(kTarget, "",
                       {{"event", "probe_returned"}, {"elapsed_ms", ms}, {"passed", verdict && verdict->passed},
                        {"passes", verdict ? verdict->passes : 0}, {"asked", verdict ? verdict->attempts.size() : 0}});
    }
    if (!verdict) return reject(r, verdict.error());
    r.resolve_text(to_json_value(*verdict).dump());
  };
}

}  // namespace desktop::agent
