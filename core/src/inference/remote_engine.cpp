// The remote providers as a backend: each call reads the preferences afresh, passes the provider gate,
// sends one chat request and reads the one reply. Nothing is kept between calls, so a changed provider,
// key, consent or model counts from the next call on.
#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "kelo_core/remote_provider.hpp"

namespace kelo_core::inference {

namespace {

namespace pt = provider_transport;

// A view, not a copy: the text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A routes callback, when set, replaces the compiled route entirely.
pt::ProviderRoute route_for(const pt::ProviderRoutes& routes, RemoteProvider p) {
  return routes ? routes(p) : pt::compiled_route(p);
}

// Failed and any value outside the enumeration end as InferenceFailed.
EngineError reply_error(ChatReplyFailure f) {
  switch (f) {
    case ChatReplyFailure::Refused: return EngineError::PolicyRefused;
    case ChatReplyFailure::Empty: return EngineError::EmptyCompletion;
    case ChatReplyFailure::Failed: break;
  }
  return EngineError::InferenceFailed;
}

// The static object gives the reference something to refer to after the return. Its `false` has no
// effect, since post_and_parse discards the callback's result.
const TokenCallback& ignore_text() {
  static const TokenCallback f = [](std::string_view) { return false; };
  return f;
}

}  // namespace

RemoteEngine::RemoteEngine(RemotePrefsReader reader, DefaultCancel default_cancel, pt::ProviderRoutes routes,
                           pt::TransportOptions options)
    : reader_(std::move(reader)), default_cancel_(std::move(default_cancel)), routes_(std::move(routes)),
      options_(std::move(options)) {}

// Stands in for the cancel argument that infer and chat_streaming lack. default_cancel_ is asked
// anew on each call, so a check is not carried over to the next.
CancelCheck RemoteEngine::own_check() const { return default_cancel_ ? default_cancel_() : never_cancelled(); }

// All the public calls end here. Preferences are read twice: the first read settles the model, the
// second is what the gate judges and where the key comes from. Errors found before the exchange
// cost no network traffic.
EngineResult<AgentReply> RemoteEngine::post_and_parse(std::string_view system, std::span<const ChatMessage> messages,
                                                      const TokenCallback& on_token, const CancelCheck& cancel,
                                                      bool token_limit) const {
  std::string model;
  {
    const auto first = reader_ ? reader_() : std::nullopt;
    if (!first) return kelo::err(EngineError::VaultLocked);
    // Whitespace around the name is dropped, so " m1 " is sent as "m1", and a name of blanks only
    // counts as no model and gives NotReady.
    if (first->ai_provider_model) model = std::string(http::trim_unicode_ws(*first->ai_provider_model));
    if (model.empty()) return kelo::err(EngineError::NotReady);
  }
  // The later read decides, so consent withdrawn or a vault locked after the first read still
  // stops the call. reader_ needs no test here, as an empty one has already returned VaultLocked.
  auto granted = [&]() -> EngineResult<RemoteGranted> {
    const auto second = reader_();
    if (!second) return kelo::err(EngineError::VaultLocked);
    auto auth = provider_gate::authorize_remote(*second);
    if (auto* refused = std::get_if<EngineError>(&auth)) return kelo::err(*refused);
    // Moved out because the grant must outlive the preferences and the variant, which both end
    // with this lambda.
    return std::move(std::get<RemoteGranted>(auth));
  }();
  if (!granted) return kelo::err(granted.error());
  const auto provider = provider_from_wire(granted->provider);
  if (!provider) return kelo::err(EngineError::NotReady);

  const pt::ProviderTransport transport(route_for(routes_, *provider), cancel ? cancel : never_cancelled(), options_);
  // The body needs a name of its own: bytes_of only points into it, and it has to last through the
  // exchange. The key view borrows from `granted` in the same way.
  const std::string body = provider_registry::build_chat_body(
      *provider, model, system, messages, token_limit ? std::optional<std::uint32_t>(kAgentTokenLimit) : std::nullopt);
  const auto reply = transport.exchange(pt::ProviderMethod::Post, *provider, bytes_of(body), granted->key.view());
  if (!reply) return kelo::err(pt::engine_error_of(reply.error()));

  auto text = provider_registry::parse_chat_reply(*provider, *reply);
  if (!text) return kelo::err(reply_error(text.error()));
  const bool truncated = provider_registry::reply_was_truncated(*provider, *reply);
  // The reply arrives whole, so the callback runs once with the full text, and its answer is
  // ignored because nothing is left to stop. It must run before the text is moved out below.
  if (on_token) (void)on_token(*text);
  return AgentReply{std::move(*text), truncated};
}

EngineResult<std::string> RemoteEngine::infer(std::string_view prompt) {
  // The span covers this single local, which is enough because the call returns before it is
  // destroyed.
  const ChatMessage one{std::string(prompt), ChatRole::User};
  return chat_streaming("", std::span<const ChatMessage>(&one, 1), ignore_text());
}

// The unnamed size argument has no effect here, and the request is built without a token limit.
EngineResult<std::string> RemoteEngine::infer_cancellable(std::string_view prompt, std::optional<std::size_t>,
                                                          const CancelCheck& cancel) {
  const ChatMessage one{std::string(prompt), ChatRole::User};
  auto r = post_and_parse("", std::span<const ChatMessage>(&one, 1), ignore_text(), cancel, false);
  if (!r) return kelo::err(r.error());
  return std::move(r->text);
}

EngineResult<std::string> RemoteEngine::chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                                       const TokenCallback& on_token) {
  auto r = post_and_parse(system, messages, on_token, own_check(), false);
  if (!r) return kelo::err(r.error());
  return std::move(r->text);
}

