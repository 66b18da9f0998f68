// The SOCKS5 connector: scripted proxies for every answer the exchange can
// meet (and whether the socket was closed after a failure), the host rule
// checked before any socket opens, and Debian's microsocks as a real proxy.
#include "kelo_core/plugins/sync/socks5.hpp"

#include <gtest/gtest.h>

#include <future>

#include "http_peers.hpp"

namespace socks5_test {

namespace {

using namespace kelo_core::plugins::sync::socks5;
using kelo_core::testing::PeerProcess;
using kelo_core::testing::read_n;
using kelo_core::testing::ScriptedListener;
using kelo_core::testing::send_text;
using K = Socks5ErrorKind;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What a scripted proxy saw.
struct Seen {
  std::string greeting;
  std::string connect;
  // Stays false when the method reply is empty, because the proxy then ends without watching for
  // the close.
  bool client_closed = false;
};

// Reads the greeting, sends `method_reply`; when that accepts, reads the
// CONNECT request and sends `connect_reply`; then ends its side and waits
// for the client to close. An empty method reply closes right after the greeting.
ScriptedListener::Serve scripted_proxy(std::string method_reply, std::string connect_reply,
                                       std::promise<Seen>& done) {
  // The replies are copied, since the handler runs after this function has returned. The promise
  // is held by reference and must outlive the listener, so the tests declare it first.
  return [method_reply, connect_reply, &done](int fd) {
    Seen seen;
    // Version, number of methods and one method: the whole greeting of a client that offers a
    // single method.
    seen.greeting = read_n(fd, 3);
    if (!method_reply.empty()) {
      send_text(fd, method_reply);
      if (method_reply == "\x05\x00"s) {
        // The fifth byte is the length of the domain name, which tells how much is left: the name
        // and two port bytes. For "example.org" that is 11 + 2 = 13 more.
        seen.connect = read_n(fd, 5);
        if (seen.connect.size() == 5)
          seen.connect += read_n(fd, static_cast<unsigned char>(seen.connect[4]) + 2u);
        send_text(fd, connect_reply);
      }
      ::shutdown(fd, SHUT_WR);
      // A close with the reply partly unread comes as a reset; only the
      // listener's own time-out means the client kept the socket.
      char c;
      // Blocks until the client closes, so a client that keeps its socket after a failure holds
      // the proxy here until the time-out.
      const ssize_t r = ::recv(fd, &c, 1, 0);
      seen.client_closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Set last, so a ready future means that the whole exchange, with the check for the close, is
    // over.
    done.set_value(seen);
  };
}

TEST(Socks5Connector, ScriptedProxyAnswers) {
  const std::string ok = "\x05\x00"s;
  struct Case {
    const char* name;
    std::string method_reply, connect_reply;
    std::optional<Socks5Error> want;  // nothing: connected, and the next byte is "X"
  };
  // An X follows the complete replies directly. For the zero-length domain the bytes after the
  // length are the port 01 bb and then X, so a client that skips one byte too many or too few
  // reads something else. The 0xee row shows that the reserved byte is not checked.
  const Case cases[] = {
      {"no acceptable method", "\x05\xff"s, "", Socks5Error::of(K::NoAcceptableMethod)},
      {"method 2 chosen", "\x05\x02"s, "", Socks5Error::of(K::Handshake)},
      {"version 4 answer", "\x04\x00"s, "", Socks5Error::of(K::Handshake)},
      {"closed after the greeting", "", "", Socks5Error::of(K::Handshake)},
      {"connect refused with 5", ok, "\x05\x05\x00\x01\x7f\x00\x00\x01\x00\x50"s, Socks5Error{K::ConnectRefused, 5}},
      {"reply of version 4", ok, "\x04\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s, Socks5Error::of(K::Handshake)},
      {"address type 2", ok, "\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00X"s, Socks5Error::of(K::Handshake)},
      {"domain of length 0", ok, "\x05\x00\x00\x03\x00\x01\xbbX"s, std::nullopt},
      {"domain cut short", ok, "\x05\x00\x00\x03\x05" "ab"s, Socks5Error::of(K::Handshake)},
      {"ipv4 bound address", ok, "\x05\x00\xee\x01\x7f\x00\x00\x01\x00\x50X"s, std::nullopt},
      {"ipv6 bound address", ok, "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x50X"s, std::nullopt},
  };
  for (const auto& c : cases) {
    std::promise<Seen> done;
    ScriptedListener proxy(scripted_proxy(c.method_reply, c.connect_reply, done));
    auto got = connect_via_socks5(proxy.port(), "example.org", 443);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      std::uint8_t next = 0;
      auto n = got->read_some(std::span(&next, 1));
      ASSERT_TRUE(n && *n == 1) << c.name;
      EXPECT_EQ(next, 'X') << c.name << ": the bound address was not skipped exactly";
      // Must come before the wait on the future: the proxy is still waiting for this close and
      // would otherwise report an open socket.
      got = kelo::err(Socks5Error{});  // closes the stream
    }
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.name;
    const Seen seen = future.get();
    EXPECT_EQ(seen.greeting, "\x05\x01\x00"s) << c.name;
    if (c.method_reply == ok) {
      // 0x0b is the name's length, 11, and 01 bb is port 443. The name goes to the proxy as text,
      // so the client does not resolve it itself.
      EXPECT_EQ(seen.connect, "\x05\x01\x00\x03\x0b" "example.org\x01\xbb"s) << c.name;
    }
    if (!c.method_reply.empty()) {
      EXPECT_TRUE(seen.client_closed) << c.name << ": the socket stayed open";
    }
  }
}

TEST(Socks5Connector, HostRuleBeforeAnySocket) {
  // The length travels in one byte, so 255 is the longest name that can be sent; it appears as ff
  // in the request below.
  const std::string longest(255, 'a');
  {
    std::promise<Seen> done;
    ScriptedListener proxy(scripted_proxy("\x05\x00"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s, done));
    // The returned stream is a temporary and closes at the end of this statement, which lets the
    // proxy finish and fulfil the promise.
    ASSERT_TRUE(connect_via_socks5(proxy.port(), longest, 80));
    auto seen = done.get_future();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get().connect, "\x05\x01\x00\x03\xff"s + longest + "\x00\x50"s);
  }
  ScriptedListener proxy(nullptr);
  // One byte too long, empty, a space, the DEL character, non-ASCII bytes and a tab.
  for (const std::string& host : {std::string(256, 'a'), ""s, "a b"s, "a\x7f"s, "caf\xc3\xa9"s, "a\tb"s}) {
    const auto got = connect_via_socks5(proxy.port(), host, 80);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error(), Socks5Error::of(K::InvalidHost)) << host;
  }
  // A connection would be accepted on the listener's side with some delay, so the count is read
  // only after giving a wrong one time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 0);

