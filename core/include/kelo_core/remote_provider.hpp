// The remote model providers: who they are and where they live, the JSON each one speaks, the one HTTPS
// exchange per call (through Tor when routing is on, and never while routing is on and the proxy is not
// ready), the engine that turns them into a backend, and the list of models a provider offers.
//
// Thread safety: the registry functions are pure (the session id is made once under a guard); a transport
// and the engine may be used from several threads at once, each call on its own connection; every
// exchange blocks its caller and belongs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/sync/proxy_gate.hpp"

namespace kelo_core::inference {

// ---- the registry ------------------------------------------------------------------------------------

// Declaration order is part of the contract.
enum class RemoteProvider : std::uint8_t { OllamaCloud = 0, OpenRouter = 1, OpencodeZen = 2, OpencodeGo = 3 };
inline constexpr RemoteProvider kRemoteProviders[] = {RemoteProvider::OllamaCloud, RemoteProvider::OpenRouter,
                                                      RemoteProvider::OpencodeZen, RemoteProvider::OpencodeGo};
// "ollama-cloud", "openrouter", "opencode-zen", "opencode-go".
std::string_view wire_name(RemoteProvider p) noexcept;
// Exact, case-sensitive.
std::optional<RemoteProvider> provider_from_wire(std::string_view name) noexcept;

struct ProviderModel {
  std::string id;  // never empty
  bool text_capable = true;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};
// {"id": ..., "text_capable": ...}.
void to_json(nlohmann::json& j, const ProviderModel& m);

enum class ChatReplyFailure : std::uint8_t { Failed, Refused, Empty };

namespace provider_registry {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The provider's API host (port 443), from the one compiled-in table.
std::string_view host(RemoteProvider p) noexcept;
std::string_view models_path(RemoteProvider p) noexcept;
std::string_view chat_path(RemoteProvider p) noexcept;
// "kelo" and 32 hex digits, the same for the life of the process.
const std::string& opencode_session_id();
// content-type for every provider; opencode-go also its session and user-agent headers.
HeaderPairs extra_headers(RemoteProvider p);

// Compact JSON, keys ascending; the system text as given, each message sanitised.
std::string build_chat_body(RemoteProvider p, std::string_view model, std::string_view system,
                            std::span<const ChatMessage> messages, std::optional<std::uint32_t> token_limit);
kelo::Result<std::string, ChatReplyFailure> parse_chat_reply(RemoteProvider p, std::span<const std::uint8_t> body);
bool reply_was_truncated(RemoteProvider p, std::span<const std::uint8_t> body);
// Nothing: the body is unreadable.
std::optional<std::vector<ProviderModel>> parse_models_reply(RemoteProvider p, std::span<const std::uint8_t> body);

struct OllamaDetails {
  std::string family;
  std::optional<std::vector<std::string>> families;
  bool text_capable() const;
};
struct OpenRouterArchitecture {
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::vector<std::string>> output_modalities;
  std::optional<std::string> modality;
  bool text_capable() const;
};

}  // namespace provider_registry

// ---- the transport -----------------------------------------------------------------------------------

namespace provider_transport {

// Declaration order is part of the contract.
enum class ProviderTransportError : std::uint8_t {
  Unreachable = 0,
  Refused = 1,
  Timeout = 2,
  TlsNotTrusted = 3,
  Exchange = 4,
  Unauthorized = 5,
  QuotaExhausted = 6,
  RequestRejected = 7,
  Cancelled = 8,
};
// "unreachable", "refused", "timeout", "tls_not_trusted", "exchange", "unauthorized", "quota_exhausted",
// "request_rejected", "cancelled".
std::string_view label(ProviderTransportError e) noexcept;
// The cause of a status other than 200.
ProviderTransportError status_cause(std::uint16_t status) noexcept;
// The engine's error for a transport failure.
EngineError engine_error_of(ProviderTransportError e) noexcept;
// The host of a wire name; nothing for any other text.
std::optional<std::string_view> resolve_host(std::string_view wire) noexcept;

enum class ProviderMethod : std::uint8_t { Get, Post };

// DER certificates.
using TrustAnchors = std::vector<std::vector<std::uint8_t>>;

// Where one provider's requests go. The shipped program only ever uses compiled_route: the provider's
// compiled host on 443, the compiled roots, the gate installed for that host.
struct ProviderRoute {
  std::string host;
  std::uint16_t port = 443;
  std::optional<TrustAnchors> anchors;                      // none: the compiled roots
  std::optional<plugins::sync::proxy_gate::ProxyGate> gate;  // none: installed_for(host)
};
ProviderRoute compiled_route(RemoteProvider p);
// Test seam: the engine and the listing take their routes from here; empty means compiled_route.
using ProviderRoutes = std::function<ProviderRoute(RemoteProvider)>;

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds socket_tick{200};
  std::chrono::seconds idle{120};
  std::uint64_t body_cap = 8388608;
  MonotonicClock clock{};  // empty: the steady clock
};

class ProviderTransport {
 public:
  // A check that is never raised.
  explicit ProviderTransport(std::string host);
  ProviderTransport(std::string host, CancelCheck cancel);
  // Tests: this route (port, anchors, gate) and these options.
  ProviderTransport(ProviderRoute route, CancelCheck cancel, TransportOptions options);

