// The clipper's frames (native byte order, 64 MiB in, each writer's own cap
// out) and messages: the extension's request read strictly and cheaply, the
// application's reply compact with "status" first.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/clipper/envelope.hpp"
#include "desktop/clipper/framing.hpp"
#include "kelo/hex.hpp"
#include "testkit/address_space_cap.hpp"
#include "testkit/oracle.hpp"
#include "testkit/peak_memory.hpp"

namespace clipper_envelope_test {

namespace {

namespace fr = desktop::clipper::framing;
namespace env = desktop::clipper::envelope;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two connected stream ends: the tests write to `a` and read from `b`. Closing `a` is how a test
// ends the stream for the reader.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_a();
    if (b >= 0) ::close(b);
  }
  void close_a() {
    if (a >= 0) ::close(a);
    // Marks the end as closed, so the destructor does not close the same number again after the
    // system may have given it to another descriptor.
    a = -1;
  }
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return, where SIGPIPE would kill the whole test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string prefix(std::uint32_t len) {
  std::string p(4, '\0');
  // Copies the integer as it lies in memory, which gives the host's byte order on any target.
  std::memcpy(p.data(), &len, 4);
  return p;
}

// Everything the peer can read until the stream ends.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Zero means the writer closed its end, and an error ends the loop as well. While the other
    // end stays open this blocks, so callers close it first or drain on a second thread.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A generous limit for reads that should succeed: if a frame never arrives, the test fails after
// ten seconds and does not hang.
fr::ReadDeadline soon() { return {Clock::now(), 10s}; }

TEST(ClipperFrames, TheLengthIsFourBytesInTheHostsOrder) {
  SocketPair s;
  ASSERT_TRUE(fr::write_frame_capped(s.a, std::string_view("{\"a\":1}"), fr::kReplyCap));
  s.close_a();
  // x86-64 is little-endian: the browsers' framing on this target.
  EXPECT_EQ(drain(s.b), std::string("\x07\x00\x00\x00{\"a\":1}", 11));
}

TEST(ClipperFrames, ReadsUpToTheCapAndNothingOfALongerPayload) {
  {
    SocketPair s;
    // A length of zero is a complete frame with an empty payload, not the end of the stream.
    send_all(s.a, prefix(0));
    const auto got = fr::read_frame(s.b, soon());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  {
    SocketPair s;
    // The payload is far larger than a socket buffer, so sending it from the reading thread would
    // block before the read began.
    std::thread writer([&] {
      send_all(s.a, prefix(static_cast<std::uint32_t>(fr::kReadCap)));
      send_all(s.a, std::string(fr::kReadCap, 'x'));
    });
    const auto got = fr::read_frame(s.b, soon());
    // Joined before the assertion, because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the program.
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), fr::kReadCap);
  }
  {
    SocketPair s;
    // One byte over the cap is refused from the length alone. Had the reader started on the
    // payload, the "P" would be gone when the rest is drained below.
    send_all(s.a, prefix(static_cast<std::uint32_t>(fr::kReadCap + 1)) + "P");
    const auto got = fr::read_frame(s.b, soon());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fr::FrameError::Oversized);
    s.close_a();
    EXPECT_EQ(drain(s.b), "P");  // the payload's first byte is still there
  }
}

