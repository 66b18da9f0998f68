// The HTTP/1.1 message codec: request bytes against golden texts, response
// framing over scripted bytes (each row also fed one byte per read, so no
// rule depends on where the reads happen to split), and the kept-connection
// round trip with its single retry.
#include "http/codec.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "http_scripted_stream.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace http_codec_test {

namespace {

using namespace kelo_core::http;
using namespace kelo_core::http::codec;
using kelo_core::testing::bytes_of;
using kelo_core::testing::ScriptedStream;

// Copies the bytes into an ordinary string so that they can be compared and printed.
std::string as_text(const kelo::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// The order is fixed: request line, Host, Authorization, further headers, Content-Length, empty
// line, body. Content-Length is sent even when it is 0. A body without a content type from the
// caller is labelled as JSON, and the caller's own is recognised in any letter case. CR, LF and
// 0x7F are removed from path, host, header and token, so "/a\r\nX-Evil: 1" stays within the
// request line instead of starting a new header.
TEST(HttpRequestBytes, GoldenTexts) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::string path, host;
    HeaderList headers;
    std::string body;
    // No value leaves the Authorization header out, while an empty string still sends "Bearer "
    // with nothing after it.
    std::optional<std::string> token;
    std::string want;
  };
  const Case cases[] = {
      {"get", HttpMethod::Get, "/sync/pull", "sync.example.com", {}, "", std::nullopt,
       "GET /sync/pull HTTP/1.1\r\nHost: sync.example.com\r\nContent-Length: 0\r\n\r\n"},
      {"post json", HttpMethod::Post, "/auth/login", "h", {}, "{}", "tok",
       "POST /auth/login HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"caller's content type", HttpMethod::Put, "/b", "h", {{"CONTENT-TYPE", "application/octet-stream"}}, "xy",
       std::nullopt, "PUT /b HTTP/1.1\r\nHost: h\r\nCONTENT-TYPE: application/octet-stream\r\nContent-Length: 2\r\n\r\nxy"},
      {"headers in order, head and delete", HttpMethod::Head, "/a", "h", {{"Accept", "x"}, {"B", "y"}}, "",
       std::nullopt, "HEAD /a HTTP/1.1\r\nHost: h\r\nAccept: x\r\nB: y\r\nContent-Length: 0\r\n\r\n"},
      {"control characters removed", HttpMethod::Delete, "/a\r\nX-Evil: 1", "h\n", {{"N\r\name", "v\r\nX: \x7f" "1"}},
       "", "t\r\nok",
       "DELETE /aX-Evil: 1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\nName: vX: 1\r\nContent-Length: 0\r\n\r\n"},
      {"empty bearer", HttpMethod::Get, "/", "h", {}, "", "", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer \r\nContent-Length: 0\r\n\r\n"},
      {"ipv6 host bracketed", HttpMethod::Get, "/", "::1", {}, "", std::nullopt,
       "GET / HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 0\r\n\r\n"},
      {"utf-8 kept", HttpMethod::Get, "/n\xc3\xa9", "h", {}, "", std::nullopt,
       "GET /n\xc3\xa9 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The token is passed as a view into the case, which outlives the call.
    const auto got = build_http_request_ext(c.method, c.path, c.host, c.headers, bytes_of(c.body),
                                            c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
    EXPECT_EQ(as_text(got), c.want) << c.name;
  }
}

// The parts of a response that the framing table compares; headers have their own test.
struct Parsed {
  std::uint16_t status;
  std::string body;
  bool reusable;
};
using Outcome = std::variant<Parsed, CodecError>;

// Runs one response through a fresh stream. The pieces are what successive reads deliver; after
// the last one the stream ends cleanly, or fails with the given fault if there is one.
Outcome read_scripted(std::vector<std::string> pieces, bool head_only, std::uint64_t cap,
                      std::optional<IoFault> end = std::nullopt) {
  BufferedStream in(std::make_unique<ScriptedStream>(std::move(pieces), end));
  auto r = read_http_response(in, head_only, cap);
  if (!r) return r.error();
  return Parsed{r->response.status, std::string(r->response.body.begin(), r->response.body.end()), r->reusable};
}

// An empty text gives no pieces at all, whereas the unsplit run passes a single empty piece; the
// row with a close before the first byte covers both.
std::vector<std::string> one_byte_pieces(const std::string& raw) {
  std::vector<std::string> out;
  for (char c : raw) out.emplace_back(1, c);
  return out;
}

// Turns a result into one line, so that a mismatch prints readably: status 200 with body "ok" on a
// connection that may be kept becomes "200 [ok] reusable".
std::string describe(const Outcome& o) {
  if (const auto* e = std::get_if<CodecError>(&o)) return std::string(to_string(*e));
  const auto& p = std::get<Parsed>(o);
  return std::to_string(p.status) + " [" + p.body + "] " + (p.reusable ? "reusable" : "single");
}

// One body exactly at the default cap of the table and one a single byte past it.
const std::string k16(16, 'a');
const std::string k17(17, 'a');

// A head of exactly the head budget, status line included, before its
// final empty line.
std::string head_filling_budget() {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string prefix = "X-Fill: ";
  // The 2 stands for the CR LF that closes the filler line. With 17 bytes of status line and 8 of
  // prefix, the filler is the budget less 27, and the total comes to the budget exactly. The table
  // then adds the empty line: a lone LF is still accepted, CR LF is one byte too many.
  const std::size_t fill = kHeadBudget - status.size() - prefix.size() - 2;
  return status + prefix + std::string(fill, 'f') + "\r\n";
}

// The cap is inclusive, and it applies to the sum of the chunks as well as to a single one.
// Chunked coding wins over Content-Length; without a usable length the body runs to the end of the
// stream, which rules out reuse. HTTP/1.0 and "close" rule it out too, even beside "keep-alive". A
// content coding named next to chunked is not undone: the body arrives as sent.
TEST(HttpResponseFraming, TableAtCapSixteen) {
  struct Case {
    const char* name;
    std::string raw;
    Outcome want;
    // When set, no body is read whatever the length header says, so the row announcing 500 bytes
    // ends at the head and the connection stays usable.
    bool head_only = false;
    std::uint64_t cap = 16;
  };
  // 1021 zeros, the digits "10" and CR LF make 1025 bytes, the longest size line accepted. Its
  // value is hexadecimal 10, so 16 bytes of data follow and the leading zeros change nothing. The
  // next string has one zero more and must be refused.
  const std::string chunk_1025 = std::string(1021, '0') + "10\r\n";
  const std::string chunk_1026 = std::string(1022, '0') + "10\r\n";
  // Rows that stop after the outcome use the defaults above. The chunk of size 1a raises its cap
  // to 32, because hexadecimal 1a is 26 bytes and would not fit into 16.
  const Case cases[] = {
      {"content-length at cap", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + k16, Parsed{200, k16, true}},
      {"content-length past cap", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + k17, CodecError::TooLarge},
      {"chunked at cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\naaaaaaaa\r\n8\r\naaaaaaaa\r\n0\r\n\r\n",
       Parsed{200, k16, true}},
      {"chunked past cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + k16 + "\r\n1\r\na\r\n0\r\n\r\n",
       CodecError::TooLarge},
      {"one chunk past cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + k17 + "\r\n0\r\n\r\n",
       CodecError::TooLarge},
      {"to end of stream at cap", "HTTP/1.1 200 OK\r\n\r\n" + k16, Parsed{200, k16, false}},
      {"to end of stream past cap", "HTTP/1.1 200 OK\r\n\r\n" + k17, CodecError::TooLarge},
      {"http/1.0 with content-length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", Parsed{200, "hi", false}},
      {"no reason phrase, bare LF lines", "HTTP/1.1 204\nContent-Length: 0\n\n", Parsed{204, "", true}},
      {"plus sign on the code", "HTTP/1.1 +201 Created\r\nContent-Length: 0\r\n\r\n", Parsed{201, "", true}},
      {"two spaces before the code", "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", CodecError::Invalid},
      {"letters in the code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", CodecError::Invalid},
      {"no code", "HTTP/1.1\r\n\r\n", CodecError::Invalid},
      {"code over 16 bits", "HTTP/1.1 65536 X\r\n\r\n", CodecError::Invalid},
      {"status line not utf-8", "HTTP/1.1 200 \xff\r\nContent-Length: 0\r\n\r\n", CodecError::Invalid},
      {"second content-length with a letter", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2a\r\n\r\nabcdef",
       Parsed{200, "abcdef", false}},
      {"gzip, Chunked", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       Parsed{200, "ok", true}},
      {"keep-alive, close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok",
       Parsed{200, "ok", false}},
      {"line without colon skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 2\r\n\r\nok", Parsed{200, "ok", true}},
      {"chunk 1a with an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x\r\n" +
                                         std::string(26, 'z') + "\r\n0\r\nX-Trailer: t\r\n\r\n",
       Parsed{200, std::string(26, 'z'), true}, false, 32},
      {"chunk data ended by LF alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\n0\r\n\r\n",
       CodecError::Invalid},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", CodecError::Invalid},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", CodecError::Invalid},
      {"stream ends in the trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n", CodecError::Invalid},
      {"short content-length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", CodecError::Invalid},
      {"head with content-length 500", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", Parsed{200, "", true}, true},
      {"close before the first byte", "", CodecError::Closed},
      {"close inside the head", "HTTP/1.1 200 OK\r\nContent-Le", CodecError::Invalid},
      {"close after the status line", "HTTP/1.1 200 OK\r\n", CodecError::Invalid},
      {"head budget used up, LF last", head_filling_budget() + "\n", Parsed{200, "", false}},
      {"head budget used up, CR LF last", head_filling_budget() + "\r\n", CodecError::Invalid},
      {"chunk-size line of 1025 bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_1025 + k16 +
                                            "\r\n0\r\n\r\n",
       Parsed{200, k16, true}},
      {"chunk-size line of 1026 bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_1026 + k16 +
                                            "\r\n0\r\n\r\n",
       CodecError::Invalid},
  };
  for (const auto& c : cases) {
    const auto whole = read_scripted({c.raw}, c.head_only, c.cap);
    EXPECT_EQ(describe(whole), describe(c.want)) << c.name;
    const auto split = read_scripted(one_byte_pieces(c.raw), c.head_only, c.cap);
    EXPECT_EQ(describe(split), describe(c.want)) << c.name << " (one byte per read)";
  }
}

TEST(HttpResponseFraming, ReadFailuresBeforeAndAfterTheFirstByte) {
  // Closed is reserved for a connection lost before any byte of the answer came, and it is what
  // lets the round trip try again. Once a byte has arrived, the same fault is Invalid.
  EXPECT_EQ(describe(read_scripted({}, false, 16, IoFault::ConnectionLost)), "Closed");
  EXPECT_EQ(describe(read_scripted({}, false, 16, IoFault::Other)), "Invalid");  // a time-out is no stale connection
  EXPECT_EQ(describe(read_scripted({"HTTP/1.1 200 OK\r\n"}, false, 16, IoFault::ConnectionLost)), "Invalid");
  // This body has no length, so it would run to the end of the stream, but a fault is no proper
  // end and "ab" must not pass for a complete body.
  EXPECT_EQ(describe(read_scripted({"HTTP/1.1 200 OK\r\n\r\nab"}, false, 16, IoFault::Other)), "Invalid");
}

TEST(HttpResponseFraming, HeadersKeptLowerCasedAndTheStreamStopsAtTheBody) {
  // Both responses arrive in a single read. The second one survives only if the reader takes
  // exactly two body bytes and leaves the rest in the buffer.
  const std::string two = "HTTP/1.1 200 OK\r\n  X-Multi : a \r\nx-multi: b\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Nope\r\n"
                          "Content-Length: 0\r\n\r\n";
  BufferedStream in(std::make_unique<ScriptedStream>(std::vector<std::string>{two}));
  // Has to exist before the first read, as the test expects one log line from each of the two
  // responses.
  kelo_core::testing::LogCapture log;
  auto first = read_http_response(in, false, 16);
  ASSERT_TRUE(first);
  const HeaderList want = {{"x-multi", "a"}, {"x-multi", "b"}, {"content-length", "2"}};
  EXPECT_EQ(first->response.headers, want);
  // The lookup compares names exactly with the stored lower-case form, returns the first of
  // several equal headers, and gives a null pointer when there is none.
  ASSERT_NE(first->response.header("x-multi"), nullptr);
  EXPECT_EQ(*first->response.header("x-multi"), "a");
  EXPECT_EQ(first->response.header("X-Multi"), nullptr);
  auto second = read_http_response(in, false, 16);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->response.status, 404);
  ASSERT_EQ(log.lines->size(), 2u);
  // The line reports the size of the body and how it was framed.
  EXPECT_NE((*log.lines)[0].find("event=\"response\" status=200 framing=\"content_length\" body_bytes=2 reusable=true"),
            std::string::npos)
      << (*log.lines)[0];
}

// A connector over scripted streams, counting its calls.
struct ScriptedConnector {
  // One entry per connection, each a list of the pieces its reads deliver.
  std::vector<std::vector<std::string>> replies;
  // Not owned. The streams made here write to this one string, so it must outlive them and shows
  // the requests of successive connections joined together.
  std::string* written;
  int calls = 0;
  // The returned function refers to this object, which therefore has to stay in place while the
  // function is in use.
  Connector get() {
    return [this]() -> kelo::Result<std::unique_ptr<Stream>, TransportError> {
      // Once the replies run out, connecting fails and the count stays as it is, so calls counts
      // successful connections.
      if (static_cast<std::size_t>(calls) >= replies.size()) return kelo::err(TransportError::Network);
      return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(replies[calls++], std::nullopt, written));
    };
  }
};

// A second attempt is made when the kept connection fails on writing or is lost before the first
// byte of an answer. A break inside the answer or a time-out ends the round trip at once, since
// the request may already have been acted on.
TEST(HttpKeepAlive, StaleConnectionIsReplacedOnceAndOtherFailuresAreNot) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const auto req = bytes_of("REQ");
  struct Case {
    const char* name;
    std::vector<std::string> kept;  // the kept connection's scripted reply
    bool kept_write_fails;
    std::optional<IoFault> kept_end;
    int want_connects;
    bool want_ok;
    // The request as it reached the streams: "REQREQ" means it was sent on both connections. A
    // failing write records nothing, so that row shows "REQ" despite its retry.
    std::string want_written;
  };
  const Case cases[] = {
      {"kept connection answers", {ok}, false, std::nullopt, 0, true, "REQ"},
      {"kept connection closed while idle", {}, false, std::nullopt, 1, true, "REQREQ"},
      {"kept connection reset while idle", {}, false, IoFault::ConnectionLost, 1, true, "REQREQ"},
      {"write to the kept connection fails", {}, true, std::nullopt, 1, true, "REQ"},
      {"kept connection breaks inside the answer", {"HTTP/1.1 200 OK\r\n"}, false, std::nullopt, 0, false, "REQ"},
      {"kept connection times out", {}, false, IoFault::Other, 0, false, "REQ"},
  };
  for (const auto& c : cases) {
    std::string written;
    ScriptedConnector connector{{{ok}}, &written};
    auto kept_stream = std::make_unique<ScriptedStream>(c.kept, c.kept_end, &written);
    // Must be set before the stream moves into the buffered one, which owns it from then on.
    kept_stream->fail_writes = c.kept_write_fails;
    auto slot = std::make_unique<BufferedStream>(std::move(kept_stream));
    auto r = keepalive_roundtrip(slot, connector.get(), req, false, 16);
    EXPECT_EQ(connector.calls, c.want_connects) << c.name;
    EXPECT_EQ(r.has_value(), c.want_ok) << c.name;
    if (!c.want_ok) {
      EXPECT_EQ(r.error(), TransportError::Network) << c.name;
      // After a failure the slot is empty, so the next round trip starts with a new connection.
      EXPECT_EQ(slot, nullptr) << c.name;
    }
    EXPECT_EQ(written, c.want_written) << c.name;
  }
}

TEST(HttpKeepAlive, ReusableAnswersKeepTheConnectionAndOthersDropIt) {
  std::string written;
  // A single connection carries both answers, and the second one asks for it to be closed.
  ScriptedConnector connector{{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\nConnection: close\r\n"
                                "Content-Length: 1\r\n\r\nb"}},
                              &written};
  // An empty slot makes the first round trip connect.
  std::unique_ptr<BufferedStream> slot;
  const auto req = bytes_of("R");
  auto first = keepalive_roundtrip(slot, connector.get(), req, false, 16);
  ASSERT_TRUE(first);
  // The kept stream already holds the bytes of the second answer, so it must be this same object
  // that serves the next call.
  EXPECT_NE(slot, nullptr);
  auto second = keepalive_roundtrip(slot, connector.get(), req, false, 16);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->body.begin(), second->body.end()), "b");
  EXPECT_EQ(slot, nullptr);
  // Both answers came over one connection; a second one would have failed, as the script has no
  // further reply.
  EXPECT_EQ(connector.calls, 1);
  // No connection to be had: the connector's own error comes back.
  auto third = keepalive_roundtrip(slot, connector.get(), req, false, 16);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), TransportError::Network);
}

}  // namespace

}  // namespace http_codec_test