  // Nothing listens on the port, so the failure is in reaching the proxy and is reported apart
  // from a refusal by the proxy.
  const auto unreachable = connect_via_socks5(kelo_core::testing::free_loopback_port(), "example.org", 80);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), Socks5Error::of(K::ProxyUnreachable));
}

TEST(Socks5Connector, ThroughMicrosocks) {
  const std::uint16_t port = kelo_core::testing::free_loopback_port();
  PeerProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  // The process needs time to open its port; connecting at once could fail as an unreachable
  // proxy.
  ASSERT_TRUE(kelo_core::testing::wait_for_listener("127.0.0.1", port)) << proxy.output();
  ScriptedListener target([](int fd) {
    if (read_n(fd, 4) == "ping") send_text(fd, "pong");
  });
  auto stream = connect_via_socks5(port, "127.0.0.1", target.port());
  ASSERT_TRUE(stream) << static_cast<int>(stream.error().kind);
  const std::string ping = "ping";
  ASSERT_TRUE(stream->write_all({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
  std::uint8_t buf[4];
  std::size_t got = 0;
  // A stream may deliver the four bytes in pieces, so each read continues where the last one
  // ended. An end of stream fails the test instead of looping.
  while (got < 4) {
    auto n = stream->read_some(std::span(buf + got, 4 - got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, buf + 4), "pong");

  const auto refused = connect_via_socks5(port, "127.0.0.1", kelo_core::testing::free_loopback_port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::ConnectRefused);
  // Only checked to be non-zero, since the proxy chooses which failure code it sends for a closed
  // port.
  EXPECT_NE(refused.error().reply, 0);
}

}  // namespace

}  // namespace socks5_test
