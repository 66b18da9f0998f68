// The server event streams: the chunk and line readers and their caps, the
// back-off, the identities a stream must keep matching, the awareness
// signal's bounds and statistics, and the poke and awareness workers against
// the fake sync server on loopback: directly, behind a TLS front reached
// through SOCKS proxies, and between two devices co-editing one note.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "http/stream.hpp"
#include "http_peers.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "live_fixture.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/streams_core.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/proxy_gate.hpp"
#include "plugins/sync/net/tls_transport.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_streams_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace st = sync::streams;
using nlohmann::json;
using st::ReadFault;

// Shared by both devices of the last test: the server fans pokes and awareness out by account, so
// the commands sent to the fake server name this account.
const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "aa00000000000000000000000000000a";
const std::string kOtherDevice = "bb00000000000000000000000000000b";
// Device::root() builds the vault directory from this id and Device::unlock() unlocks the same id,
// so the sync record, the token file and the unlocked vault on a device belong together.
constexpr std::string_view kVaultId = "0190f5a0-0000-7000-8000-000000000001";

// A stream over fixed bytes, handed out in pieces of at most `step`.
class MemoryStream final : public kelo_core::http::Stream {
 public:
  // The default step of 1 MiB is far above the inputs used here, so by default a read is limited
  // by the caller's buffer. A small step makes line and chunk boundaries fall in the middle of a
  // piece. A step of 0 would look like end of input at once.
  explicit MemoryStream(std::string bytes, std::size_t step = 1 << 20) : bytes_(std::move(bytes)), step_(step) {}
  kelo::Result<std::size_t, kelo_core::http::IoFault> read_some(std::span<std::uint8_t> out) override {
    // The third term is what is left. at_ grows by no more than that, so the subtraction cannot
    // wrap, and once everything is handed out n is 0, which the readers take as end of input.
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Only reading is under test, so writes are accepted and dropped.
  kelo::Result<void, kelo_core::http::IoFault> write_all(std::span<const std::uint8_t>) override { return {}; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

kelo_core::http::BufferedStream buffered(std::string bytes, std::size_t step = 1 << 20) {
  return kelo_core::http::BufferedStream(std::make_unique<MemoryStream>(std::move(bytes), step));
}

// Everything ChunkedFrames gives with a caller buffer of `buf` bytes, or the
// fault.
std::string dechunk(std::string wire, std::size_t buf = 4096, ReadFault* fault = nullptr) {
  // Declared before the frames reader so that it is destroyed after it.
  auto in = buffered(std::move(wire));
  st::ChunkedFrames frames(in);
  std::string out;
  std::vector<std::uint8_t> b(buf);
  for (;;) {
    auto n = frames.read(b);
    // A fault throws away the data collected so far and gives the fault's name in angle brackets
    // instead. A table can then state either outcome as one string, such as "abc" or "<sse chunk
    // framing>".
    if (!n) {
      if (fault) *fault = n.error();
      return "<" + std::string(st::to_string(n.error())) + ">";
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

TEST(ChunkedFrames, SizeLinesAreReadAsTheCodecReadsThem) {
  // The accepted forms give data, the refused ones a fault. Points that are easy to break: size
  // "a" is hex and means ten bytes; white space around the size is allowed but not between it and
  // a semicolon; input that ends between chunks counts as a normal end even without the zero
  // chunk; the overflow case is a hex 1 followed by sixteen zeros, 2^64, one more than 64 bits
  // hold; and in the last case padding counts towards the line cap although trimming would leave a
  // valid 3.
  const struct {
    const char* name;
    std::string wire;
    std::string want;
  } cases[] = {
      {"lower case", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"upper case", "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"leading plus", "+3\r\nabc\r\n0\r\n", "abc"},
      {"white space around", "  3 \t\r\nabc\r\n0\r\n", "abc"},
      {"extension", "3;name=value\r\nabc\r\n0\r\n", "abc"},
      {"empty lines between chunks", "2\r\nab\r\n\r\n\r\n1\r\nc\r\n0\r\n", "abc"},
      {"size 0 ends, trailers unread", "0\r\nX-Trailer: 1\r\n", ""},
      {"end of input", "2\r\nab\r\n", "ab"},
      {"minus", "-3\r\nabc\r\n", "<sse chunk framing>"},
      {"inner space", "1 0\r\n", "<sse chunk framing>"},
      {"space before extension", "3 ;x\r\nabc\r\n", "<sse chunk framing>"},
      {"empty size", ";x\r\n", "<sse chunk framing>"},
      {"lone sign", "+\r\n", "<sse chunk framing>"},
      {"non-hex", "3g\r\n", "<sse chunk framing>"},
      {"overflow", "10000000000000000\r\n", "<sse chunk framing>"},
      {"not UTF-8", "\xff\r\n", "<sse chunk framing>"},
      {"size line over 1,024 bytes", std::string(1100, ' ') + "3\r\nabc\r\n", "<sse line too long>"},
  };
  for (const auto& c : cases) EXPECT_EQ(dechunk(c.wire), c.want) << c.name;
}

// A size line padded with white space outside ASCII: the stream reads what
// the codec of every other response reads, rather than ending the stream.
TEST(ChunkedFrames, SizeLinesPaddedWithUnicodeWhiteSpaceReadAsInTheCodec) {
  // The literals are split around the digit because a hex escape takes every hex digit that
  // follows it: written in one piece, the 3 after \x80 would become part of the escape. The tab in
  // the last case ends its escape, so no split is needed there.
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"ideographic space", "\xe3\x80\x80" "3" "\xe3\x80\x80"},
      {"no-break space", "\xc2\xa0" "3"},
      {"next line", "3" "\xc2\x85"},
      {"em space and tab", "\xe2\x80\x83\t3"},
  };
  for (const auto& c : cases) {
    const std::string chunks = c.line + "\r\nabc\r\n0\r\n\r\n";
    EXPECT_EQ(dechunk(chunks), "abc") << c.name;
    // The very same chunk bytes, now with a response head in front, go through the ordinary
    // response reader. Both readers must agree on the body, so a change to size parsing in one of
    // them shows up here.
    auto in = buffered("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    auto read = kelo_core::http::codec::read_http_response(in, false, 1024);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(std::string(read->response.body.begin(), read->response.body.end()), "abc") << c.name;
  }
}

TEST(ChunkedFrames, AChunkLargerThanTheBufferComesOverSeveralReads) {
  // 10,000 bytes is 2710 in hex, the size line written below.
  const std::string data(10000, 'x');
  auto in = buffered("2710\r\n" + data + "\r\n0\r\n");
  st::ChunkedFrames frames(in);
  std::vector<std::uint8_t> b(3000);
  std::vector<std::size_t> reads;
  // The loop ends on a fault as well as on the end of the data. A fault would leave the total
  // short of 10,000, so the sum below catches it.
  for (auto n = frames.read(b); n && *n; n = frames.read(b)) reads.push_back(*n);
  std::size_t total = 0;
  for (auto n : reads) total += n;
  EXPECT_EQ(total, 10000u);
  // 10,000 bytes through a 3,000-byte buffer need at least four reads. A read may return less than
  // the buffer holds, so only a lower bound is checked.
  EXPECT_GE(reads.size(), 4u);
  for (auto n : reads) EXPECT_LE(n, 3000u);
}

// A server that never ends a line.
class Endless final : public st::ByteSource {
 public:
  // Counts what the reader asked for, which shows how much it took in before it gave up.
  std::size_t handed = 0;
  kelo::Result<std::size_t, ReadFault> read(std::span<std::uint8_t> out) override {
    // No line feed is ever produced, so a reader without a cap would keep reading and the test
    // would hang instead of failing.
    std::fill(out.begin(), out.end(), std::uint8_t{'a'});
    handed += out.size();
    return out.size();
  }
};

TEST(LineReader, LinesKeepTheirBreaksAndALineOverTheCapEndsTheRead) {
  // With pieces of three bytes the first is "dat" and the third is "a\n\n", which ends two lines
  // at once. The reader has to join pieces into a line and also keep what is left of a piece for
  // the next line.
  auto in = buffered("data: a\n\n: ping\r\nlast", 3);
  st::PlainBody body(in);
  st::LineReader lines(body, 64);
  std::vector<std::string> got;
  // An empty optional is the end of input and a fault stops the loop too. The final "last" has no
  // line feed and is still handed out as a line.
  for (auto l = lines.next(); l && *l; l = lines.next()) got.emplace_back(reinterpret_cast<const char*>((*l)->data()), (*l)->size());
  EXPECT_EQ(got, (std::vector<std::string>{"data: a\n", "\n", ": ping\r\n", "last"}));

  // 3 MiB without a line feed: refused once the cap is passed, having read
  // no more than the cap and one buffer.
  Endless endless;
  st::LineReader capped(endless, st::kAwarenessLineCap);
  auto r = capped.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReadFault::LineTooLong);
  // The cap can only be noticed after a buffer has been read, hence the allowance of one 8 KiB
  // buffer on top of it.
  EXPECT_LE(endless.handed, st::kAwarenessLineCap + 8192);
}

TEST(Backoff, WaitsGrowFromAboutOneSecondToAboutAMinute) {
  // Several seeds, so that the ranges hold for the jitter in general and not by the luck of one
  // sequence.
  for (std::uint64_t seed : {1ull, 0x9e3779b97f4a7c15ull, 12345ull}) {
    st::Backoff b(seed);
    const auto first = b.next_wait_ms();
    // The bounds are one second give or take a quarter, 750 to 1,250 ms. The second wait doubles
    // that to 1,500 to 2,500 ms.
    EXPECT_GE(first, 750u);
    EXPECT_LE(first, 1250u);
    const auto second = b.next_wait_ms();
    EXPECT_GE(second, 1500u);
    EXPECT_LE(second, 2500u);
    // Plain doubling would make the 23rd wait, the one checked next, 2^22 seconds, about 48 days.
    // It must instead stay at a minute give or take a quarter, 45,000 to 75,000 ms, however many
    // failures came before.
    for (int i = 0; i < 20; ++i) b.next_wait_ms();
    const auto ceiling = b.next_wait_ms();
    EXPECT_GE(ceiling, 45000u);
    EXPECT_LE(ceiling, 75000u);
    // After a reset the waits start from the first step again, not from the ceiling.
    b.reset();
    const auto again = b.next_wait_ms();
    EXPECT_GE(again, 750u);
    EXPECT_LE(again, 1250u);
  }
}

st::ConnSnapshot snap(std::string endpoint, std::string_view token) {
  return st::ConnSnapshot{std::move(endpoint), kelo::SecretString(token), std::nullopt};
}

TEST(StreamIdentity, FollowsEndpointTokenRoomsAndRoute) {
  const auto a = snap("https://sync.example.org", "aa");
  EXPECT_NE(st::fingerprint_of(a), st::fingerprint_of(snap("https://sync.example.org", "ab")));
  EXPECT_NE(st::fingerprint_of(a), st::fingerprint_of(snap("https://sync.example.net", "aa")));
  // The separator keeps a moved boundary from colliding.
  EXPECT_NE(st::fingerprint_of(snap("ab", "c")), st::fingerprint_of(snap("a", "bc")));
  const st::RoomId r1{1}, r2{2};
  const std::vector<st::RoomId> one{r1}, two{r1, r2}, swapped{r2, r1}, none{};
  EXPECT_NE(st::rooms_fingerprint(one), st::rooms_fingerprint(two));
  // The order of the rooms counts, so whoever compares fingerprints has to list the same rooms in
  // the same order, or an unchanged set looks like a change.
  EXPECT_NE(st::rooms_fingerprint(two), st::rooms_fingerprint(swapped));
  EXPECT_EQ(st::rooms_fingerprint(none), st::rooms_fingerprint(std::vector<st::RoomId>{}));

  // An endpoint that cannot be parsed, or whose scheme is not a supported one, has no identity,
  // and so there is nothing to open a stream with.
  EXPECT_FALSE(st::stream_identity(snap("not a url", "aa")));
  EXPECT_FALSE(st::stream_identity(snap("ftp://sync.example.org", "aa")));

  namespace pg = sync::proxy_gate;
  // The gate is process-wide. A fresh one is installed so that nothing set by an earlier test
  // decides the routes here.
  pg::install(pg::ProxyGate());
  // This handle shares its state with the installed gate: the changes made through it below are
  // what stream_identity() sees.
  const auto gate = pg::installed();
  ASSERT_EQ(st::stream_identity(a)->route, st::StreamRoute{});
  gate.set_enabled(true);
  gate.set_state(pg::TorProxyState::of(pg::TorProxyStateKind::Starting));
  // Routing is on but the proxy is not ready. The answer is no identity at all rather than a
  // direct route, which would go round the proxy.
  EXPECT_FALSE(st::stream_identity(a));
  gate.set_state(pg::TorProxyState::ready(9050));
  const auto on_p = st::stream_identity(a);
  ASSERT_TRUE(on_p);
  EXPECT_EQ(on_p->route, (st::StreamRoute{st::StreamRoute::Kind::Tor, 9050}));
  // Loopback is never routed.
  EXPECT_EQ(st::stream_identity(snap("http://127.0.0.1:8080", "aa"))->route, st::StreamRoute{});
  gate.set_state(pg::TorProxyState::ready(9150));
  // The proxy port is part of the identity, so a proxy that comes back on another port makes a
  // running stream out of date even though endpoint and token are unchanged.
  EXPECT_NE(*st::stream_identity(a), *on_p);
  // Switched off again because later tests in this process read the same gate.
  gate.set_enabled(false);
  gate.set_state(pg::TorProxyState::of(pg::TorProxyStateKind::Stopped));
}

TEST(PokeLines, OnlyLinesBeginningWithDataCount) {
  const struct {
    std::string line;
    std::uint64_t count;
  } cases[] = {{"data\n", 1},   {"data: x\n", 1}, {"dataX\n", 1}, {"data", 1}, {"dat\n", 0},
               {": ping\n", 0}, {"event: x\n", 0}, {"id: 1\n", 0}, {"\n", 0},   {"retry: 5\n", 0}};
  // Each case gets a signal of its own, so the count is that line's alone. The match is on the
  // first four bytes only: "dataX" counts and so does "data" without a line break, while "dat"
  // does not.
  for (const auto& c : cases) {
    auto signal = std::make_shared<st::SsePokeSignal>();
    auto kind = st::poke_kind(signal);
    kind->on_line(std::span(reinterpret_cast<const std::uint8_t*>(c.line.data()), c.line.size()));
    EXPECT_EQ(signal->get(), c.count) << c.line;
  }
}

std::vector<std::uint8_t> frame_of(std::size_t len, std::uint8_t fill) { return std::vector<std::uint8_t>(len, fill); }

TEST(AwarenessLines, ADataLineCarriesOneFrame) {
  // 48 bytes encode to 64 characters without padding.
  const std::string b64 = kelo::base64::encode(frame_of(48, 7));
  // The lookup goes by exact text, not by JSON rules: a space between the colon and the opening
  // quote is valid JSON and still gives no frame. The quote that closes the value is needed, the
  // line break is not, and other members before the frame do no harm.
  const struct {
    std::string line;
    bool frame;
  } cases[] = {
      {"data: {\"room_id_hex\":\"00\",\"frame_b64\":\"" + b64 + "\"}\n", true},
      {"data:{\"frame_b64\":\"" + b64 + "\"}\r\n", true},
      {"data: {\"frame_b64\":\"" + b64 + "\"}", true},
      {"data: {\"frame_b64\": \"" + b64 + "\"}\n", false},
      {"data: {\"frame_b64\":\"!!!!\"}\n", false},
      {"data: {\"frame_b64\":\"" + b64 + "\n", false},
      {"data: {\"frame_b64\":\"\n", false},
      {"event: awareness\n", false},
      {"id: 1\n", false},
      {": {\"frame_b64\":\"" + b64 + "\"}\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(st::parse_awareness_line(std::span(reinterpret_cast<const std::uint8_t*>(c.line.data()), c.line.size()))
                  .has_value(),
              c.frame)
        << c.line;
  // The frame bound: 1 MiB passes, one byte more is dropped.
  for (const std::size_t len : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    // Both lengths encode to 1,398,104 characters and differ only in padding, so a bound on the
    // encoded text could not tell them apart. What is limited is the decoded frame.
    const std::string line = "data: {\"frame_b64\":\"" + kelo::base64::encode(frame_of(len, 1)) + "\"}\n";
    EXPECT_EQ(st::parse_awareness_line(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))
                  .has_value(),
              len == (std::size_t{1} << 20));
  }
}

TEST(AwarenessSignal, QueuesAndTheNonceRingAreBounded) {
  st::AwarenessSignal s;
  // One more frame than the queue holds. The index is spread over two bytes, low byte first, so
  // that frame 256 differs from frame 0.
  for (int i = 0; i < 257; ++i) {
    st::RoomId room{};
    room[0] = static_cast<std::uint8_t>(i);
    room[1] = static_cast<std::uint8_t>(i >> 8);
    auto f = frame_of(40, 0);
    // Offsets 16 and 17 lie inside the nonce, so every frame has its own. 40 bytes is the shortest
    // length that carries a whole nonce.
    f[16] = static_cast<std::uint8_t>(i);
    f[17] = static_cast<std::uint8_t>(i >> 8);
    s.push_outgoing(room, std::move(f));
  }
  auto out = s.take_outgoing();
  ASSERT_EQ(out.size(), 256u);
  // Frame 0 was dropped to make room, so the queue now begins with frame 1.
  EXPECT_EQ(out.front().first[0], 1);
  EXPECT_EQ((*s.last_out_room())[1], 1);  // the 257th
  EXPECT_TRUE(s.take_outgoing().empty());

  // The echo of a posted nonce is counted, not queued; the oldest nonce
  // left the ring; a 39-byte frame records none.
  auto echo = frame_of(48, 0);
  // Gives the nonce of pushed frame 5, which is still in the ring. The length differs, 48 bytes
  // against 40, so it is the nonce alone that marks a frame as an echo.
  echo[16] = 5;
  s.receive_frame(echo);
  // All zero, as in frame 0. The 257th push moved that nonce out of the ring, so this frame is
  // treated as one from another device.
  auto forgotten = frame_of(48, 0);  // the first frame's nonce
  s.receive_frame(forgotten);
  // The same 39 bytes are pushed and then received. With no nonce to remember they cannot be
  // recognised as an echo and are queued.
  s.push_outgoing(st::RoomId{}, frame_of(39, 3));
  s.receive_frame(frame_of(39, 3));
  auto stats = s.stats();
  // Echoes are part of the received count: one echo and two queued frames make three.
  EXPECT_EQ(stats.received, 3u);
  EXPECT_EQ(stats.rx_self_echo, 1u);
  EXPECT_EQ(s.take_incoming().size(), 2u);
  EXPECT_TRUE(s.take_incoming().empty());
  // Once the ring is emptied, the frame that was counted as an echo above is queued like a foreign
  // one.
  s.forget_posted_frames();
  s.receive_frame(echo);
  EXPECT_EQ(s.take_incoming().size(), 1u);

  // 256 frames at most, and 16 MiB at most, oldest dropped first.
  for (int i = 0; i < 300; ++i) s.receive_frame(frame_of(20, static_cast<std::uint8_t>(i)));
  auto in = s.take_incoming();
  ASSERT_EQ(in.size(), 256u);
  // 300 frames less the 256 kept leaves number 44 as the oldest. At 20 bytes they are too short to
  // carry a nonce, so none of them is taken for an echo.
  EXPECT_EQ(in.front()[0], static_cast<std::uint8_t>(44));
  // Here the byte limit applies long before the frame limit: 16 frames of 1 MiB fill it, so of the
  // 20 the first four are dropped and number 4 is the oldest.
  for (int i = 0; i < 20; ++i) s.receive_frame(frame_of(1 << 20, static_cast<std::uint8_t>(i)));
  in = s.take_incoming();
  EXPECT_EQ(in.size(), 16u);
  EXPECT_EQ(in.front()[0], 4);
}

TEST(AwarenessSignal, RoomsQueryStatsAndBatchBody) {
  st::AwarenessSignal s;
  st::RoomId low{}, high{};
  low[15] = 1;
  high.fill(0xff);
  s.set_rooms({low, high});
  // Room ids are written as 32 lower-case hex digits each, joined by a comma, in the order they
  // were set.
  EXPECT_EQ(s.rooms_query(), "00000000000000000000000000000001,ffffffffffffffffffffffffffffffff");
  // Compared as text, so the names, the order of the members and the absence of spaces are all
  // fixed by this test.
  EXPECT_EQ(st::awareness_stats_json(s.stats()),
            R"({"batchesPosted":0,"framesPosted":0,"lastBatchLen":0,"generation":0,"rooms":2,"received":0,)"
            R"("presenceRouted":0,"rxNoRoom":0,"rxSelfEcho":0,"rxNoSession":0,"rxNoOpenNote":0,)"
            R"("keypairGroup":false,"rxOutRoomMissed":0,"rxOpenFailed":0,"windowMs":0})");
  // Takes the number of frames, the batch length and the time in ms. The first batch has no
  // earlier one to measure from, so the window stays 0.
  s.record_batch(2, 100, 10'000);
  EXPECT_EQ(s.stats().window_ms, 0u);
  // 11,500 less 10,000 gives the window of 1,500 ms. Frames add up, 2 and 3 to 5, while the batch
  // length is replaced by the latest, 120.
  s.record_batch(3, 120, 11'500);
  s.set_tier(true);
  // The arguments are not in the order of the JSON: they land in rxNoRoom, rxNoOpenNote,
  // rxSelfEcho, rxNoSession and rxOpenFailed. The numbers are all different so that two swapped
  // counters would show.
  s.add_rx_counts(1, 2, 3, 4, 5);
  s.add_out_room_missed(6);
  s.add_presence_routed(7);
  s.begin_generation();
  EXPECT_EQ(st::awareness_stats_json(s.stats()),
            R"({"batchesPosted":2,"framesPosted":5,"lastBatchLen":120,"generation":1,"rooms":2,"received":0,)"
            R"("presenceRouted":7,"rxNoRoom":1,"rxSelfEcho":3,"rxNoSession":4,"rxNoOpenNote":2,)"
            R"("keypairGroup":true,"rxOutRoomMissed":6,"rxOpenFailed":5,"windowMs":1500})");

  // The single byte 0xff encodes to "/w==", which pins down the standard base64 alphabet and its
  // padding; the URL-safe alphabet would have an underscore there.
  const std::vector<std::pair<st::RoomId, std::vector<std::uint8_t>>> items{{low, {1, 2, 3}}, {high, {0xff}}};
  EXPECT_EQ(st::encode_batch(items),
            R"({"frames":[{"room_id_hex":"00000000000000000000000000000001","frame_b64":"AQID"},)"
            R"({"room_id_hex":"ffffffffffffffffffffffffffffffff","frame_b64":"/w=="}]})");
  EXPECT_EQ(st::encode_batch({}), R"({"frames":[]})");
}

// ---- against the fake server ------------------------------------------------------

int open_descriptors() {
  int n = 0;
  // The count includes the "." and ".." entries and the descriptor opendir() itself holds. This
  // excess is the same at every call, so only the difference between two counts means anything.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// One enrolled device with its own directory, runtime, host and clock. The directory comes first,
// so it is destroyed last, after everything that works with files in it.
struct Device {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{dir.path() / "data", dir.path() / "cfg"};
  std::shared_ptr<kelo_core::VaultRuntimeState> state = std::make_shared<kelo_core::VaultRuntimeState>();
  // Time on this clock passes only when a test advances it. The workers' back-off sleeps on it;
  // the batching of awareness frames goes by the host's time instead.
  std::shared_ptr<kelo::runtime::ManualClock> clock = std::make_shared<kelo::runtime::ManualClock>();

  fs::path root() const { return dir.path() / "data" / "vaults" / std::string(kVaultId); }

  // The path comes from the host, not from the vault directory. Without a URL the file is still
  // written, but names no endpoint.
  void set_endpoint(std::optional<std::string> url) {
    auto path = sync::config::config_path_from_host(host, io);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {url, std::nullopt, std::nullopt}));
  }
  // Writes the two things a stream's credential is read from: the record with the device id and
  // the origin, and the token file. The origin is the server that issued the token; if it differs
  // from the configured endpoint, no snapshot is given.
  void enrol(std::string_view token_hex, std::string origin, const std::string& device = kDevice) {
    fs::create_directories(root());
    sync::state::SyncState s;
    s.device_id_hex = device;
    s.token_origin = std::move(origin);
    ASSERT_TRUE(sync::state::write_record(io, root(), s));
    store_token(token_hex);
  }
  void store_token(std::string_view token_hex) {
    // The server hands the token out as hex, the token file takes the decoded bytes.
    auto bytes = kelo::hex::decode_ci_vec(token_hex);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, root(), *bytes));
  }
  void unlock() {
    fs::create_directories(root());
    std::array<std::uint8_t, 32> k{};
    // The same fill on every device, so two devices unlocked this way hold the same vault keys.
    k.fill(2);
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(k), .meta_sha256 = {}, .binding_id = {},
                               .unlocked_at_ms = 0, .root_key = kelo_core::Key32(k), .group_key = std::nullopt};
    // At most one vault is open at a time: unlocking this one locks any other. The awareness test
    // relies on that to switch vaults under a running stream.
    ASSERT_TRUE(state->set_unlocked_locking_others(*kelo_core::VaultId::parse(kVaultId), std::move(v),
                                                    state->lock_ticket()));
  }
  // Null: live sessions are not managed.
  std::shared_ptr<kelo_core::plugins::live::LiveSessionRegistry> registry;
  // The device has to outlive any supervisor built from this, since the registry is looked up
  // through `this`. The lookup happens at each call, so a registry set later is picked up.
  st::StreamEnv env() {
    return st::StreamEnv{rt, host, io, clock, [s = state] { return s; }, [this] { return registry; }, {}, {}};
  }
};

// A server and one device that is ready to stream. The members depend on their order: the server
// must exist before it can provision the token.
struct Served {
  testkit::FakeSyncServer server;
  std::string token = server.provision(kAccount, kDevice);
  Device dev;
  // A snapshot needs all three steps: a configured endpoint, a token issued by that same origin,
  // and an unlocked vault.
  Served() {
    dev.set_endpoint(server.endpoint());
    dev.enrol(token, *sync::http_transport::endpoint_origin(server.endpoint()));
    dev.unlock();
  }
};

TEST(PokeStream, ConnectsCountsPokesAndStopsAfterA401UntilTheTokenChanges) {
  Served s;
  // The signal outlives the supervisors, so its count carries on when the second one below takes
  // over.
  auto signal = std::make_shared<st::SsePokeSignal>();
  st::PokeSupervisor sup(s.dev.env(), [signal] { return signal; });
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 1; }));  // the connection itself
  ASSERT_TRUE(s.server.command("poke", json({{"account", kAccount}}).dump()).ok);
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 2; }));
  // An event of two data lines, a comment, an id and a blank line.
  ASSERT_TRUE(s.server.command("stream_raw", json({{"account", kAccount}, {"text", "data: a\ndata: b\n: c\nid: 1\n\n"}}).dump()).ok);
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 4; }));
  // A line over 64 KiB ends the connection; the worker backs off and reconnects.
  ASSERT_TRUE(s.server.command("stream_raw", json({{"account", kAccount}, {"text", std::string(70'000, 'd')}}).dump()).ok);
  // The worker must already be asleep when the clock moves. An advance made earlier would not
  // count towards its wait, and the test would never see the reconnect.
  s.dev.clock->wait_for_sleepers(1);
  // 1,250 ms is the longest first wait the jitter allows, so one advance is enough for any seed.
  s.dev.clock->advance(std::chrono::milliseconds(1250));
  // The fifth count is the new connection itself; the 70,000-byte line added none, because it was
  // cut off before it could be taken as a line.
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 5; }));

  // The server refuses every stream from now on.
  sup.stop();
  // The fault has no count, so it applies to every poke stream until it is cleared.
  ASSERT_TRUE(s.server.command("fault_add", json({{"match", {{"route", "poke"}}}, {"action", {{"kind", "stream"}, {"status_401", true}}}}).dump()).ok);
  st::PokeSupervisor again(s.dev.env(), [signal] { return signal; });
  const auto before = signal->get();
  again.tick();
  // The worker learns of the 401 on its own thread and the supervisor only notices on a tick, so
  // ticking has to go on while waiting.
  ASSERT_TRUE(testkit::eventually([&] { again.tick(); return !again.holds_worker(); }));
  // More ticks than the five within which the credential is read again: reading the same refused
  // token must not start a new worker.
  for (int i = 0; i < 8; ++i) again.tick();
  EXPECT_FALSE(again.holds_worker());
  EXPECT_EQ(signal->get(), before);

  // A new token in the token file: the stream is back within five ticks.
  ASSERT_TRUE(s.server.command("fault_clear").ok);
  // A new token for the same account and device. The changed token alone is what lifts the
  // refusal.
  s.dev.store_token(s.server.provision(kAccount, kDevice));
  for (int i = 0; i < 5 && !again.holds_worker(); ++i) again.tick();
  EXPECT_TRUE(again.holds_worker());
  EXPECT_TRUE(testkit::eventually([&] { return signal->get() == before + 1; }));
  again.stop();
}

TEST(PokeStream, TeardownEndsABlockedReadAndLeavesNoDescriptorBehind) {
  Served s;
  auto signal = std::make_shared<st::SsePokeSignal>();
  auto snapshot = st::gather_snapshot(s.dev.host, s.dev.io, *s.dev.state);
  ASSERT_TRUE(snapshot);
  // A descriptor that belongs to the test. If a worker closed a number twice, the second close
  // could hit one in use elsewhere; the check at the end shows this one is still open.
  const int sentinel = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(sentinel, 0);
  // Taken after the sentinel is opened, so the sentinel is in both counts.
  const int before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    // The snapshot is cloned for every worker, since each one takes its own over. The identity is
    // worked out from the same snapshot so that the two match.
    auto h = st::spawn_worker({snapshot->clone(), *st::stream_identity(*snapshot), st::poke_kind(signal), s.dev.clock, {}});
    ASSERT_TRUE(h);
    if (i % 50 == 0) {
      ASSERT_TRUE(testkit::eventually([&] { return signal->get() >= 1; }));
    }
    // Most rounds come here without waiting for the connection, so the worker may be stopped while
    // still connecting as well as in a blocked read.
    st::teardown_and_join(std::move(*h));
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_NE(::fcntl(sentinel, F_GETFD), -1);
  ::close(sentinel);
}

// A pool that shuts down before its queued join runs drops that task; the
// worker must still be joined then, not left to end the process.
TEST(PokeStream, ATeardownWhoseJoinThePoolDropsStillJoinsTheWorker) {
  Served s;
  auto signal = std::make_shared<st::SsePokeSignal>();
  auto snapshot = st::gather_snapshot(s.dev.host, s.dev.io, *s.dev.state);
  ASSERT_TRUE(snapshot);
  const int before = open_descriptors();
  auto h = st::spawn_worker({snapshot->clone(), *st::stream_identity(*snapshot), st::poke_kind(signal), s.dev.clock, {}});
  ASSERT_TRUE(h);
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() >= 1; }));
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  // Shut down before the teardown is handed to it, so the join task it is given is certain not to
  // run.
  rt.shutdown();
  st::teardown(std::move(*h), rt);
  // Compared at once, without waiting: by the time teardown() returns, the worker must have been
  // joined and its socket closed.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PokeStream, NoEndpointOrAForeignEndpointGivesNoStream) {
  Served s;
  // The control: with the issuing server configured there is a credential, so the refusals below
  // come from the changed endpoint.
  EXPECT_TRUE(st::gather_snapshot(s.dev.host, s.dev.io, *s.dev.state));
  auto signal = std::make_shared<st::SsePokeSignal>();
  st::PokeSupervisor sup(s.dev.env(), [signal] { return signal; });
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  // Another server configured: the token stays with the one that issued it,
  // and the stream ends at the next reading of the credential.
  testkit::FakeSyncServer other;
  s.dev.set_endpoint(other.endpoint());
  EXPECT_FALSE(st::gather_snapshot(s.dev.host, s.dev.io, *s.dev.state));
  // The credential is not read on every tick, so the worker may live on for a few ticks, but not
  // beyond five.
  for (int i = 0; i < 5 && sup.holds_worker(); ++i) sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  for (int i = 0; i < 6; ++i) sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  // The other server saw no request at all, so the token was not even offered to it.
  EXPECT_TRUE(json::parse(other.command("log").json)["entries"].empty());
  s.dev.set_endpoint(std::nullopt);
  EXPECT_FALSE(st::gather_snapshot(s.dev.host, s.dev.io, *s.dev.state));
}


