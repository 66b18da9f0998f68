// The agent's model interface on top of the inference engines: picks the
// backend through the selection state, shapes the agent's messages into the
// engine's system text and chat list, runs the call on the blocking pool with
// the run's own cancel flag as the engine's check, counts the characters of
// outside data a remote provider receives, and turns engine errors into
// agent errors.
//
// Thread safety: an adapter may be shared; each complete() call is separate.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/agent/engine.hpp"
#include "kelo_core/plugins/agent/runs.hpp"

namespace kelo_core::inference::agent_adapter {

using plugins::agent::AgentCompletion;
using plugins::agent::AgentError;
using plugins::agent::AgentRequest;
using plugins::agent::AgentResult;
using plugins::agent::CancelFlag;
using plugins::agent::Message;

// The agent error an engine error becomes.
AgentError map_engine_error(EngineError e);

struct Shaped {
  kelo::SecretString system;
  std::vector<ChatMessage> messages;  // wiped by the adapter after the call
};
// System parts joined directly (Data through `data`); each user or assistant message one chat entry, its parts
// joined unsanitised.
Shaped chat_shape(std::span<const Message> messages, const std::function<std::string(std::string_view)>& data);

// The Unicode scalars of every Data part of every message.
std::uint64_t data_chars(std::span<const Message> messages);

class EngineAdapter final : public plugins::agent::AgentEngine {
 public:
  EngineAdapter(std::shared_ptr<LocalInferenceState> inference, CancelFlag cancel, kelo::runtime::Runtime& runtime)
      : inference_(std::move(inference)), cancel_(std::move(cancel)), runtime_(&runtime) {}

  AgentResult<AgentCompletion> complete(bool local_only, const AgentRequest& request) override;

 private:
  std::shared_ptr<LocalInferenceState> inference_;
  CancelFlag cancel_;
  kelo::runtime::Runtime* runtime_;
};

}  // namespace kelo_core::inference::agent_adapter
