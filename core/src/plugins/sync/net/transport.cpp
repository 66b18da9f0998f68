#include "plugins/sync/net/transport.hpp"

#include "plugins/sync/net/sse_open.hpp"

namespace kelo_core::plugins::sync::transport {

namespace codec = kelo_core::http::codec;

kelo::Result<TransportResponse, TransportError> SyncTransport::request(HttpMethod method, std::string_view path,
                                                                       std::span<const std::uint8_t> body,
                                                                       std::optional<std::string_view> bearer) const {
  auto r = request_ext(method, path, {}, body, bearer);
  if (!r) return kelo::err(r.error());
  return std::move(*r).without_headers();
}

kelo::Result<TransportResponse, TransportError> SyncTransport::request_bound_to_exporter(
    HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view, std::size_t,
    const ExporterBodyBuilder& build_body) const {
  const kelo::SecretBytes body = build_body({});
  return request(method, path, body, bearer);
}

kelo::Result<SseStream, SseOpenError> open_sse_on(std::unique_ptr<kelo_core::http::Stream> stream,
                                                  kelo_core::http::ShutdownHandle shutdown, std::string_view host,
                                                  std::string_view path, std::optional<std::string_view> bearer) {
  auto reader = std::make_unique<kelo_core::http::BufferedStream>(std::move(stream));
  const auto request =
      codec::build_http_request_ext(HttpMethod::Get, path, host, {{"Accept", "text/event-stream"}}, {}, bearer);
  if (!reader->write_all(request)) return kelo::err(SseOpenError::of(TransportError::Network));
  auto head = codec::read_response_head(*reader);
  if (!head) return kelo::err(SseOpenError::of(TransportError::Network));
  if (head->status == 401) return kelo::err(SseOpenError::unauthorized());
  if (head->status != 200) return kelo::err(SseOpenError::of(TransportError::Network));
  return SseStream{std::move(reader), std::move(shutdown), head->chunked};
}

kelo::Result<TransportResponse, TransportError> CappedTransport::request(HttpMethod method, std::string_view path,
                                                                         std::span<const std::uint8_t> body,
                                                                         std::optional<std::string_view> bearer) const {
  auto r = inner_->request(method, path, body, bearer);
  if (r && r->body.size() > cap_) return kelo::err(TransportError::ResponseTooLarge);
  return r;
}

kelo::Result<TransportResponseExt, TransportError> CappedTransport::request_ext(
    HttpMethod method, std::string_view path, const HeaderList& headers, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer) const {
  auto r = inner_->request_ext(method, path, headers, body, bearer);
  if (r && r->body.size() > cap_) return kelo::err(TransportError::ResponseTooLarge);
  return r;
}

kelo::Result<SseStream, SseOpenError> CappedTransport::open_sse(
    std::string_view path, std::optional<std::string_view> bearer,
    std::optional<std::chrono::milliseconds> read_timeout) const {
  return inner_->open_sse(path, bearer, read_timeout);
}

kelo::Result<TransportResponse, TransportError> CappedTransport::request_bound_to_exporter(
    HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
    std::size_t length, const ExporterBodyBuilder& build_body) const {
  auto r = inner_->request_bound_to_exporter(method, path, bearer, label, length, build_body);
  if (r && r->body.size() > cap_) return kelo::err(TransportError::ResponseTooLarge);
  return r;
}

std::string NamespacedTransport::scoped(std::string_view path, std::string_view account_namespace) {
  std::string out(path);
  if (path.empty()) return out;
  if (path.starts_with("/sync/") || path.starts_with("/attachments/") || path == "/vault.meta") {
    out += path.find('?') == std::string_view::npos ? '?' : '&';
    out += "account=";
    out += account_namespace;
  }
  return out;
}

kelo::Result<TransportResponse, TransportError> NamespacedTransport::request(
    HttpMethod method, std::string_view path, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer) const {
  return inner_.request(method, scoped(path, namespace_), body, bearer);
}

kelo::Result<TransportResponseExt, TransportError> NamespacedTransport::request_ext(
    HttpMethod method, std::string_view path, const HeaderList& headers, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer) const {
  return inner_.request_ext(method, scoped(path, namespace_), headers, body, bearer);
}

kelo::Result<SseStream, SseOpenError> NamespacedTransport::open_sse(
    std::string_view path, std::optional<std::string_view> bearer,
    std::optional<std::chrono::milliseconds> read_timeout) const {
  return inner_.open_sse(scoped(path, namespace_), bearer, read_timeout);
}

}  // namespace kelo_core::plugins::sync::transport
