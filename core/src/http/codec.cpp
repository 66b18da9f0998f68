/*
 * Acts as an HTTP/1.1 client over a BufferedStream: it builds request bytes, parses one response
 * within line and body limits, and keeps the connection when the framing allows it.
 * keepalive_roundtrip drives the exchange by writing the request and calling read_http_response,
 * which reads the head and then chooses how to read the body. A stream goes back into the caller's
 * slot only after a response marked reusable. Among read errors, Closed stands apart because it
 * means that no response byte arrived, which lets the request be sent again.
 */
#include "http/codec.hpp"

#include <algorithm>
#include <cstring>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"

namespace kelo_core::http {

std::string_view method_text(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

// Compares exact bytes, which works because read_response_head stores names in lower case. The
// first of several equal names wins, and the pointer refers into this response's own list.
const std::string* TransportResponseExt::header(std::string_view lower_name) const noexcept {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

std::optional<std::uint64_t> parse_unsigned_text(std::string_view s, unsigned base, std::uint64_t max) noexcept {
  // One leading plus is accepted, so "+5" gives 5, but "+" alone gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 ? kelo::hex::nibble_ci(c) : -1;
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<unsigned>(digit);
    // Tests for overflow before multiplying. With base 10 and max 65535, "65536" reaches v = 6553
    // and d = 6; (65535 - 6) / 10 is 6552, so it is refused, while a last digit of 5 gives 6553
    // and passes.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string_view to_string(TransportError e) noexcept {
  switch (e) {
    case TransportError::NotConfigured: return "NotConfigured";
    case TransportError::Network: return "Network";
    case TransportError::Tls: return "Tls";
    case TransportError::BadRequest: return "BadRequest";
    case TransportError::ResponseTooLarge: return "ResponseTooLarge";
  }
  return "Network";
}

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    const auto d = kelo::utf8::decode_one(s.substr(i));
    const bool ws = d.valid && kelo::utf8::is_white_space(d.cp);
    // begin stays at the first character kept and end moves past each later one, so inner spaces
    // survive: " a b " gives begin 1 and end 4. Invalid bytes count as text and are not trimmed.
    if (!ws) {
      if (!seen) begin = i;
      seen = true;
      end = i + d.len;
    }
    i += d.len;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace kelo_core::http

namespace kelo_core::http::codec {

namespace {

constexpr std::string_view kCodecTarget = "kelo_core::http";

// Every control character and DEL go; nothing else does (a byte of a UTF-8
// sequence is never below 0x80).
void append_clean(kelo::SecretBytes& out, std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // CR and LF are among the dropped bytes, so text written here cannot end its header line
    // early.
    if (b >= 0x20 && b != 0x7F) out.push_back(b);
  }
}

void append_raw(kelo::SecretBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ws(std::string_view s) { return trim_unicode_ws(s); }

kelo::Result<void, CodecError> read_exact_into(BufferedStream& in, std::span<std::uint8_t> out) {
  auto n = in.read_full(out);
  // A stream that ends before the span is full counts as broken, not as a shorter body.
  if (!n || *n != out.size()) return kelo::err(CodecError::Invalid);
  return {};
}

// Chunk-size and trailer lines each get a budget of their own.
kelo::Result<std::optional<std::string>, CodecError> read_chunk_line(BufferedStream& in) {
  std::size_t budget = kChunkLineBudget;
  return read_line_limited(in, budget);
}

kelo::Result<void, CodecError> read_chunked_body(BufferedStream& in, std::uint64_t cap,
                                                 std::vector<std::uint8_t>& body) {
  for (;;) {
    std::optional<std::string> line;
    KELO_TRY(line, read_chunk_line(in));
    if (!line) return kelo::err(CodecError::Invalid);
    std::string_view size_text = *line;
    // Drops chunk extensions: "1A;x=1" leaves "1A", which is 26 bytes. Without a semicolon the
    // whole line is used.
    size_text = trim_ws(size_text.substr(0, size_text.find(';')));
    const auto size = parse_unsigned_text(size_text, 16, UINT64_MAX);
    if (!size) return kelo::err(CodecError::Invalid);
    // Checked before the resize, so a huge announced size allocates nothing. body never grows past
    // cap, so the subtraction cannot wrap: with cap 10 and 8 bytes held, a chunk of 3 is refused.
    if (*size > cap || *size > cap - body.size()) return kelo::err(CodecError::TooLarge);
    if (*size == 0) {
      // The zero chunk ends the data, but trailer lines may follow. They are read and discarded up
      // to the blank line, so that a reused connection starts at the next response.
      for (;;) {
        std::optional<std::string> trailer;
        KELO_TRY(trailer, read_chunk_line(in));
        if (!trailer) return kelo::err(CodecError::Invalid);
        if (trailer->empty()) return {};
      }
    }
    const std::size_t start = body.size();
    body.resize(start + static_cast<std::size_t>(*size));
    if (auto r = read_exact_into(in, std::span(body).subspan(start)); !r) return r;
    // The CRLF after the data is not part of the chunk size and must be consumed before the next
    // size line.
    std::uint8_t crlf[2];
    if (auto r = read_exact_into(in, crlf); !r) return r;
    if (crlf[0] != '\r' || crlf[1] != '\n') return kelo::err(CodecError::Invalid);
  }
}

kelo::Result<void, CodecError> read_body_to_eof(BufferedStream& in, std::uint64_t cap,
                                                std::vector<std::uint8_t>& body) {
  std::uint8_t piece[BufferedStream::kCapacity];
  for (;;) {
    // At most one byte past the cap is ever read.
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, body.size()) + 1;
    auto n = in.read_some(std::span(piece, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, room))));
    if (!n) return kelo::err(CodecError::Invalid);
    if (*n == 0) return {};
    // A body of exactly cap bytes is accepted: room is then 1, and either the stream ends or that
    // one extra byte exceeds the 0 left and fails.
    if (*n > cap - std::min<std::uint64_t>(cap, body.size())) return kelo::err(CodecError::TooLarge);
    body.insert(body.end(), piece, piece + *n);
  }
}

}  // namespace

std::string_view to_string(CodecError e) noexcept {
  switch (e) {
    case CodecError::Closed: return "Closed";
    case CodecError::TooLarge: return "TooLarge";
    case CodecError::Invalid: return "Invalid";
  }
  return "Invalid";
}

kelo::SecretBytes build_http_request_ext(HttpMethod method, std::string_view path, std::string_view host,
                                         const HeaderList& extra_headers, std::span<const std::uint8_t> body,
                                         std::optional<std::string_view> bearer_token) {
  kelo::SecretBytes out;
  std::size_t size_hint = 64 + path.size() + host.size() + body.size() + (bearer_token ? bearer_token->size() : 0);
  // The 4 covers the colon, the space and the CRLF of each header line.
  for (const auto& [name, value] : extra_headers) size_hint += name.size() + value.size() + 4;
  out.reserve(size_hint);

  append_raw(out, method_text(method));
  append_raw(out, " ");
  append_clean(out, path);
  append_raw(out, " HTTP/1.1\r\nHost: ");
  // An IPv6 literal is bracketed, as a Host header must write it.
  const bool ipv6 = host.find(':') != std::string_view::npos;
  // "::1" is written as "[::1]". Any colon triggers this, so the host must be given without a
  // port.
  if (ipv6) append_raw(out, "[");
  append_clean(out, host);
  if (ipv6) append_raw(out, "]");
  append_raw(out, "\r\n");
  if (bearer_token) {
    append_raw(out, "Authorization: Bearer ");
    append_clean(out, *bearer_token);
    append_raw(out, "\r\n");
  }
  bool has_content_type = false;
  for (const auto& [name, value] : extra_headers) {
    has_content_type = has_content_type || iequals_ascii(name, "content-type");
    append_clean(out, name);
    append_raw(out, ": ");
    append_clean(out, value);
    append_raw(out, "\r\n");
  }
  // A content type from the caller wins in any letter case; the JSON default is added only when
  // there is a body.
  if (!body.empty() && !has_content_type) append_raw(out, "Content-Type: application/json\r\n");
  append_raw(out, "Content-Length: ");
  append_raw(out, std::to_string(body.size()));
  append_raw(out, "\r\n\r\n");
  // The body is copied byte for byte, since the length just announced must match it.
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

kelo::Result<std::optional<std::string>, CodecError> read_line_limited(BufferedStream& in, std::size_t& budget) {
  // One byte of slack above the budget; the test keeps SIZE_MAX from wrapping to 0.
  const std::size_t limit = budget == SIZE_MAX ? budget : budget + 1;
  std::string line;
  bool ended = false;
  while (!ended && line.size() < limit) {
    auto avail = in.fill_buf();
    if (!avail) return kelo::err(CodecError::Invalid);
    if (avail->empty()) break;
    const std::size_t room = std::min(avail->size(), limit - line.size());
    // The search stops at room, and only bytes up to the line feed are consumed, so the start of
    // the body stays buffered for the next reader.
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(avail->data(), '\n', room));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - avail->data()) + 1 : room;
    line.append(reinterpret_cast<const char*>(avail->data()), take);
    in.consume(take);
    ended = lf != nullptr;
  }
  // The stream ended before any byte, which is reported as no line. A blank line is different: it
  // holds at least its line feed and comes back as an empty string. A line cut off by the end or
  // the limit is Invalid.
  if (line.empty()) return std::optional<std::string>{};
  if (!ended) return kelo::err(CodecError::Invalid);
  // The caller passes the same budget for all the lines of a head, so their total is limited, line
  // endings included.
  budget = line.size() > budget ? 0 : budget - line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!kelo::utf8::is_valid(line)) return kelo::err(CodecError::Invalid);
  return std::optional<std::string>(std::move(line));
}