TEST(PokeStream, NoStreamIsHeldWhileSyncIsSuspended) {
  Served s;
  // Shared with the environment's callback, so the test can flip it while the supervisor holds its
  // own copy of the environment.
  auto suspended = std::make_shared<std::atomic<bool>>(true);
  auto env = s.dev.env();
  env.suspended = [suspended] { return suspended->load(); };
  auto signal = std::make_shared<st::SsePokeSignal>();
  st::PokeSupervisor sup(std::move(env), [signal] { return signal; });
  for (int i = 0; i < 3; ++i) sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  suspended->store(false);
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 1; }));
  suspended->store(true);
  // A single tick is enough: suspension is looked at on every tick and does not wait for the next
  // reading of the credential.
  sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  sup.stop();
}

// The log covers the server's whole life, so the counts add up over a test and are compared with
// running totals.
int requests(testkit::FakeSyncServer& server, std::string_view route, std::string_view method) {
  int n = 0;
  const auto log = json::parse(server.command("log").json);
  for (const auto& e : log["entries"])
    if (e["route"] == std::string(route) && e["method"] == std::string(method)) ++n;
  return n;
}

TEST(AwarenessStream, BatchesAreCoalescedCooledDownAfter429AndKeptToTheirVault) {
  Served s;
  // The batching window and the 429 cool-down are measured in this host time, which the test moves
  // by hand. Back-off waits use the device's manual clock, so the two advance separately.
  s.dev.host.set_now_millis(1'000'000);
  auto signal = std::make_shared<st::AwarenessSignal>();
  st::AwarenessSupervisor sup(s.dev.env(), [signal] { return signal; });
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  // No live sessions: the stream is held without a rooms query.
  ASSERT_TRUE(testkit::eventually([&] { return signal->generation() == 1; }));
  // The generation goes up once per opened stream, so one generation must match one GET.
  EXPECT_EQ(requests(s.server, "awareness", "GET"), 1);
  const auto log = json::parse(s.server.command("log").json);
  EXPECT_EQ(log["entries"].back()["path"], "/sync/awareness");
  // A 3 MiB line with no line feed ends the connection; after the back-off
  // the stream is opened again.
  ASSERT_TRUE(s.server.command("stream_raw", json({{"account", kAccount}, {"kind", "awareness"},
                                                   {"text", std::string(3 << 20, 'd')}}).dump()).ok);
  s.dev.clock->wait_for_sleepers(1);
  s.dev.clock->advance(std::chrono::milliseconds(1250));
  ASSERT_TRUE(testkit::eventually([&] { return signal->generation() == 2; }));
  EXPECT_EQ(signal->stats().received, 0u);

  const st::RoomId room{7};
  // Frames within one call differ from each other. Their 48 bytes are long enough to carry a
  // nonce.
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto f = frame_of(48, static_cast<std::uint8_t>(i));
      f[20] = static_cast<std::uint8_t>(i >> 8);
      signal->push_outgoing(room, std::move(f));
    }
  };
  push(2);
  // The first tick with frames waiting only starts the window. The post comes with a tick 100 ms
  // later, so frames pushed in between share one request.
  sup.tick();  // opens the window
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 0);
  s.dev.host.advance_millis(100);
  sup.tick();
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 1);
  EXPECT_EQ(signal->stats().frames_posted, 2u);

  // 429: nothing for 60 s, then the 256 newest in one batch.
  ASSERT_TRUE(s.server.command("fault_add", json({{"match", {{"route", "awareness"}, {"method", "POST"}, {"count", 1}}},
                                                  {"action", {{"kind", "status"}, {"status", 429}}}}).dump()).ok);
  push(1);
  sup.tick();
  s.dev.host.advance_millis(100);
  sup.tick();
  // The second request is the one answered with 429. It counts as a request, but its frame is not
  // counted as posted, as the total of 2 + 256 below shows.
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 2);
  // Six steps of 9 s make 54 s, still inside the cool-down. They queue 360 frames, of which the
  // outgoing queue keeps the newest 256. The 7 s that follow bring it to 61 s.
  for (int i = 0; i < 6; ++i) {
    push(60);
    s.dev.host.advance_millis(9'000);
    sup.tick();
  }
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 2);
  s.dev.host.advance_millis(7'000);
  sup.tick();
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 3);
  EXPECT_EQ(signal->stats().frames_posted, 2u + 256u);

  // Frames sealed while vault A was open never go out once B is.
  push(3);
  // Opens a window while the first vault is still unlocked, so the three frames are already due to
  // go out when the vault changes.
  sup.tick();
  std::array<std::uint8_t, 32> k{};
  kelo_core::UnlockedVault other{.items_key = kelo_core::Key32(k), .meta_sha256 = {}, .binding_id = {},
                                 .unlocked_at_ms = 0, .root_key = kelo_core::Key32(k), .group_key = std::nullopt};
  ASSERT_TRUE(s.dev.state->set_unlocked_locking_others(
      *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-000000000002"), std::move(other), s.dev.state->lock_ticket()));
  // Longer than the window, so it is the change of vault and not the time that holds the frames
  // back.
  s.dev.host.advance_millis(200);
  sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  // Enough ticks for the credential to be read again: the frames must not go out later either.
  for (int i = 0; i < 6; ++i) {
    s.dev.host.advance_millis(200);
    sup.tick();
  }
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 3);
  sup.stop();
}