TEST(ClipperFrames, EachEndOfTheStreamHasItsWord) {
  struct Case {
    std::string sent;
    fr::FrameError want;
    std::string_view word;
  };
  // Only a stream that ends before the first byte is a plain end. Two of the four length bytes, or
  // three of five payload bytes, mean that a frame was cut off.
  const std::vector<Case> cases{
      {"", fr::FrameError::Eof, "eof"},
      {std::string("\x05\x00", 2), fr::FrameError::Truncated, "truncated"},
      {prefix(5) + "abc", fr::FrameError::Truncated, "truncated"},
  };
  for (const auto& c : cases) {
    SocketPair s;
    send_all(s.a, c.sent);
    s.close_a();
    const auto got = fr::read_frame(s.b, soon());
    ASSERT_FALSE(got) << c.word;
    EXPECT_EQ(got.error(), c.want) << c.word;
    EXPECT_EQ(fr::word(got.error()), c.word);
  }
  // The peer stays open and sends nothing, so the deadline of 100 ms ends the read, and it is
  // reported as "io" and not as an end of stream.
  SocketPair silent;
  const auto got = fr::read_frame(silent.b, {Clock::now(), 100ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(fr::word(got.error()), "io");
}

TEST(ClipperFrames, AReplyOverItsCapIsRefusedAndNothingIsSent) {
  SocketPair s;
  std::string reader_got;
  // Reads alongside the writes, since a reply of the full cap may not fit the socket's buffer and
  // the write would then wait for a reader.
  std::thread reader([&] { reader_got = drain(s.b); });
  ASSERT_TRUE(fr::write_frame_capped(s.a, std::string(fr::kReplyCap, 'r'), fr::kReplyCap));
  // Filled with another letter than the accepted reply, so that a leaked payload byte would show.
  // The total of 4 bytes plus the cap shows that not even the refused frame's length was sent.
  const auto over = fr::write_frame_capped(s.a, std::string(fr::kReplyCap + 1, 'o'), fr::kReplyCap);
  ASSERT_FALSE(over);
  EXPECT_EQ(fr::word(over.error()), "reply_oversized");
  s.close_a();
  reader.join();
  EXPECT_EQ(reader_got.size(), 4 + fr::kReplyCap);
  EXPECT_EQ(reader_got.substr(0, 4), prefix(static_cast<std::uint32_t>(fr::kReplyCap)));
  EXPECT_EQ(reader_got.find('o'), std::string::npos);
}

TEST(ClipperEnvelope, TheSmallestRequestTakesTheDefaults) {
  const auto got = env::decode_envelope(R"({"version":1,"kind":"is-unlocked-status"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, 1u);
  EXPECT_EQ(got->kind, env::HandoffKind::IsUnlockedStatus);
  EXPECT_EQ(got->extension_id, "");
  EXPECT_TRUE(got->token.empty());
  EXPECT_EQ(got->markdown_body, "");
  // Absent optional fields stay unset and do not become empty strings, so a reader can tell a
  // missing folder or address from an empty one.
  EXPECT_FALSE(got->capture_kind);
  EXPECT_FALSE(got->destination_folder);
  EXPECT_TRUE(got->tags.empty());
  EXPECT_FALSE(got->source_url);
  EXPECT_FALSE(got->clip_date);
  EXPECT_TRUE(got->image_bytes.empty());
}

TEST(ClipperEnvelope, EveryKeyIsRead) {
  const auto got = env::decode_envelope(
      " {\"version\":1,\"kind\":\"create-clip\",\"extension_id\":\"ext@example\",\"token\":\"t0k\","
      "\"markdown_body\":\"# Caf\xC3\xA9\\n\",\"capture_kind\":\"selection\",\"destination_folder\":\"Web/\","
      "\"tags\":[\"a\",\"b\"],\"source_url\":\"https://example.org/\",\"clip_date\":\"2026-01-02\","
      "\"image_bytes\":[[0,255,7],[]]} \n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, env::HandoffKind::CreateClip);
  EXPECT_EQ(got->extension_id, "ext@example");
  EXPECT_EQ(got->token.view(), "t0k");
  EXPECT_EQ(got->markdown_body, "# Caf\xC3\xA9\n");
  EXPECT_EQ(got->capture_kind, env::CaptureKind::Selection);
  EXPECT_EQ(got->destination_folder, "Web/");
  EXPECT_EQ(got->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->source_url, "https://example.org/");
  EXPECT_EQ(got->clip_date, "2026-01-02");
  EXPECT_EQ(got->image_bytes, (std::vector<std::vector<std::uint8_t>>{{0, 255, 7}, {}}));
  // These texts put "kind" before "version", so they also show that the order of the keys does not
  // matter.
  for (const auto* kind : {"pair-begin", "pair-await"})
    EXPECT_TRUE(env::decode_envelope(std::string(R"({"kind":")") + kind + R"(","version":1})")) << kind;
  for (const auto* capture : {"full-article", "bookmark"})
    EXPECT_TRUE(env::decode_envelope(std::string(R"({"version":1,"kind":"create-clip","capture_kind":")") + capture +
                                     "\"}"))
        << capture;
}

TEST(ClipperEnvelope, WhatIsRefusedAndHow) {
  using E = env::EnvelopeDecodeError;
  struct Case {
    std::string text;
    std::optional<E> want;  // none: decodes
  };
  // Null passes for the four optional fields, but not for tags, images or the body. A repeated key
  // is refused even with the same value. Image bytes must be integers from 0 to 255, so 1.0 fails.
  // The version 4294967297 is 2^32 + 1, which would become a valid 1 if it were cut to 32 bits.
  const std::vector<Case> cases{
      {R"({"version":2,"kind":"create-clip"})", E::UnsupportedVersion},
      {R"({"version":0,"kind":"create-clip"})", E::UnsupportedVersion},
      // The shape is checked before the version.
      {R"({"version":2,"kind":"create-clip","extra":1})", E::Malformed},
      {R"({"version":2,"kind":"Create-Clip"})", E::Malformed},
      {R"({"version":1})", E::Malformed},
      {R"({"kind":"pair-begin"})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","tags":null})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","capture_kind":null,"destination_folder":null,"source_url":null,"clip_date":null})",
       std::nullopt},
      {R"({"version":1,"kind":"create-clip","capture_kind":"article"})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":[[256]]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":[[-1]]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":[[1.0]]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":[1]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":[[[1]]]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","image_bytes":null})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","tags":["a",1]})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","tags":[{}]})", E::Malformed},
      {R"({"version":1,"version":1,"kind":"create-clip"})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","token":"a","token":"a"})", E::Malformed},
      {R"({"version":"1","kind":"create-clip"})", E::Malformed},
      {R"({"version":-1,"kind":"create-clip"})", E::Malformed},
      {R"({"version":4294967297,"kind":"create-clip"})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","extension_id":7})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","markdown_body":null})", E::Malformed},
      {R"({"version":1,"kind":"create-clip","destination_folder":{}})", E::Malformed},
      {R"({"version":1,"kind":"create-clip"} {})", E::Malformed},
      {R"({"version":1,"kind":"create-clip"}x)", E::Malformed},
      {R"([{"version":1,"kind":"create-clip"}])", E::Malformed},
      {R"({"version":1,"kind":"create-clip")", E::Malformed},
      {"", E::Malformed},
      {"{\"version\":1,\"kind\":\"create-clip\",\"markdown_body\":\"\xC3\"}", E::Malformed},
  };
  for (const auto& c : cases) {
    const auto got = env::decode_envelope(c.text);
    if (!c.want) {
      EXPECT_TRUE(got) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), *c.want) << c.text;
  }
  EXPECT_EQ(env::word(E::Malformed), "envelope_malformed");
  EXPECT_EQ(env::word(E::UnsupportedVersion), "envelope_unknown_version");
}

