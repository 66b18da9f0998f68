// The agent's model conversation and the one operation through which it asks
// a model. Text the system wrote itself travels as Content::Text; everything
// that came from outside (notes, files, memory, the model's own replies) as
// Content::Data, which the adapter keeps apart. Every text sits in a wiping
// container.
//
// Thread safety: values; an AgentEngine may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/agent/errors.hpp"

namespace kelo_core::plugins::agent {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2 };

struct Content {
  enum class Kind : std::uint8_t { Text = 0, Data = 1 };
  Kind kind = Kind::Text;
  kelo::SecretString text;

  static Content make_text(std::string_view s) { return {Kind::Text, kelo::SecretString(s)}; }
  static Content make_data(std::string_view s) { return {Kind::Data, kelo::SecretString(s)}; }
  Content clone() const { return {kind, text.clone()}; }
  bool is_data() const { return kind == Kind::Data; }
};

struct Message {
  std::vector<Content> content;
  Role role = Role::User;

  Message clone() const;
};

struct AgentRequest {
  std::vector<Message> messages;
};

struct AgentCompletion {
  // Present only when a remote provider served: the Unicode scalars of every Data part sent.
  std::optional<std::uint64_t> chars_off_device;
  inference::AgentReply reply;
};

class AgentEngine {
 public:
  virtual ~AgentEngine() = default;
  // Blocks until the model answered; `local_only` keeps the request on this computer.
  virtual AgentResult<AgentCompletion> complete(bool local_only, const AgentRequest& request) = 0;
};

// A user message: the head as Text, then the body as Data when there is one.
Message tool_result(std::string_view head, std::optional<std::string_view> body = std::nullopt);
// The fixed nudge after a call the run already made.
Message repeat_notice();

}  // namespace kelo_core::plugins::agent
