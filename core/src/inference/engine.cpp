// The engine interface's defaults and its error codes.
#include <nlohmann/json.hpp>

#include "kelo_core/local_inference.hpp"

namespace kelo_core::inference {

namespace {

struct ErrorRow {
  std::string_view name;
  std::string_view code;
};
// The # operator turns each listed name into text, so a row holds the enumerator's own spelling
// beside its code.
#define KELO_ENGINE_ERROR_ROW(name, code) ErrorRow{#name, code},
constexpr ErrorRow kErrorRows[] = {KELO_ENGINE_ERRORS(KELO_ENGINE_ERROR_ROW)};
#undef KELO_ENGINE_ERROR_ROW
// Rows are looked up by position, so a count that differs from kEngineErrorCount stops the build.
// The order of KELO_ENGINE_ERRORS must also follow the enumerator values.
static_assert(std::size(kErrorRows) == kEngineErrorCount);

// The enumerator's numeric value is the index, so e must be a declared EngineError.
const ErrorRow& row(EngineError e) noexcept { return kErrorRows[static_cast<std::size_t>(e)]; }

}  // namespace

std::string_view kind(EngineError e) noexcept { return row(e).code; }
std::string_view to_string(EngineError e) noexcept { return row(e).name; }

// Reverse of to_string(): an exact, case-sensitive match on the name, not on the code that kind()
// returns. An unknown name gives nullopt.
std::optional<EngineError> engine_error_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEngineErrorCount; ++i)
    if (kErrorRows[i].name == name) return static_cast<EngineError>(i);
  return std::nullopt;
}

void to_json(nlohmann::json& j, EngineError e) { j = std::string(to_string(e)); }

// Copies of the returned pointer share one const callable, so copying a check does not copy the
// function or what it captured.
CancelCheck make_cancel_check(std::function<bool()> f) {
  return std::make_shared<const std::function<bool()>>(std::move(f));
}

CancelCheck never_cancelled() {
  // Built once on first use, and later calls share the same check.
  static const CancelCheck never = make_cancel_check([] { return false; });
  return never;
}

// The defaults form a chain: infer_cancellable calls infer_bounded, which calls infer. An engine
// that overrides only infer answers all three, but the token limit and the check are dropped on
// the way.
EngineResult<std::string> Engine::infer_bounded(std::string_view prompt, std::size_t) { return infer(prompt); }

EngineResult<std::string> Engine::infer_cancellable(std::string_view prompt, std::optional<std::size_t> max_new_tokens,
                                                    const CancelCheck&) {
  return infer_bounded(prompt, max_new_tokens.value_or(kDefaultMaxNewTokens));
}

EngineResult<std::string> Engine::chat_streaming_cancellable(std::string_view system,
                                                             std::span<const ChatMessage> messages,
                                                             const TokenCallback& on_token, const CancelCheck&) {
  return chat_streaming(system, messages, on_token);
}

EngineResult<AgentReply> Engine::chat_agent_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                        const TokenCallback& on_token, const CancelCheck& cancel) {
  // A virtual call, so an engine that overrides the cancellable chat has its cancellation honoured
  // here too.
  auto text = chat_streaming_cancellable(system, messages, on_token, cancel);
  if (!text) return kelo::err(text.error());
  return AgentReply{std::move(*text), false};
}

EngineResult<std::string> Engine::infer_streaming(std::string_view prompt, const TokenCallback& on_token) {
  auto text = infer(prompt);
  // The finished text goes out as one piece, so there is nothing left for the callback's result to
  // stop.
  if (text && on_token) (void)on_token(*text);
  return text;
}

EngineResult<std::string> Engine::infer_tags(std::string_view, const std::function<bool()>&) {
  return kelo::err(EngineError::NotReady);
}

EngineResult<std::string> Engine::transcribe(std::span<const float>) { return kelo::err(EngineError::NoModel); }

EngineResult<std::string> Engine::transcribe_streaming(std::span<const float>, const TokenCallback&) {
  return kelo::err(EngineError::NoModel);
}

std::string_view wire_name(BackendClass c) noexcept {
  switch (c) {
    case BackendClass::InProcessLocal: return "in_process_local";
    case BackendClass::LoopbackLocal: return "loopback_local";
    case BackendClass::Remote: return "remote";
  }
  // Reached only by a value outside the enumerators above.
  return "in_process_local";
}

}  // namespace kelo_core::inference

namespace kelo_core::chatml {

namespace {
constexpr std::string_view kMarkers[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
}

std::string strip_markers(std::string_view text) {
  std::string s(text);
  for (const auto marker : kMarkers) {
    if (s.find(marker) == std::string::npos) continue;
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    // Copies the stretches between hits. For "a<|im_end|>b" the hit is 1, "a" is kept, at becomes
    // 11 and the tail "b" follows.
    for (std::size_t hit; (hit = s.find(marker, at)) != std::string::npos; at = hit + marker.size())
      out.append(s, at, hit - at);
    out.append(s, at, std::string::npos);
    s = std::move(out);
  }
  return s;
}

std::string sanitize_chatml(std::string_view text) {
  std::string s(text);
  // Removing a marker can join its neighbours into a new one: "<|im_<|im_end|>end|>" becomes
  // "<|im_end|>" after one pass and empty after the next. Each round shortens the text or returns,
  // so the loop ends.
  for (;;) {
    std::string t = strip_markers(s);
    if (t.size() == s.size()) return s;  // a pass only removes: same length is the same text
    s = std::move(t);
  }
}

bool chatml_marker_present(std::string_view text) {
  for (const auto marker : kMarkers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace kelo_core::chatml