TEST(AwarenessStream, NothingIsPostedWhileTheServerRefusesTheToken) {
  Served s;
  // Only GET is matched. A POST would be accepted if one were sent, so the zero below shows that
  // the client itself holds back.
  ASSERT_TRUE(s.server.command("fault_add", json({{"match", {{"route", "awareness"}, {"method", "GET"}}},
                                                  {"action", {{"kind", "stream"}, {"status_401", true}}}}).dump()).ok);
  auto signal = std::make_shared<st::AwarenessSignal>();
  st::AwarenessSupervisor sup(s.dev.env(), [signal] { return signal; });
  sup.tick();
  ASSERT_TRUE(testkit::eventually([&] { sup.tick(); return !sup.holds_worker(); }));
  // Each round adds a new frame and lets a full second pass, far more than the batching window
  // needs.
  for (int i = 0; i < 4; ++i) {
    signal->push_outgoing(st::RoomId{1}, frame_of(48, static_cast<std::uint8_t>(i)));
    s.dev.host.advance_millis(1000);
    sup.tick();
  }
  EXPECT_EQ(requests(s.server, "awareness", "POST"), 0);
  // A refused stream does not count as a generation.
  EXPECT_EQ(signal->stats().generation, 0u);
}


// ---- through the Tor proxy ------------------------------------------------------------