// 64 MiB of "0," is 32 million image bytes: read as bytes, they cost a
// fraction of what a tree of JSON numbers would.
TEST(ClipperEnvelope, AFullFrameOfImageBytesDecodesWithinTwiceItsSize) {
  const std::string head = R"({"version":1,"kind":"create-clip","image_bytes":[[)";
  const std::string tail = "0]]}";
  // Each "0," takes two bytes and the tail brings the last "0" without a comma, so the text holds
  // `zeros` + 1 elements. The division rounds down, which leaves the frame at the cap or one byte
  // below it.
  const std::size_t zeros = (fr::kReadCap - head.size() - tail.size()) / 2;
  std::string text(head.size() + 2 * zeros + tail.size(), '0');
  text.replace(0, head.size(), head);
  // The text starts out as all zeros, so writing a comma at every second place after the head
  // turns it into "0,0,0,".
  for (std::size_t i = 0; i < zeros; ++i) text[head.size() + 2 * i + 1] = ',';
  text.replace(head.size() + 2 * zeros, tail.size(), tail);
  ASSERT_LE(text.size(), fr::kReadCap);
  // Lives outside the block so that the result is checked after the cap is lifted. Only the decode
  // runs under the cap, and a failure message can still allocate.
  std::optional<std::size_t> decoded;
  {
    testkit::AddressSpaceCap cap(3 * fr::kReadCap);
    auto got = env::decode_envelope(text);
    if (got && got->image_bytes.size() == 1) decoded = got->image_bytes[0].size();
  }
  EXPECT_EQ(decoded, zeros + 1);
}