kelo::Result<ResponseHead, CodecError> read_response_head(BufferedStream& in) {
  std::size_t budget = kHeadBudget;
  {
    // Looks at the buffer without consuming it. Only here can an ended or lost connection become
    // Closed; once a byte has arrived, the same failure is Invalid and keepalive_roundtrip will
    // not send again.
    auto first = in.fill_buf();
    if (!first) return kelo::err(first.error() == IoFault::ConnectionLost ? CodecError::Closed : CodecError::Invalid);
    if (first->empty()) return kelo::err(CodecError::Closed);
  }
  std::optional<std::string> status_line;
  KELO_TRY(status_line, read_line_limited(in, budget));
  if (!status_line) return kelo::err(CodecError::Invalid);

  ResponseHead head;
  const std::string_view line = *status_line;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return kelo::err(CodecError::Invalid);
  const std::string_view version = line.substr(0, sp);
  std::string_view code = line.substr(sp + 1);
  // Cuts off the reason phrase: "HTTP/1.1 404 Not Found" leaves "404". A status line without a
  // phrase works too.
  code = code.substr(0, code.find(' '));
  const auto status = parse_unsigned_text(code, 10, UINT16_MAX);
  if (!status) return kelo::err(CodecError::Invalid);
  head.status = static_cast<std::uint16_t>(*status);
  // Other versions are still parsed, but their connection is not kept.
  head.http11 = version == "HTTP/1.1";

  for (;;) {
    std::optional<std::string> header_line;
    KELO_TRY(header_line, read_line_limited(in, budget));
    if (!header_line) return kelo::err(CodecError::Invalid);
    if (header_line->empty()) break;
    const std::string_view h = *header_line;
    const auto colon = h.find(':');
    // A line without a colon is skipped and does not fail the response.
    if (colon == std::string_view::npos) continue;
    std::string name = lower_ascii(trim_ws(h.substr(0, colon)));
    std::string value(trim_ws(h.substr(colon + 1)));
    if (name == "connection") {
      if (lower_ascii(value).find("close") != std::string::npos) head.connection_close = true;
    } else if (name == "content-length") {
      head.content_length = parse_unsigned_text(value, 10, UINT64_MAX);
    } else if (name == "transfer-encoding") {
      if (lower_ascii(value).find("chunked") != std::string::npos) head.chunked = true;
    }
    // Repeated headers are all kept, in the order received.
    head.headers.emplace_back(std::move(name), std::move(value));
  }
  return head;
}

