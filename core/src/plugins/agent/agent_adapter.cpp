/*
 * Runs one agent request on an inference engine and reports how much data text went to a remote
 * backend. complete picks the engine, has chat_shape turn the transcript into one system text and
 * a list of chat messages, then makes the blocking chat call on the runtime and waits for it. The
 * shared cancel flag is read before the work, through a check handed to the engine, and again
 * after the join. Engine errors pass through map_engine_error on their way out.
 */
#include "kelo_core/plugins/agent/agent_adapter.hpp"

#include "kelo/utf8.hpp"

namespace kelo_core::inference::agent_adapter {

namespace {

using plugins::agent::AgentErrorKind;
using plugins::agent::Content;
using plugins::agent::Role;

std::uint64_t scalars(std::string_view s) { return kelo::utf8::scalar_count(s); }

// The bytes are overwritten first because clearing the vector would only release them.
void wipe(std::vector<ChatMessage>& messages) {
  for (auto& m : messages) kelo::secure_wipe(m.content.data(), m.content.size());
  messages.clear();
}

}  // namespace

// A gate refusal keeps the engine's own kind as its cause text; the other groups are reduced to a
// bare agent error, with ProviderFailed for whatever is not listed.
AgentError map_engine_error(EngineError e) {
  switch (e) {
    case EngineError::NotReady:
    case EngineError::FeatureOff:
    case EngineError::ConsentMissing:
    case EngineError::NoCredential:
      return AgentError::gate_refused(std::string(kind(e)));
    case EngineError::NoModel:
    case EngineError::RemoteBarred:
    case EngineError::LocalModelMissing:
      return AgentError::of(AgentErrorKind::EditFormatUnsupported);
    case EngineError::RequestRejected:
      return AgentError::of(AgentErrorKind::ProviderRejected);
    default:
      return AgentError::of(AgentErrorKind::ProviderFailed);
  }
}

// System messages are joined in order, without a separator, wherever they stand in the transcript.
// `data` is applied to the data parts of system messages only.
Shaped chat_shape(std::span<const Message> messages, const std::function<std::string(std::string_view)>& data) {
  Shaped out;
  out.messages.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role == Role::System) {
      for (const auto& part : m.content) {
        if (part.is_data()) {
          std::string clean = data(part.text.view());
          out.system.append(clean);
          // `clean` is a plain string, so its bytes are wiped once they have been appended.
          kelo::secure_wipe(clean.data(), clean.size());
        } else {
          out.system.append(part.text.view());
        }
      }
      continue;
    }
    ChatMessage c;
    c.role = m.role == Role::Assistant ? ChatRole::Assistant : ChatRole::User;
    std::size_t size = 0;
    for (const auto& part : m.content) size += part.text.size();
    c.content.reserve(size);
    for (const auto& part : m.content) c.content.append(part.text.view());
    out.messages.push_back(std::move(c));
  }
  return out;
}

// Counts Unicode scalars, not bytes: an accented letter stored in two UTF-8 bytes counts as 1.
// Text parts are left out.
std::uint64_t data_chars(std::span<const Message> messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages)
    for (const auto& part : m.content)
      if (part.is_data()) n += scalars(part.text.view());
  return n;
}

AgentResult<AgentCompletion> EngineAdapter::complete(bool local_only, const AgentRequest& request) {
  if (cancel_->load()) return plugins::agent::agent_err(AgentErrorKind::Cancelled);
  auto engine = inference_->engine_for(!local_only);
  if (!engine) return kelo::err(map_engine_error(engine.error()));
  // The class of the backend that serves: the one whose engine the selection handed out.
  std::optional<BackendClass> klass;
  for (const auto& b : inference_->backends())
    if (b.engine == *engine) klass = b.klass;
  // If no listed backend owns the engine, the class is asked for by the same locality choice, and
  // InProcessLocal is assumed when that fails too.
  if (!klass) {
    const auto c = inference_->class_for(!local_only);
    klass = c ? *c : BackendClass::InProcessLocal;
  }
  // Stays empty for a backend that is not remote; a remote request without data parts gives 0
  // instead.
  std::optional<std::uint64_t> off_device;
  if (*klass == BackendClass::Remote) off_device = data_chars(request.messages);

  auto shaped = std::make_shared<Shaped>(
      chat_shape(request.messages, [](std::string_view s) { return chatml::sanitize_chatml(s); }));
  auto check = make_cancel_check([flag = cancel_] { return flag->load(); });
  // The engine is moved into the task, so the class lookup above, which compares against it, has
  // to come first.
  auto handle = runtime_->spawn_blocking(
      [engine = std::move(*engine), shaped, check = std::move(check)]() -> EngineResult<AgentReply> {
        const TokenCallback ignore = [](std::string_view) { return false; };
        auto reply = engine->chat_agent_cancellable(shaped->system.view(), shaped->messages, ignore, check);
        wipe(shaped->messages);
        return reply;
      });
  auto joined = handle.join();
  if (!joined) return plugins::agent::agent_err(AgentErrorKind::ReadFailed);
  // Cancellation wins over a finished reply and over an engine error alike; a reply that did
  // arrive is wiped before it is dropped.
  if (cancel_->load()) {
    if (*joined) kelo::secure_wipe((*joined)->text.data(), (*joined)->text.size());
    return plugins::agent::agent_err(AgentErrorKind::Cancelled);
  }
  if (!*joined) return kelo::err(map_engine_error(joined->error()));
  return AgentCompletion{off_device, std::move(**joined)};
}

}  // namespace kelo_core::inference::agent_adapter