// Elements that take a few bytes of text but dozens in memory (empty tags,
// empty images) are refused once they would cost more than the frame
// itself; a clip's usual tags and images still decode.
TEST(ClipperEnvelope, WhatAFrameBuildsIsBoundedByItsSize) {
  // Adds items with commas until the text reaches the wanted size, then one last item without a
  // comma, so the result is valid JSON slightly longer than `bytes`.
  const auto repeated = [](std::string_view key, std::string_view item, std::size_t bytes) {
    std::string text = R"({"version":1,"kind":"create-clip",")" + std::string(key) + R"(":[)";
    while (text.size() < bytes) text.append(item).push_back(',');
    text.append(item).append("]}");
    return text;
  };
  constexpr std::size_t kFrame = std::size_t{8} << 20;
  for (const auto* key : {"tags", "image_bytes"}) {
    SCOPED_TRACE(key);
    // An empty tag and its comma take three bytes, so 8 MiB hold about 2.8 million of them. Each
    // would cost tens of bytes as a string object although it has no text.
    const std::string text = repeated(key, std::string_view(key) == "tags" ? R"("")" : "[]", kFrame);
    std::optional<env::EnvelopeDecodeError> refusal;
    const double grew = testkit::peak_growth_mb_in_child([&] { (void)env::decode_envelope(text); });
    // Decoded a second time in this process, because the run in the child yields only the memory
    // figure and not the error.
    const auto got = env::decode_envelope(text);
    if (!got) refusal = got.error();
    EXPECT_EQ(refusal, env::EnvelopeDecodeError::Malformed);
    ASSERT_GE(grew, 0.0);
    // The frame itself is 8 MiB; a decode that built every element took
    // over ten times that.
    EXPECT_LT(grew, 24.0);
  }
  // Here each item is six bytes with its comma, so 2000 bytes hold 328 tags. The limit must not
  // touch lists of this ordinary kind.
  const auto usual = env::decode_envelope(repeated("tags", R"("web")", 2000));
  ASSERT_TRUE(usual);
  EXPECT_GT(usual->tags.size(), 300u);
}

// Gives a refused reply a text that cannot be mistaken for a real one, since a reply starts with a
// brace.
std::string encoded(const env::RelayReply& r) {
  const auto got = env::encode_reply(r);
  return got ? std::string(got->view()) : "<refused>";
}