kelo::Result<HttpResponseRead, CodecError> read_http_response(BufferedStream& in, bool head_only,
                                                              std::uint64_t body_cap) {
  ResponseHead head;
  KELO_TRY(head, read_response_head(in));
  std::vector<std::uint8_t> body;
  std::string_view framing;
  // The order matters. A HEAD response may announce a length but carries no body, so waiting for
  // one would hang or fail; chunked framing takes precedence over a content length; reading to the
  // end is the last resort.
  if (head_only) {
    framing = "none";
  } else if (head.chunked) {
    if (auto r = read_chunked_body(in, body_cap, body); !r) return kelo::err(r.error());
    framing = "chunked";
  } else if (head.content_length) {
    // Refused before the resize, so an announced length above the cap reserves no memory.
    if (*head.content_length > body_cap) return kelo::err(CodecError::TooLarge);
    body.resize(static_cast<std::size_t>(*head.content_length));
    if (auto r = read_exact_into(in, body); !r) return kelo::err(r.error());
    framing = "content_length";
  } else {
    if (auto r = read_body_to_eof(in, body_cap, body); !r) return kelo::err(r.error());
    framing = "eof";
  }
  // A body that runs to the end of the stream uses up the connection, so it can never be reused.
  const bool reusable = framing != "eof" && head.http11 && !head.connection_close;
  kelo::log::debug(kCodecTarget, "",
                   {{"event", "response"},
                    {"status", head.status},
                    {"framing", framing},
                    {"body_bytes", static_cast<std::uint64_t>(body.size())},
                    {"reusable", reusable}});
  return HttpResponseRead{TransportResponseExt{std::move(body), std::move(head.headers), head.status}, reusable};
}

