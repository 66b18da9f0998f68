// The message layer of the application's own blocking HTTP/1.1 client:
// request bytes from a method, path, host, headers, body and bearer token,
// and a response (status line, headers, body) read from a buffered stream
// under fixed limits. It never opens connections and never interprets a
// status: any status that parses is a response. keepalive_roundtrip, the
// one retry rule of a kept connection, lives here for every transport.
//
// Thread safety: pure functions over values and streams the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "http/stream.hpp"

namespace kelo_core::http {

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1, Put = 2, Head = 3, Delete = 4 };
std::string_view method_text(HttpMethod method) noexcept;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportResponse {
  std::vector<std::uint8_t> body;
  std::uint16_t status = 0;
};

struct TransportResponseExt {
  std::vector<std::uint8_t> body;
  HeaderList headers;  // names lower-cased, in arrival order, duplicates kept
  std::uint16_t status = 0;

  // The value of the first header stored under exactly `lower_name`.
  const std::string* header(std::string_view lower_name) const noexcept;
  TransportResponse without_headers() && { return {std::move(body), status}; }
};

// Carries no text; callers map the kinds to their own errors.
// ResponseTooLarge: the server answered, with a body over the cap; every
// caller that does not tell it apart takes it as Network.
enum class TransportError : std::uint8_t {
  NotConfigured = 0,
  Network = 1,
  Tls = 2,
  BadRequest = 3,
  ResponseTooLarge = 4,
};
std::string_view to_string(TransportError e) noexcept;

// An unsigned number in base 10 or 16 (either case), an optional leading
// "+" and nothing else; nothing when empty or above `max`.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, unsigned base, std::uint64_t max) noexcept;

// Unicode white space trimmed from both ends of valid UTF-8: the one rule
// for header values and for every chunk-size line, the event streams' too.
std::string_view trim_unicode_ws(std::string_view s);

// The body cap of every sync request.
inline constexpr std::uint64_t kSyncBodyCap = 67108864;

}  // namespace kelo_core::http

namespace kelo_core::http::codec {

// Closed: the connection ended before the first byte of a response (a kept
// connection the server had dropped). TooLarge: a body over the cap.
// Invalid: everything else. TooLarge and Invalid leave the stream inside a
// message: drop it.
enum class CodecError : std::uint8_t { Closed, TooLarge, Invalid };
std::string_view to_string(CodecError e) noexcept;

inline constexpr std::size_t kHeadBudget = 65536;
inline constexpr std::size_t kChunkLineBudget = 1024;

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;
  std::optional<std::uint64_t> content_length;  // of the last Content-Length; absent when it did not parse
  bool chunked = false;
  bool connection_close = false;
  bool http11 = false;
};

struct HttpResponseRead {
  TransportResponseExt response;
  bool reusable = false;  // the connection may carry another request
};

// Request bytes in the fixed order: request line, Host (an IPv6 literal in
// brackets, never a port), Authorization when a token is given (also an
// empty one), the extra headers, Content-Type application/json for a body
// when no extra header names one, Content-Length always. Control characters
// are removed from path, host, token and headers, so no text ends a line
// early. The bytes may hold a bearer token: they wipe themselves.
kelo::SecretBytes build_http_request_ext(HttpMethod method, std::string_view path, std::string_view host,
                                         const HeaderList& extra_headers, std::span<const std::uint8_t> body,
                                         std::optional<std::string_view> bearer_token);

// One line of at most `budget` bytes plus its LF; the budget is lowered by
// what was read. Absent at a clean end of stream; trailing CR and LF are
// stripped.
kelo::Result<std::optional<std::string>, CodecError> read_line_limited(BufferedStream& in, std::size_t& budget);

kelo::Result<ResponseHead, CodecError> read_response_head(BufferedStream& in);

// Head and body; `head_only` for a HEAD request. Framing by chunked coding
// (over Content-Length), Content-Length, or the end of the stream.
kelo::Result<HttpResponseRead, CodecError> read_http_response(BufferedStream& in, bool head_only,
                                                              std::uint64_t body_cap);
// The transport's error for a response that did not read: a body over the
// cap is ResponseTooLarge, anything else Network.
TransportError response_error(CodecError e) noexcept;

// Opens a fresh connection for keepalive_roundtrip; its error is passed on.
using Connector = std::function<kelo::Result<std::unique_ptr<Stream>, TransportError>()>;

// One request over the kept connection in `slot`, or a fresh one from
// `connect` when there is none, its write fails, or it ends before the
// response begins (then the same bytes go out once more). A response that
// is not reusable, and every failure, leaves the slot empty. Codec errors
// are Network.
kelo::Result<TransportResponseExt, TransportError> keepalive_roundtrip(std::unique_ptr<BufferedStream>& slot,
                                                                       const Connector& connect,
                                                                       std::span<const std::uint8_t> request,
                                                                       bool head_only, std::uint64_t body_cap);

}  // namespace kelo_core::http::codec
