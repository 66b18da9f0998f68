// The front door of the core's "local_inference" feature: the one interface every AI feature reaches a model
// through (Engine), its one error type, the selection state that picks the backend of each call, the
// provider gate, the ChatML sanitiser, the loopback model-server engine and its endpoint file. What the
// feature keeps to itself (the cancellable socket stream) sits beside its sources.
//
// Thread safety: engines and the selection state may be called from any thread at once; every engine
// operation blocks its caller and belongs on the blocking pool. The pure functions share no state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/prefs/tag_model_release.hpp"
#include "kelo_core/vault_id.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::inference {

// ---- errors ------------------------------------------------------------------------------------------

// Declaration order is part of the contract: the values are the list order, from 0.
#define KELO_ENGINE_ERRORS(X)                    \
  X(NotReady, "not_ready")                       \
  X(FeatureOff, "feature_off")                   \
  X(VaultLocked, "vault_locked")                 \
  X(NoModel, "no_model")                         \
  X(ModelLoadFailed, "model_load_failed")        \
  X(InferenceFailed, "inference_failed")         \
  X(TranscriptionFailed, "transcription_failed") \
  X(AudioTooLong, "audio_too_long")              \
  X(Timeout, "timeout")                          \
  X(Unreachable, "unreachable")                  \
  X(Refused, "refused")                          \
  X(RemoteBarred, "remote_barred")               \
  X(ConsentMissing, "consent_missing")           \
  X(NoCredential, "no_credential")               \
  X(Unauthorized, "unauthorized")                \
  X(QuotaExhausted, "quota_exhausted")           \
  X(PolicyRefused, "policy_refused")             \
  X(EmptyCompletion, "empty_completion")         \
  X(LocalModelMissing, "local_model_missing")    \
  X(Deferred, "deferred")                        \
  X(RequestRejected, "request_rejected")

#define KELO_ENGINE_ERROR_ENUMERATOR(name, code) name,
enum class EngineError : std::uint8_t { KELO_ENGINE_ERRORS(KELO_ENGINE_ERROR_ENUMERATOR) };
#undef KELO_ENGINE_ERROR_ENUMERATOR

inline constexpr std::size_t kEngineErrorCount = 21;
// The stable snake_case code logs and reports carry ("not_ready").
std::string_view kind(EngineError e) noexcept;
// The variant's name ("NotReady").
std::string_view to_string(EngineError e) noexcept;
std::optional<EngineError> engine_error_from_name(std::string_view name) noexcept;
// The page's form: the bare JSON string of the name, not the {"kind","detail"} object.
void to_json(nlohmann::json& j, EngineError e);

template <class T>
using EngineResult = kelo::Result<T, EngineError>;

// ---- what crosses the interface -------------------------------------------------------------------------

enum class ChatRole : std::uint8_t { User = 0, Assistant = 1 };

struct ChatMessage {
  std::string content;
  ChatRole role = ChatRole::User;
};

struct AgentReply {
  std::string text;
  bool truncated = false;  // the provider cut the reply at its output limit; false where it cannot tell
};

// Called with each new piece of text as it is produced; true asks the engine to stop.
using TokenCallback = std::function<bool(std::string_view)>;
// Answers true once the caller wants the work abandoned; cheap, callable from any thread.
using CancelCheck = std::shared_ptr<const std::function<bool()>>;
CancelCheck make_cancel_check(std::function<bool()> f);
// A check that is never raised.
CancelCheck never_cancelled();
inline bool raised(const CancelCheck& c) { return c && *c && (*c)(); }

inline constexpr std::size_t kDefaultMaxNewTokens = 512;

// The model interface. Operations without an engine of their own take the defaults written beside them;
// every engine implements infer and chat_streaming. Failures are EngineError values, never exceptions.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual EngineResult<std::string> infer(std::string_view prompt) = 0;
  // Default: infer, the bound ignored.
  virtual EngineResult<std::string> infer_bounded(std::string_view prompt, std::size_t max_new_tokens);
  // Default: infer_bounded with the maximum, or 512; the check is not consulted.
  virtual EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t> max_new_tokens,
                                                      const CancelCheck& cancel);
  // Default: chat_streaming; the check is not consulted.
  virtual EngineResult<std::string> chat_streaming_cancellable(std::string_view system,
                                                               std::span<const ChatMessage> messages,
                                                               const TokenCallback& on_token, const CancelCheck& cancel);
  // Default: chat_streaming_cancellable, truncated false.
  virtual EngineResult<AgentReply> chat_agent_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                          const TokenCallback& on_token, const CancelCheck& cancel);
  // Default: infer, then the callback once with the whole text (never on failure).
  virtual EngineResult<std::string> infer_streaming(std::string_view prompt, const TokenCallback& on_token);
  virtual EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                                   const TokenCallback& on_token) = 0;
  // Default: NotReady.
  virtual EngineResult<std::string> infer_tags(std::string_view note_text, const std::function<bool()>& cancel);
  virtual bool tag_model_available() { return false; }
  virtual bool carries_own_models() { return false; }
  virtual void invalidate_models() {}
  virtual void invalidate_tag_model() {}
  // Default: NoModel.
  virtual EngineResult<std::string> transcribe(std::span<const float> pcm);
  virtual EngineResult<std::string> transcribe_streaming(std::span<const float> pcm, const TokenCallback& on_segment);
};