// The fake server behind socat's TLS front on 127.0.0.2, which stands for a
// remote host (loopback names are never routed); socat's log names the
// source of every connection it accepts.
struct RemoteFront {
  // The directory holding the certificate and key comes first and the socat process last, so on
  // destruction the process is gone before its files are.
  testkit::TempDir dir;
  testkit::TestTls pki = testkit::make_test_tls(dir.path());
  testkit::FakeSyncServer server;
  std::vector<std::uint8_t> ca_der;
  std::uint16_t port = 0;
  std::unique_ptr<kelo_core::testing::PeerProcess> socat;

  // If openssl fails or socat does not start listening, socat stays null, and the test has to
  // check that before using the front.
  RemoteFront() {
    const auto der = dir.path() / "ca.der";
    if (std::system(("openssl x509 -in " + pki.ca.string() + " -outform DER -out " + der.string() + " >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    const std::string raw = testkit::read_text(der);
    ca_der.assign(raw.begin(), raw.end());
    // Another process can take the port between the moment it is found free and the moment socat
    // binds it, so up to five ports are tried.
    for (int attempt = 0; attempt < 5 && !socat; ++attempt) {
      port = kelo_core::testing::free_loopback_port();
      // Two -d options raise socat's log to notices, among them the "listening on" and "accepting
      // connection" lines read here. With fork the listener goes on after the first connection,
      // and verify=0 asks the client for no certificate.
      auto p = std::make_unique<kelo_core::testing::PeerProcess>(std::vector<std::string>{
          "socat", "-d", "-d",
          "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.2,reuseaddr,fork,verify=0,cert=" +
              pki.cert.string() + ",key=" + pki.key.string(),
          "TCP:127.0.0.1:" + std::to_string(server.port())});
      if (p->wait_for("listening on", std::chrono::seconds(5))) socat = std::move(p);
    }
  }
  std::string endpoint() const { return "https://127.0.0.2:" + std::to_string(port); }
  // TLS to the front with the test CA, on the installed gate's route.
  st::TransportFactory transports() const {
    // The anchors are copied into the closure, so the factory does not depend on this object
    // staying alive. The gate, however, is fetched at each call.
    return [anchors = sync::tls_transport::TrustAnchors{ca_der}](
               std::string_view url) -> std::unique_ptr<sync::transport::SyncTransport> {
      const auto parsed = sync::http_transport::parse_endpoint(url);
      if (!parsed) return nullptr;
      return std::make_unique<sync::tls_transport::TlsTransport>(parsed->host, parsed->port, anchors,
                                                                 sync::proxy_gate::installed());
    };
  }
  int accepted_from(const std::string& source) const {
    const std::string out = socat->output(), needle = "accepting connection from AF=2 " + source + ":";
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(PokeStream, WithTorRoutingOnTheStreamGoesThroughTheReadyProxyAndFollowsIt) {
  RemoteFront front;
  ASSERT_TRUE(front.socat) << "socat with a TLS listener on 127.0.0.2: run scripts/setup";
  // Each proxy has an address of its own, which is how accepted_from() tells the two apart, and
  // from a direct connection.
  kelo_core::testing::Microsocks p("127.0.0.3"), q("127.0.0.4");
  ASSERT_TRUE(p.up()) << p.process.output();
  ASSERT_TRUE(q.up()) << q.process.output();
  Device dev;
  dev.set_endpoint(front.endpoint());
  dev.enrol(front.server.provision(kAccount, kDevice), *sync::http_transport::endpoint_origin(front.endpoint()));
  dev.unlock();
  namespace pg = sync::proxy_gate;
  pg::install(pg::ProxyGate());
  const auto gate = pg::installed();
  // Resets the process-wide gate even when a failed assertion leaves the test early. The
  // supervisor is declared later and so destroyed first, while the gate still has the state the
  // test left.
  struct Reset {
    pg::ProxyGate gate;
    ~Reset() {
      gate.set_enabled(false);
      gate.set_state(pg::TorProxyState::of(pg::TorProxyStateKind::Stopped));
    }
  } reset{gate};
  gate.set_enabled(true);
  gate.set_state(pg::TorProxyState::of(pg::TorProxyStateKind::Starting));
  auto env = dev.env();
  env.build_transport = front.transports();
  auto signal = std::make_shared<st::SsePokeSignal>();
  st::PokeSupervisor sup(std::move(env), [signal] { return signal; });

  // No proxy yet: no stream, and nothing reaches the front.
  for (int i = 0; i < 3; ++i) sup.tick();
  EXPECT_FALSE(sup.holds_worker());

  gate.set_state(pg::TorProxyState::ready(p.port));
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 1; })) << front.socat->output();
  // The front saw the connection come from the proxy's address: the stream really went through it
  // and was not opened directly.
  EXPECT_EQ(front.accepted_from("127.0.0.3"), 1);

  // Another proxy port: the stream is torn down, then reopened through it.
  gate.set_state(pg::TorProxyState::ready(q.port));
  // The change takes two ticks: this one sees that the identity no longer matches and drops the
  // worker, the next one opens a new stream.
  sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  sup.tick();
  ASSERT_TRUE(sup.holds_worker());
  ASSERT_TRUE(testkit::eventually([&] { return signal->get() == 2; })) << front.socat->output();
  EXPECT_EQ(front.accepted_from("127.0.0.4"), 1);
  // Still one: the second stream did not touch the old proxy.
  EXPECT_EQ(front.accepted_from("127.0.0.3"), 1);
  ASSERT_TRUE(front.server.command("poke", json({{"account", kAccount}}).dump()).ok);
  EXPECT_TRUE(testkit::eventually([&] { return signal->get() == 3; }));

  // The proxy stops being ready: the stream ends and is not reopened directly.
  gate.set_state(pg::TorProxyState::of(pg::TorProxyStateKind::Starting));
  for (int i = 0; i < 3; ++i) sup.tick();
  EXPECT_FALSE(sup.holds_worker());
  sup.stop();
  // Two streams over the whole test, one per proxy. The ticks without a ready proxy sent nothing,
  // neither before the first stream nor after the last.
  EXPECT_EQ(requests(front.server, "poke", "GET"), 2);
}

// ---- two devices ----------------------------------------------------------------

namespace lf = live_fixture;

// The payloads of the events of this name, as JSON.
std::vector<json> payloads(const kelo_core::testing::FakeHost& host, std::string_view name) {
  std::vector<json> out;
  // The order of the events is kept; callers take back() as the latest.
  for (const auto& e : host.events_named(name)) out.push_back(json::parse(e.payload.to_json_text()));
  return out;
}

TEST(AwarenessStream, TwoDevicesShareEditsAndPresenceAndRejoinAfterARoomChange) {
  testkit::FakeSyncServer server;
  // Both sessions come from this one vault, so they stand for the same note on two devices.
  lf::LiveVault notes;  // where both devices' sessions open from
  Device a, b;
  const std::string origin = *sync::http_transport::endpoint_origin(server.endpoint());
  ASSERT_TRUE(kelo_core::testing::write_test_vault(a.root(), *kelo_core::VaultId::parse(kVaultId), "pw",
                                                   lf::kNow));
  fs::create_directories(b.root());
  // Device B gets A's vault file instead of one of its own, so that both hold the same vault.
  fs::copy_file(a.root() / "vault.meta", b.root() / "vault.meta");
  // The same account, but a device id and a token for each. Both host clocks start at the same
  // time.
  for (auto [dev, device] : {std::pair{&a, kDevice}, std::pair{&b, kOtherDevice}}) {
    dev->set_endpoint(server.endpoint());
    dev->enrol(server.provision(kAccount, device), origin, device);
    dev->unlock();
    dev->host.set_now_millis(lf::kNow);
    dev->registry = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
  }
  const std::string start = "---\ntitle: t\n---\nfirst line\n";
  const std::string note = lf::kNoteA.to_string();
  // Two sessions of the same note with the same text. The last argument sets the actor id: 0x0a
  // appears below as "0a0a..." for A and 0x0b as "0b0b..." for B.
  ASSERT_TRUE(a.registry->insert(notes.session(lf::kNoteA, start, 0x0a)));
  ASSERT_TRUE(b.registry->insert(notes.session(lf::kNoteA, start, 0x0b)));
  auto sa = std::make_shared<st::AwarenessSignal>(), sb = std::make_shared<st::AwarenessSignal>();
  st::AwarenessSupervisor one(a.env(), [sa] { return sa; }), two(b.env(), [sb] { return sb; });
  // Every round moves both host clocks by 200 ms, past the batching window, so frames queued in
  // one round can go out in the next. Nothing is posted or merged without these ticks, so waiting
  // for anything between the devices has to go through this.
  auto until = [&](auto&& done) {
    return testkit::eventually([&] {
      a.host.advance_millis(200);
      b.host.advance_millis(200);
      one.tick();
      two.tick();
      return done();
    });
  };
  // Both streams are up, each subscribed to the note's room.
  ASSERT_TRUE(until([&] { return sa->generation() == 1 && sb->generation() == 1; }));
  // Both derive the room from the same note, so they must arrive at the same query without having
  // exchanged anything.
  EXPECT_EQ(sa->rooms_query(), sb->rooms_query());
  EXPECT_EQ(sa->stats().rooms, 1u);

  // An edit on A merges into B's session.
  ASSERT_TRUE(kelo_core::plugins::live::commands::patch_session(
      *a.registry, {.note_id = note, .markdown = start + "second line\n", .now_ms = 5000}));
  ASSERT_TRUE(until([&] { return !b.host.events_named("sync://live-remote-merged").empty(); }));
  EXPECT_EQ(b.host.events_named("sync://live-remote-merged").front().payload, kelo_core::EventPayload::text(note));
  // The event alone only says that something was merged; the text shows that the result is A's.
  EXPECT_EQ(*b.registry->with_note_mut(note, [](auto& s) { return std::string(s.current_text()->view()); }),
            start + "second line\n");
  // A's own frames came back to it: counted, never routed.
  ASSERT_TRUE(until([&] { return sa->stats().rx_self_echo >= 1; }));
  EXPECT_TRUE(a.host.events_named("sync://live-remote-merged").empty());

  // The label set through the presence command reaches B with A's cursor.
  b.host.clear_events();
  // The 4 is the cursor, checked on B's side below. The command is given A's signal, which carries
  // the presence frame out.
  kelo_core::plugins::live::commands::live_session_set_presence(*a.registry, sa.get(),
                                                                {note, 4, std::nullopt, "Laptop"});
  // A join or an earlier presence of A's may still come first: the frame
  // carrying the label is the one looked at.
  const auto presence_seen = [&] {
    std::optional<nlohmann::json> last;
    for (auto& p : payloads(b.host, "sync://awareness"))
      if (p["frameType"] == "presence" && p["label"] == "Laptop") last = std::move(p);
    return last;
  };
  ASSERT_TRUE(until([&] { return presence_seen().has_value(); }));
  const auto seen = *presence_seen();
  EXPECT_EQ(seen["noteId"], note);
  EXPECT_EQ(seen["actorId"], "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
  EXPECT_EQ(seen["label"], "Laptop");
  EXPECT_EQ(seen["cursor"], 4);
  EXPECT_EQ(seen["frameType"], "presence");
  // Looks at every awareness event A has had so far, not only at the last one.
  for (const auto& p : payloads(a.host, "sync://awareness")) EXPECT_NE(p["actorId"], seen["actorId"]) << "A never sees itself";

  // B opens a second note: its stream is dropped and reopened on both
  // rooms, and B joins the first note's room again.
  a.host.clear_events();
  // A second open note adds a room, and a changed room list makes B's stream out of date.
  ASSERT_TRUE(b.registry->insert(notes.session(lf::kNoteB, "other\n", 0x0b)));
  ASSERT_TRUE(until([&] { return !b.host.events_named("sync://awareness-dropped").empty(); }));
  // The latest event must be a join, since presence frames from B may arrive on A before it.
  ASSERT_TRUE(until([&] {
    const auto got = payloads(a.host, "sync://awareness");
    return !got.empty() && got.back()["frameType"] == "join";
  }));
  // Exactly one reopening: the generation went from 1 to 2, and the new stream covers both rooms.
  EXPECT_EQ(sb->generation(), 2u);
  EXPECT_EQ(sb->stats().rooms, 2u);
  EXPECT_EQ(payloads(a.host, "sync://awareness").back()["actorId"], "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  one.stop();
  two.stop();
}

}  // namespace

}  // namespace sync_streams_test