TransportError response_error(CodecError e) noexcept {
  // Closed and Invalid both reach the caller as Network.
  return e == CodecError::TooLarge ? TransportError::ResponseTooLarge : TransportError::Network;
}

kelo::Result<TransportResponseExt, TransportError> keepalive_roundtrip(std::unique_ptr<BufferedStream>& slot,
                                                                       const Connector& connect,
                                                                       std::span<const std::uint8_t> request,
                                                                       bool head_only, std::uint64_t body_cap) {
  // Taking the stream out first leaves the slot empty on every early return, so a connection in an
  // unknown state is not used again.
  std::unique_ptr<BufferedStream> kept = std::move(slot);
  if (kept) {
    // A stale connection fails its write or ends before the first response
    // byte; only then is the request sent again, on a fresh connection.
    if (kept->write_all(request)) {
      auto read = read_http_response(*kept, head_only, body_cap);
      if (read) {
        if (read->reusable) slot = std::move(kept);
        return std::move(read->response);
      }
      // Part of a response had arrived, or it was malformed or too large, so the error is returned
      // and nothing is sent again.
      if (read.error() != CodecError::Closed) return kelo::err(response_error(read.error()));
    }
    // Destroys the stale stream before a new one is opened.
    kept.reset();
  }
  auto stream = connect();
  if (!stream) return kelo::err(stream.error());
  auto fresh = std::make_unique<BufferedStream>(std::move(*stream));
  // Failures on the fresh connection are final, so a request is written at most twice.
  if (!fresh->write_all(request)) return kelo::err(TransportError::Network);
  auto read = read_http_response(*fresh, head_only, body_cap);
  if (!read) return kelo::err(response_error(read.error()));
  if (read->reusable) slot = std::move(fresh);
  return std::move(read->response);
}

}  // namespace kelo_core::http::codec