// ---- the ChatML sanitiser ----------------------------------------------------------------------------

}  // namespace kelo_core::inference

namespace kelo_core::chatml {
// One pass: each marker in turn, every occurrence removed.
std::string strip_markers(std::string_view text);
// Passes until nothing changes: the result holds no marker.
std::string sanitize_chatml(std::string_view text);
bool chatml_marker_present(std::string_view text);
}  // namespace kelo_core::chatml

namespace kelo_core::inference {

// ---- the provider gate ---------------------------------------------------------------------------------

struct RemoteGranted {
  kelo::SecretString key;  // trimmed
  std::string provider;
};
using RemoteAuthorization = std::variant<RemoteGranted, EngineError>;

namespace provider_gate {
// From the record alone: AI on, one of the four providers byte for byte, the device-scoped consent for it,
// and a key that is not blank and holds no control character after trimming. Pure.
RemoteAuthorization authorize_remote(const protocol::prefs::PrefsView& prefs);
}  // namespace provider_gate

// ---- backends and their selection ---------------------------------------------------------------------

enum class BackendClass : std::uint8_t { InProcessLocal = 0, LoopbackLocal = 1, Remote = 2 };
std::string_view wire_name(BackendClass c) noexcept;

inline constexpr std::string_view kOnDeviceBackendId = "ondevice";
inline constexpr std::string_view kLoopbackBackendId = "ollama";
inline constexpr std::string_view kRemoteBackendId = "remote";

struct Backend {
  std::string_view id;  // one of the three ids above
  std::shared_ptr<Engine> engine;
  BackendClass klass = BackendClass::InProcessLocal;
};

struct PrefsSnapshot {
  protocol::prefs::PrefsView prefs;
  std::optional<VaultId> vault_id;
};

// The cached preference record, shared by the selection state and the remote engine.
struct SnapshotCell {
  std::shared_mutex mu;
  std::optional<PrefsSnapshot> value;
};

struct TagIdleState {
  std::optional<std::uint64_t> last_activity_ms;
  std::uint64_t running = 0;
};

}  // namespace kelo_core::inference

namespace kelo_core::plugins::local_inference {

using inference::Backend;
using inference::BackendClass;
using inference::EngineError;
using inference::EngineResult;

// The application-wide choice of backend, call by call. The backend list is fixed at construction; the
// preference snapshot is refilled by refresh and emptied by invalidate (the lock). A snapshot of another
// vault, a refused gate or a blank model leaves the default backend in charge.
class LocalInferenceState : public prefs::TagModelRelease {
 public:
  using PrefsReader = std::function<std::optional<inference::PrefsSnapshot>()>;
  using ActiveVaultReader = std::function<std::optional<VaultId>()>;

  // `default_id` must name a backend of the list; otherwise the program stops.
  static LocalInferenceState with_backends(std::vector<Backend> backends, std::string_view default_id);
  LocalInferenceState&& with_snapshot_cell(std::shared_ptr<inference::SnapshotCell> cell) &&;
  LocalInferenceState&& with_prefs_reader(PrefsReader reader) &&;
  LocalInferenceState&& with_active_vault_reader(ActiveVaultReader reader) &&;

  LocalInferenceState(LocalInferenceState&& o) noexcept;
  LocalInferenceState& operator=(LocalInferenceState&&) = delete;
  virtual ~LocalInferenceState() = default;

  std::size_t active() const;
  EngineResult<std::shared_ptr<inference::Engine>> engine_for(bool allow_remote) const;
  // The engine on this device: the in-process backend, whatever serves chat. Tags and transcription
  // run only there (a model server or a provider has no tag or speech model of ours). Without an
  // in-process backend: engine_for(false).
  EngineResult<std::shared_ptr<inference::Engine>> local_engine() const;
  EngineResult<BackendClass> class_for(bool allow_remote) const;
  BackendClass active_class() const;
  std::string_view active_id() const;
  std::optional<EngineError> remote_refusal() const;
  const std::vector<Backend>& backends() const { return backends_; }
  std::string_view default_id() const;

  // Blocks on the prefs reader; an absent reader leaves the cell alone.
  void refresh();
  void invalidate();
  void invalidate_all_models();
  // Every backend engine drops its loaded tag model.
  void invalidate_tag_model() override;

  class TagPassGuard {
   public:
    explicit TagPassGuard(const LocalInferenceState& s) : s_(&s) {}
    TagPassGuard(TagPassGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    TagPassGuard(const TagPassGuard&) = delete;
    TagPassGuard& operator=(const TagPassGuard&) = delete;
    ~TagPassGuard();
    void finish(std::uint64_t now_ms) &&;

   private:
    const LocalInferenceState* s_;
  };
  TagPassGuard tag_pass_started(std::uint64_t now_ms) const;
  void tag_pass_finished(std::uint64_t now_ms) const;
  bool drop_tag_model_if_idle(std::uint64_t now_ms, std::uint64_t idle_ms);

