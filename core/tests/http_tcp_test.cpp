// TCP connecting by name: "localhost" is ::1 then 127.0.0.1 without the
// resolver, and an address that never answers (a listener whose accept
// queue is full drops every further SYN) holds a connect only for its own
// time-out before the next address is tried.
#include "http/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace http_tcp_test {

namespace {

using namespace kelo_core::http;
using namespace std::chrono_literals;

// A listener on ::1 that never accepts, its queue filled, plus the
// connections that fill it; and, on the same port, an optional IPv4 one.
struct BlackHole {
  int listener = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;

  // Binds to port 0, so the kernel picks a free port that getsockname reads back. If bind or
  // listen fails, port stays 0, which the test checks before it goes on.
  BlackHole() {
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
    // With a backlog of 0 the queue fills after very few connections, so four are enough. They are
    // non-blocking because a connect whose SYN is dropped would otherwise hold the constructor.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    // The handshakes finish in the kernel after connect has returned; the pause lets them fill the
    // queue before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~BlackHole() {
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

// Returns a listening socket that the caller closes, or -1 with nothing left open. Port 0 lets the
// kernel choose.
int listen_v4(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpTcpConnect, AnAddressThatNeverAnswersGivesWayAfterItsTimeOut) {
  BlackHole hole;
  ASSERT_NE(hole.port, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto stuck = connect_tcp("::1", hole.port, AddressScope::LoopbackOnly, 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stuck) << "the accept queue was not full: the black hole does not hold here";
  // The lower bound shows the connect waited rather than being refused at once, with 50 ms of
  // slack under the 300 ms limit. The upper one shows that this limit ended it, not the kernel's
  // much longer SYN retries.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);

  // "localhost": ::1 first, held for its time-out, then 127.0.0.1.
  const int v4 = listen_v4(hole.port);
  ASSERT_GE(v4, 0);
  const auto again = std::chrono::steady_clock::now();
  const auto reached = connect_tcp("localhost", hole.port, AddressScope::LoopbackOnly, 300ms);
  const auto took = std::chrono::steady_clock::now() - again;
  ::close(v4);
  ASSERT_TRUE(reached);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpTcpConnect, LoopbackNamesAndLiterals) {
  // Nothing here calls accept: the kernel completes the handshakes into the backlog of 8, which is
  // enough for connect to succeed.
  const int v4 = listen_v4(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  EXPECT_TRUE(connect_tcp("127.0.0.1", port, AddressScope::LoopbackOnly));
  EXPECT_TRUE(connect_tcp("localhost", port, AddressScope::LoopbackOnly));
  EXPECT_TRUE(connect_tcp("127.0.0.1", port, AddressScope::Any));
  ::close(v4);
}

TEST(HttpTcpConnect, TimeOutsAndTheShutdownHandle) {
  const int v4 = listen_v4(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
  auto tcp = connect_tcp("127.0.0.1", ntohs(a.sin_port), AddressScope::LoopbackOnly);
  ASSERT_TRUE(tcp);
  // For a socket option zero means no time-out at all, so a zero limit has to be refused rather
  // than passed on.
  EXPECT_FALSE(tcp->set_read_timeout(0ms));
  ASSERT_TRUE(tcp->set_read_timeout(200ms));
  std::uint8_t b;
  const auto start = std::chrono::steady_clock::now();
  // The listener never accepts or sends, so only the 200 ms limit can end this read.
  auto n = tcp->read_some(std::span(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), IoFault::Other) << "a time-out is no lost connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // With the limit lifted, the next read blocks until the shutdown handle ends it.
  ASSERT_TRUE(tcp->set_read_timeout(std::nullopt));
  auto handle = tcp->shutdown_handle();
  ASSERT_TRUE(handle);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    handle->shutdown();
  });
  auto ended = tcp->read_some(std::span(&b, 1));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the program.
  stopper.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0u);
  ::close(v4);
}

}  // namespace

}  // namespace http_tcp_test
