/*
 * Performs single HTTP requests for remote operations and turns status codes into results. The
 * four fetch and upload steps share one_request, which builds a transport, sends and lets the
 * transport go on return; each step then maps the status in its own way, and the same code can
 * mean different things. verify_join_tls stands apart: it takes a host and port and sends no
 * request. Arguments come by value, so a step owns its strings and token while it runs on another
 * thread.
 */
#include "plugins/sync/net/request_steps.hpp"

#include "plugins/sync/net/http_transport.hpp"
#include "json_document.hpp"
#include "plugins/sync/net/tls_transport.hpp"

namespace kelo_core::plugins::sync::request_steps {

namespace {

using transport::HttpMethod;
using transport::TransportResponse;

using Answer = kelo::Result<TransportResponse, SyncDeviceError>;

// One request on a transport of its own, dropped before the answer is read.
Answer one_request(const std::string& endpoint_url, HttpMethod method, std::string_view path,
                   std::span<const std::uint8_t> body, std::optional<std::string_view> bearer) {
  auto built = http_transport::build_transport(endpoint_url);
  // A bad URL and a failed exchange end in the same error, so callers cannot tell them apart. An
  // HTTP error status is not a failure here; it reaches the step as an answer.
  if (!built) return kelo::err(SyncDeviceError::Transport);
  auto r = (*built)->request(method, path, body, bearer);
  if (!r) return kelo::err(SyncDeviceError::Transport);
  return std::move(*r);
}

// The answer's object filling the body (JSON white space after it allowed)
// and its "invites" array; none when it is not one.
std::optional<nlohmann::json> invites_of(const std::vector<std::uint8_t>& body) {
  // The body is parsed twice: the first pass vets the whole text, the second builds the value that
  // is returned. Both must see an object.
  auto checked = json_document::parse_whole(body, 64);
  if (!checked || checked->as_object() == nullptr) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // The last argument turns exceptions off, so bad text comes back as a discarded value, which the
  // next line tests.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("invites");
  if (it == parsed.end() || !it->is_array()) return std::nullopt;
  // Moves just the array out; the rest of the answer is dropped with parsed.
  return std::move(*it);
}

}  // namespace

kelo::Result<std::optional<nlohmann::json>, SyncDeviceError> fetch_invite_list(std::string endpoint_url,
                                                                               std::string path,
                                                                               kelo::SecretString token) {
  auto r = one_request(endpoint_url, HttpMethod::Get, path, {}, token.view());
  if (!r) return kelo::err(r.error());
  // 403 is a success without a list, unlike 401. An empty array with 200 is different again: a
  // list that is present and has no entries.
  if (r->status == 403) return std::optional<nlohmann::json>();
  if (r->status == 401) return kelo::err(SyncDeviceError::Unauthenticated);
  if (r->status != 200) return kelo::err(SyncDeviceError::Transport);
  auto invites = invites_of(r->body);
  // A 200 whose body has the wrong shape counts as a transport failure, not as an empty list.
  if (!invites) return kelo::err(SyncDeviceError::Transport);
  return std::optional<nlohmann::json>(std::move(*invites));
}

kelo::Result<void, SyncDeviceError> upload_assistant_data(std::string endpoint_url, std::string path,
                                                          std::vector<std::uint8_t> body, kelo::SecretString token) {
  auto r = one_request(endpoint_url, HttpMethod::Put, path, body, token.view());
  if (!r) return kelo::err(r.error());
  // Only 200 is success; 201 or 204 would end as Transport.
  if (r->status == 200) return {};
  // 403 is an error here, whereas fetch_invite_list reads it as no list.
  if (r->status == 401 || r->status == 403) return kelo::err(SyncDeviceError::Unauthenticated);
  return kelo::err(SyncDeviceError::Transport);
}

kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> fetch_remote_vault_meta(
    std::string endpoint_url, kelo::SecretString token) {
  auto r = one_request(endpoint_url, HttpMethod::Get, "/vault.meta", {}, token.view());
  if (!r) return kelo::err(r.error());
  if (r->status == 200) return std::optional<std::vector<std::uint8_t>>(std::move(r->body));
  // No file on the server is a normal outcome. A 200 with an empty body still gives a value, an
  // empty vector.
  if (r->status == 404) return std::optional<std::vector<std::uint8_t>>();
  if (r->status == 401 || r->status == 403) return kelo::err(SyncDeviceError::Unauthenticated);
  return kelo::err(SyncDeviceError::Transport);
}

kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_public_vault_meta(std::string endpoint_url,
                                                                                 std::string account_namespace) {
  // The namespace is appended as it stands, so it must already be valid query text.
  const std::string path = "/vault.meta?account=" + account_namespace;
  auto r = one_request(endpoint_url, HttpMethod::Get, path, {}, std::nullopt);
  if (!r) return kelo::err(r.error());
  // Applies only once the server has answered, 500 included; a failed connection has already
  // returned Transport above.
  if (r->status != 200) return kelo::err(SyncDeviceError::DeviceNotFound);
  return std::move(r->body);
}

kelo::Result<void, transport::TransportError> verify_join_tls(std::string host, std::uint16_t port) {
  // Built directly rather than through build_transport, as there is no URL to parse and no body to
  // cap. The error is passed on unmapped, so the caller sees which transport error it was.
  const tls_transport::TlsTransport t(std::move(host), port);
  return t.verify_endpoint();
}

}  // namespace kelo_core::plugins::sync::request_steps