 protected:
  // Test doubles only: no backend, so every selection answers NotReady.
  LocalInferenceState();

 private:
  std::optional<std::size_t> active_index() const;
  EngineResult<std::size_t> index_for(bool allow_remote) const;

  std::vector<Backend> backends_;
  std::optional<std::size_t> remote_index_;
  std::size_t default_index_ = 0;
  std::shared_ptr<inference::SnapshotCell> cell_;
  std::shared_ptr<PrefsReader> prefs_reader_;
  ActiveVaultReader active_vault_reader_;
  mutable std::mutex tag_mu_;  // held alone; never while taking another lock
  mutable inference::TagIdleState tag_;
};

}  // namespace kelo_core::plugins::local_inference

namespace kelo_core::inference {

using plugins::local_inference::LocalInferenceState;

// ---- the loopback model server's endpoint ("ai-endpoint.json") --------------------------------------------

enum class EndpointRejection : std::uint8_t { Malformed, UnsupportedScheme, NotLoopback };
std::string_view to_string(EndpointRejection r) noexcept;  // "malformed", "unsupported_scheme", "not_loopback"

struct LoopbackEndpoint {
  std::string url;
  std::string host;  // "127.0.0.1", "localhost" or "::1" (no brackets)
  std::uint16_t port = 0;
  std::string model;
  friend bool operator==(const LoopbackEndpoint&, const LoopbackEndpoint&) = default;
};

enum class AiEndpointErrorKind : std::uint8_t { Io, Parse, Rejected };
struct AiEndpointError {
  AiEndpointErrorKind kind = AiEndpointErrorKind::Parse;
  std::string detail;  // Io: the IoFailureKind name; Rejected: the rejection; Parse: empty
  friend bool operator==(const AiEndpointError&, const AiEndpointError&) = default;
};
// {"kind": "Io"|"Parse"|"Rejected", "detail"?: text}.
void to_json(nlohmann::json& j, const AiEndpointError& e);

namespace endpoint_config {
inline constexpr std::string_view kFileName = "ai-endpoint.json";
kelo::Result<LoopbackEndpoint, EndpointRejection> validate(std::string_view url);
// None: no file, or a blank url.
kelo::Result<std::optional<LoopbackEndpoint>, AiEndpointError> read_endpoint(const std::filesystem::path& file);
// Owner-only, replaced atomically: a crash leaves the old file or the new one.
kelo::Result<LoopbackEndpoint, AiEndpointError> write_endpoint(const std::filesystem::path& file, std::string_view url,
                                                               std::string_view model);
kelo::Result<void, AiEndpointError> clear_endpoint(const std::filesystem::path& file);
// The "set_ai_endpoint" command: a url blank after trimming clears the file, whatever the model says;
// otherwise the trimmed url and model are written.
kelo::Result<void, AiEndpointError> set_ai_endpoint(const std::filesystem::path& file, std::string_view url,
                                                    std::string_view model);
// The bytes write_endpoint stores.
std::string endpoint_file_text(std::string_view url, std::string_view model);
}  // namespace endpoint_config

// ---- the loopback model-server engine --------------------------------------------------------------------

// Gives the check a call without a caller's check uses; asked once at the start of each call.
using DefaultCancel = std::function<CancelCheck()>;

// Where a call's time comes from; the tests hold it to stage a silent server.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct OllamaOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds socket_tick{200};
  std::chrono::seconds idle{90};
  std::uint64_t body_cap = 8388608;
  MonotonicClock clock{};  // empty: the steady clock
};

// One call to the server at host:port with `model`.
class OllamaEngine {
 public:
  OllamaEngine(std::string host, std::uint16_t port, std::string model, CancelCheck cancel, OllamaOptions options = {});
  EngineResult<std::string> post_json(std::string_view path, const std::string& body) const;
  EngineResult<std::string> infer(std::string_view prompt) const;
  EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                           const TokenCallback& on_text) const;
  // "host:port", an IPv6 host in brackets.
  std::string authority() const;

 private:
  std::string host_;
  std::uint16_t port_;
  std::string model_;
  CancelCheck cancel_;
  OllamaOptions options_;
};

// The request bodies, as sent.
std::string ollama_generate_body(std::string_view model, std::string_view prompt);
std::string ollama_chat_body(std::string_view model, std::string_view system, std::span<const ChatMessage> messages);

// The text of a server's reply body: "response" of /api/generate, "message"."content" of /api/chat; a
// missing, doubled or mistyped member, or anything after the object, is InferenceFailed.
EngineResult<std::string> ollama_generate_reply(std::string_view body);
EngineResult<std::string> ollama_chat_reply(std::string_view body);

// Re-reads the endpoint file on every call, so a changed address or model takes effect at the next call.
std::shared_ptr<Engine> make_configured_ollama_engine(std::filesystem::path endpoint_file, DefaultCancel default_cancel,
                                                      OllamaOptions options = {});

}  // namespace kelo_core::inference