EngineResult<std::string> RemoteEngine::chat_streaming_cancellable(std::string_view system,
                                                                   std::span<const ChatMessage> messages,
                                                                   const TokenCallback& on_token,
                                                                   const CancelCheck& cancel) {
  auto r = post_and_parse(system, messages, on_token, cancel, false);
  if (!r) return kelo::err(r.error());
  return std::move(r->text);
}

EngineResult<AgentReply> RemoteEngine::chat_agent_cancellable(std::string_view system,
                                                              std::span<const ChatMessage> messages,
                                                              const TokenCallback& on_token, const CancelCheck& cancel) {
  // The one caller that asks for the token limit, kAgentTokenLimit, and the one that passes on
  // whether the reply was truncated; the others keep only the text.
  return post_and_parse(system, messages, on_token, cancel, true);
}

Backend remote_backend(std::shared_ptr<SnapshotCell> cell, DefaultCancel default_cancel, pt::ProviderRoutes routes) {
  // The reader shares ownership of the cell and clones the preferences under a shared lock, so no
  // lock is held during the exchange. A missing cell or an empty one reads as nothing, which the
  // engine reports as VaultLocked.
  RemotePrefsReader reader = [cell]() -> std::optional<protocol::prefs::PrefsView> {
    if (!cell) return std::nullopt;
    std::shared_lock lock(cell->mu);
    if (!cell->value) return std::nullopt;
    return cell->value->prefs.clone();
  };
  return Backend{kRemoteBackendId,
                 std::make_shared<RemoteEngine>(std::move(reader), std::move(default_cancel), std::move(routes)),
                 BackendClass::Remote};
}

// Passes the same gate as a chat call but does not ask for a model, so the list can be fetched
// before one is chosen. It runs with a check that never fires.
EngineResult<std::vector<ProviderModel>> list_models_gated(const std::optional<protocol::prefs::PrefsView>& prefs,
                                                           const pt::ProviderRoutes& routes) {
  if (!prefs) return kelo::err(EngineError::VaultLocked);
  auto auth = provider_gate::authorize_remote(*prefs);
  if (auto* refused = std::get_if<EngineError>(&auth)) return kelo::err(*refused);
  // A reference into `auth`, which therefore has to stay alive until the key has been used.
  auto& granted = std::get<RemoteGranted>(auth);
  const auto provider = provider_from_wire(granted.provider);
  if (!provider) return kelo::err(EngineError::NotReady);
  const pt::ProviderTransport transport(route_for(routes, *provider), never_cancelled(), pt::TransportOptions{});
  const auto body = transport.get_json(*provider, granted.key.view());
  if (!body) return kelo::err(pt::engine_error_of(body.error()));
  auto models = provider_registry::parse_models_reply(*provider, *body);
  if (!models) return kelo::err(EngineError::InferenceFailed);
  return std::move(*models);
}

}  // namespace kelo_core::inference
