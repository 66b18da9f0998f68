// SyncTransport: the one blocking interface every conversation with the
// sync server goes through, its results and errors, and the two wrappers
// every caller meets: CappedTransport (a body cap over any transport) and
// NamespacedTransport (an account namespace on the paths that take one).
//
// A transport never turns a status into an error, except open_sse, which
// needs 200. Request paths are absolute from the server root; the endpoint
// URL's own path is never used.
//
// Thread safety: a transport may be shared by threads. request, request_ext
// and request_bound_to_exporter block the calling thread; calls on one
// transport that use its kept connection run one at a time, open_sse and
// request_bound_to_exporter use connections of their own. Async callers run
// them on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/codec.hpp"
#include "http/tcp.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::sync::transport {

using kelo_core::http::HeaderList;
using kelo_core::http::HttpMethod;
using kelo_core::http::TransportError;
using kelo_core::http::TransportResponse;
using kelo_core::http::TransportResponseExt;

// An opened event stream: the reader sits right after the response head
// (bytes already buffered are kept); `shutdown` ends a read blocked on it
// from another thread. The body is not de-chunked here.
struct SseStream {
  std::unique_ptr<kelo_core::http::BufferedStream> reader;
  kelo_core::http::ShutdownHandle shutdown;
  bool chunked = false;
};

enum class SseOpenErrorKind : std::uint8_t { Transport = 0, Unauthorized = 1 };
struct SseOpenError {
  SseOpenErrorKind kind = SseOpenErrorKind::Transport;
  TransportError transport = TransportError::Network;  // Transport only
  static SseOpenError of(TransportError e) noexcept { return {SseOpenErrorKind::Transport, e}; }
  static SseOpenError unauthorized() noexcept { return {SseOpenErrorKind::Unauthorized, TransportError::Network}; }
  friend bool operator==(const SseOpenError&, const SseOpenError&) = default;
};

// Receives the exported keying material and returns the request body;
// called once, before anything is sent.
using ExporterBodyBuilder = std::function<kelo::SecretBytes(std::span<const std::uint8_t> keying_material)>;

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  // request_ext without extra headers, the header list dropped.
  virtual kelo::Result<TransportResponse, TransportError> request(HttpMethod method, std::string_view path,
                                                                  std::span<const std::uint8_t> body,
                                                                  std::optional<std::string_view> bearer) const;
  virtual kelo::Result<TransportResponseExt, TransportError> request_ext(
      HttpMethod method, std::string_view path, const HeaderList& headers, std::span<const std::uint8_t> body,
      std::optional<std::string_view> bearer) const = 0;
  // GET with "Accept: text/event-stream" on a connection of its own; the
  // read time-out (none when absent) replaces the usual one. 401 is
  // Unauthorized, any status but 200 Transport(Network).
  virtual kelo::Result<SseStream, SseOpenError> open_sse(
      std::string_view path, std::optional<std::string_view> bearer,
      std::optional<std::chrono::milliseconds> read_timeout) const = 0;
  // The body is built from `length` bytes exported from the connection
  // under `label`. Only a TLS connection has such bytes: this default hands
  // the builder an empty slice and sends through request.
  virtual kelo::Result<TransportResponse, TransportError> request_bound_to_exporter(
      HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
      std::size_t length, const ExporterBodyBuilder& build_body) const;
};

using BoxedTransport = std::unique_ptr<SyncTransport>;

// Drops any response whose body is longer than the cap (Network); a body
// of exactly the cap passes. Event streams pass uncapped.
class CappedTransport final : public SyncTransport {
 public:
  CappedTransport(BoxedTransport inner, std::uint64_t cap) : inner_(std::move(inner)), cap_(cap) {}

  kelo::Result<TransportResponse, TransportError> request(HttpMethod method, std::string_view path,
                                                          std::span<const std::uint8_t> body,
                                                          std::optional<std::string_view> bearer) const override;
  kelo::Result<TransportResponseExt, TransportError> request_ext(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::optional<std::string_view> bearer) const override;
  kelo::Result<SseStream, SseOpenError> open_sse(std::string_view path, std::optional<std::string_view> bearer,
                                                 std::optional<std::chrono::milliseconds> read_timeout) const override;
  kelo::Result<TransportResponse, TransportError> request_bound_to_exporter(
      HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
      std::size_t length, const ExporterBodyBuilder& build_body) const override;

  const SyncTransport& inner() const noexcept { return *inner_; }

 private:
  BoxedTransport inner_;
  std::uint64_t cap_;
};

// Carries an account namespace as "account=" on paths under "/sync/" and
// "/attachments/" and on "/vault.meta". Borrows the transport and the
// namespace: it must not outlive either. A namespaced call never carries
// TLS keying material (request_bound_to_exporter is the default).
class NamespacedTransport final : public SyncTransport {
 public:
  NamespacedTransport(const SyncTransport& inner, std::string_view account_namespace)
      : inner_(inner), namespace_(account_namespace) {}

  // The path that is sent: the namespace appended unescaped after "?" or
  // "&" to the paths that take one, every other path unchanged.
  static std::string scoped(std::string_view path, std::string_view account_namespace);

  kelo::Result<TransportResponse, TransportError> request(HttpMethod method, std::string_view path,
                                                          std::span<const std::uint8_t> body,
                                                          std::optional<std::string_view> bearer) const override;
  kelo::Result<TransportResponseExt, TransportError> request_ext(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers,
                                                                 std::span<const std::uint8_t> body,
                                                                 std::optional<std::string_view> bearer) const override;
  kelo::Result<SseStream, SseOpenError> open_sse(std::string_view path, std::optional<std::string_view> bearer,
                                                 std::optional<std::chrono::milliseconds> read_timeout) const override;

 private:
  const SyncTransport& inner_;
  std::string_view namespace_;
};

}  // namespace kelo_core::plugins::sync::transport
