// Length-prefixed frames over a real socket pair: the fixed vectors, the
// edges of the cap, every way a peer can end early, the deadline, and the
// writer refusing what the reader refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelo/app_dirs.hpp"
#include "kelo/frame_io.hpp"
#include "testkit/address_space_cap.hpp"

namespace frame_io_test {

namespace {

using namespace kelo::frame_io;
using std::chrono::milliseconds;

constexpr std::size_t kBridgeCap = 16777216;
constexpr FrameFormat kBridge = kBridgeFormat;

// Two ends of a stream; the test writes raw bytes into `peer`.
struct Pair {
  int near = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    close_peer();
  }
  void send(const std::string& bytes) const { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, std::size_t(n));
    return out;
  }
};

ReadDeadline within(milliseconds ms) { return ReadDeadline{std::chrono::steady_clock::now(), ms}; }
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(FrameIo, FixedVectorsBothWays) {
  Pair p;
  p.send(std::string("\x05\x00\x00\x00hello", 9));
  auto got = read_frame(p.near, kBridge, within(milliseconds(2000)));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "hello");

  ASSERT_TRUE(write_frame(p.near, std::string_view("hello"), kBridge));
  EXPECT_EQ(p.drain(), std::string("\x05\x00\x00\x00hello", 9));

  // A zero length is a frame with an empty payload.
  p.send(std::string(4, '\0'));
  got = read_frame(p.near, kBridge, within(milliseconds(2000)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_TRUE(write_frame(p.near, std::string_view(), kBridge));
  EXPECT_EQ(p.drain(), std::string(4, '\0'));

  EXPECT_EQ(encode_prefix(0x01020304, ByteOrder::Little), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  const std::uint32_t v = 0x01020304;
  std::vector<std::uint8_t> native(4);
  std::memcpy(native.data(), &v, 4);
  EXPECT_EQ(encode_prefix(v, ByteOrder::Native), native);
}

TEST(FrameIo, PeersThatEndEarly) {
  struct Row {
    const char* name;
    std::string bytes;
    FrameError want;
  } rows[] = {
      {"nothing", "", {.kind = FrameErrorKind::Eof}},
      {"two length bytes", std::string("\x05\x00", 2), {.kind = FrameErrorKind::Truncated, .expected = 4, .got = 2}},
      {"ten announced, six sent", std::string("\x0a\x00\x00\x00" "abcdef", 10),
       {.kind = FrameErrorKind::Truncated, .expected = 10, .got = 6}},
      {"one above the cap", std::string("\x01\x00\x00\x01", 4),
       {.kind = FrameErrorKind::Oversized, .len = kBridgeCap + 1, .max = kBridgeCap}},
      {"the largest length", std::string("\xff\xff\xff\xff", 4),
       {.kind = FrameErrorKind::Oversized, .len = 0xffffffffu, .max = kBridgeCap}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    p.send(row.bytes);
    p.close_peer();
    const auto got = read_frame(p.near, kBridge, within(milliseconds(2000)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want);
  }
  EXPECT_EQ((FrameError{.kind = FrameErrorKind::Eof}).code(), "eof");
  EXPECT_EQ((FrameError{.kind = FrameErrorKind::Truncated}).code(), "truncated");
  EXPECT_EQ((FrameError{.kind = FrameErrorKind::Oversized}).code(), "oversized");
  EXPECT_EQ((FrameError{.kind = FrameErrorKind::Io}).code(), "io");
}

// Exactly the cap is read whole; one byte more is refused from the prefix
// alone, under an address space too small for the payload, and the bytes
// behind the prefix stay unread.
TEST(FrameIo, TheCapIsInclusiveAndAnOversizedLengthAllocatesNothing) {
  {
    Pair p;
    std::thread writer([&] {
      std::string frame("\x00\x00\x00\x01", 4);
      frame.append(kBridgeCap, 'z');
      p.send(frame);
    });
    auto got = read_frame(p.near, kBridge, within(milliseconds(20000)));
    writer.join();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kBridgeCap);
    EXPECT_EQ((*got)[0], 'z');
    EXPECT_EQ(got->back(), 'z');
  }
  Pair p;
  p.send(std::string("\x01\x00\x00\x01" "next", 8));
  {
    const testkit::AddressSpaceCap cap(4u << 20);
    ASSERT_TRUE(cap.set() || !testkit::kAddressSpaceCapUsable);
    const auto got = read_frame(p.near, kBridge, within(milliseconds(2000)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FrameErrorKind::Oversized);
  }
  char rest[4];
  EXPECT_EQ(::recv(p.near, rest, 4, MSG_DONTWAIT), 4);
  EXPECT_EQ(std::string(rest, 4), "next");
}

// A peer silent after the length, or before it, ends the read at the
// deadline as an I/O failure; so does a prefix completed only after it.
TEST(FrameIo, TheDeadlineBoundsASilentPeer) {
  for (const std::string& sent : {std::string("\x05\x00\x00\x00", 4), std::string("\x05\x00", 2), std::string()}) {
    SCOPED_TRACE(sent.size());
    Pair p;
    p.send(sent);
    const auto began = std::chrono::steady_clock::now();
    const auto got = read_frame(p.near, kBridge, within(milliseconds(200)));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (FrameError{.kind = FrameErrorKind::Io, .errno_value = ETIMEDOUT}));
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(5000));
  }
  Pair p;
  p.send(std::string(4, '\0'));
  const auto got = read_frame(p.near, kBridge, ReadDeadline{std::chrono::steady_clock::now() - milliseconds(10), milliseconds(5)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().errno_value, ETIMEDOUT);
  // Without a limit the same frame reads.
  p.send(std::string(4, '\0'));
  EXPECT_TRUE(read_frame(p.near, kBridge, ReadDeadline{}));
}

TEST(FrameIo, TheWriterRefusesWhatTheReaderRefuses) {
  Pair p;
  const std::vector<std::uint8_t> over(kBridgeCap + 1, 'x');
  const auto refused = write_frame(p.near, over, kBridge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FrameError{.kind = FrameErrorKind::Oversized, .len = kBridgeCap + 1, .max = kBridgeCap}));
  EXPECT_EQ(p.drain(), "");
  // A small cap of another socket, in the host's order.
  const FrameFormat small{ByteOrder::Native, 8};
  EXPECT_FALSE(write_frame(p.near, std::string_view("123456789"), small));
  ASSERT_TRUE(write_frame(p.near, std::string_view("12345678"), small));
  p.send(p.drain());  // echo it back: what the writer wrote, the reader takes
  const auto back = read_frame(p.near, small, within(milliseconds(2000)));
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), "12345678");

  // A peer that has gone: an I/O error, no signal.
  p.close_peer();
  const auto gone = write_frame(p.near, std::string_view("hello"), kBridge);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FrameErrorKind::Io);
  EXPECT_EQ(gone.error().errno_value, EPIPE);
}

TEST(AppDirs, DataHomeTakesOnlyAbsolutePaths) {
  struct Row {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> want;
  } rows[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"relative", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"", "rel", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> keep_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const std::optional<std::string> keep_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  for (const auto& row : rows) {
    row.xdg ? ::setenv("XDG_DATA_HOME", row.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    row.home ? ::setenv("HOME", row.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(kelo::app_dirs::data_home(), row.want) << (row.xdg ? row.xdg : "(unset)");
  }
  keep_xdg ? ::setenv("XDG_DATA_HOME", keep_xdg->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  keep_home ? ::setenv("HOME", keep_home->c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace frame_io_test