TEST(ClipperReplies, CompactWithStatusFirst) {
  struct Case {
    env::RelayReply reply;
    std::string_view want;
  };
  std::vector<Case> cases;
  cases.push_back({env::reply::Accepted{"0a1b2c3d4e5f6071"}, R"({"status":"accepted","confirm":"0a1b2c3d4e5f6071"})"});
  cases.push_back({env::reply::Locked{}, R"({"status":"locked"})"});
  cases.push_back({env::reply::Error{"rate_limited"}, R"({"status":"error","reason":"rate_limited"})"});
  cases.push_back({env::reply::Paired{kelo::SecretString("ab12")}, R"({"status":"paired","token":"ab12"})"});
  cases.push_back({env::reply::Challenge{"004217"}, R"({"status":"challenge","code":"004217"})"});
  cases.push_back({env::reply::Error{"q\"b\\s\n\t\x01\xC3\xA9/"},
                   "{\"status\":\"error\",\"reason\":\"q\\\"b\\\\s\\n\\t\\u0001\xC3\xA9/\"}"});
  for (const auto& c : cases) {
    const std::string got = encoded(c.reply);
    EXPECT_EQ(got, c.want);
    // What a JSON reader makes of it, in its order.
    const auto parsed = nlohmann::ordered_json::parse(got, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << got;
    EXPECT_EQ(parsed.begin().key(), "status");
    EXPECT_EQ(parsed["status"], env::status_word(c.reply));
  }
}

// JavaScript's writer is the extension's reader's other half: each reply is
// byte for byte what it writes of the same object.
TEST(ClipperReplies, AsJavaScriptWritesThem) {
  // Returns early where the oracle cannot be run, and the test then counts as passed without
  // having compared anything.
  if (!testkit::oracles_available()) return;
  std::string every_control;
  // Every control character but NUL. The quote, backslash, slash and DEL are added below;
  // JavaScript escapes the first two of those and writes the slash and DEL unchanged.
  for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
  // Pairs each reply with the row the script builds its object from: the status word, then the
  // further key and its value if there is one.
  const std::vector<std::pair<env::RelayReply, nlohmann::json>> cases = [&] {
    std::vector<std::pair<env::RelayReply, nlohmann::json>> v;
    v.emplace_back(env::reply::Accepted{"0a1b2c3d4e5f6071"}, nlohmann::json{"accepted", "confirm", "0a1b2c3d4e5f6071"});
    v.emplace_back(env::reply::Locked{}, nlohmann::json{"locked"});
    v.emplace_back(env::reply::Error{every_control + "\"\\/\x7f"},
                   nlohmann::json{"error", "reason", every_control + "\"\\/\x7f"});
    v.emplace_back(env::reply::Paired{kelo::SecretString(std::string(64, 'e'))},
                   nlohmann::json{"paired", "token", std::string(64, 'e')});
    v.emplace_back(env::reply::Challenge{"Caf\xC3\xA9 \xF0\x9F\x98\x80"},
                   nlohmann::json{"challenge", "code", "Caf\xC3\xA9 \xF0\x9F\x98\x80"});
    return v;
  }();
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& [reply, row] : cases) replies.push_back(row);
  const auto run = testkit::run_oracle("clipper_reply.mjs", nlohmann::json{{"replies", replies}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  // The script prints one line per reply in the order of the rows, so both are walked together.
  // The hex keeps the comparison to exact bytes.
  for (const auto& [reply, row] : cases) {
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex)) << row.dump();
    const auto bytes = kelo::hex::decode_lower_vec(hex);
    ASSERT_TRUE(bytes) << hex;
    EXPECT_EQ(encoded(reply), std::string(bytes->begin(), bytes->end())) << row.dump();
  }
}

TEST(ClipperReplies, NoReplyOverOneMebibyteOrOfBrokenText) {
  // The fixed part of an error reply, 30 bytes long. An "x" needs no escaping and adds one byte,
  // so `fill` of them reach the cap exactly and one more goes over it.
  const std::string shell = R"({"status":"error","reason":""})";
  const std::size_t fill = env::kReplyCap - shell.size();
  EXPECT_EQ(encoded(env::reply::Error{std::string(fill, 'x')}).size(), env::kReplyCap);
  EXPECT_EQ(encoded(env::reply::Error{std::string(fill + 1, 'x')}), "<refused>");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the reply is refused as a whole and not sent
  // with the byte replaced.
  EXPECT_EQ(encoded(env::reply::Error{"\xFF"}), "<refused>");
}

}  // namespace

}  // namespace clipper_envelope_test