  // One request on a fresh connection: the chat path for POST, the models path for GET; the body of a 200.
  kelo::Result<std::vector<std::uint8_t>, ProviderTransportError> exchange(ProviderMethod method, RemoteProvider p,
                                                                          std::span<const std::uint8_t> body,
                                                                          std::optional<std::string_view> key) const;
  kelo::Result<std::vector<std::uint8_t>, ProviderTransportError> get_json(RemoteProvider p,
                                                                          std::string_view key) const {
    return exchange(ProviderMethod::Get, p, {}, key);
  }

 private:
  ProviderRoute route_;
  CancelCheck cancel_;
  TransportOptions options_;
};

}  // namespace provider_transport

// ---- the engine and the listing ------------------------------------------------------------------------

using RemotePrefsReader = std::function<std::optional<protocol::prefs::PrefsView>()>;

// One chat request per call to the provider the preferences choose, after the provider gate.
class RemoteEngine final : public Engine {
 public:
  RemoteEngine(RemotePrefsReader reader, DefaultCancel default_cancel, provider_transport::ProviderRoutes routes = {},
               provider_transport::TransportOptions options = {});

  EngineResult<AgentReply> post_and_parse(std::string_view system, std::span<const ChatMessage> messages,
                                          const TokenCallback& on_token, const CancelCheck& cancel,
                                          bool token_limit) const;

  EngineResult<std::string> infer(std::string_view prompt) override;
  EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t> max_new_tokens,
                                              const CancelCheck& cancel) override;
  EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                           const TokenCallback& on_token) override;
  EngineResult<std::string> chat_streaming_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                       const TokenCallback& on_token,
                                                       const CancelCheck& cancel) override;
  EngineResult<AgentReply> chat_agent_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                  const TokenCallback& on_token, const CancelCheck& cancel) override;

 private:
  CancelCheck own_check() const;

  RemotePrefsReader reader_;
  DefaultCancel default_cancel_;
  provider_transport::ProviderRoutes routes_;
  provider_transport::TransportOptions options_;
};

// The output limit of an agent turn.
inline constexpr std::uint32_t kAgentTokenLimit = 4096;

// The "remote" backend over the selection state's snapshot cell.
Backend remote_backend(std::shared_ptr<SnapshotCell> cell, DefaultCancel default_cancel,
                       provider_transport::ProviderRoutes routes = {});

// The provider's models for a stored preference record (nothing: VaultLocked), after the gate. Blocks.
EngineResult<std::vector<ProviderModel>> list_models_gated(const std::optional<protocol::prefs::PrefsView>& prefs,
                                                           const provider_transport::ProviderRoutes& routes = {});

}  // namespace kelo_core::inference
