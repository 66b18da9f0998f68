// One clipper connection, served on this thread while a client talks on the
// other end of a socket pair: which requests are served and with what,
// which are refused (with a reply, so the next request is not held up), the
// shared limit, revocation reaching an open connection, and the ways a
// connection ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/clipper/framing.hpp"
#include "desktop/clipper/ingest.hpp"
#include "desktop/clipper/relay.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace clipper_relay_test {

namespace {

namespace cl = desktop::clipper;
namespace fr = desktop::clipper::framing;
namespace ig = desktop::clipper::ingest;
namespace cp = desktop::clipper_pairing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

class FakeStatus final : public ig::VaultStatusSource {
 public:
  // Atomic because the client's thread unlocks the vault while the serving thread reads the flag.
  // It starts out locked.
  std::atomic<bool> locked{true};
  bool vault_status() override { return locked.load(); }
};

class FakeClips final : public ig::ClipAssembler {
 public:
  std::atomic<int> assembled{0};
  std::optional<std::string> fail;  // set by the client between requests
  kelo::Result<void, std::string> assemble(const ig::HandoffEnvelope&) override {
    // A set failure returns before the count, so `assembled` holds only the clips that succeeded.
    if (fail) return kelo::err(*fail);
    ++assembled;
    return {};
  }
};

// "probe" is always refused; "pairs-now" is paired at once through the
// real pairing state, as the user's confirmation would.
class FakePairings final : public ig::PairingDispatcher {
 public:
  explicit FakePairings(cp::PairingState& state) : state_(state) {}
  ig::PairBeginOutcome begin_pair(std::string_view) override { return ig::pair_begin::Challenge{"123456"}; }
  ig::PairAwaitOutcome await_pair(std::string_view ext) override {
    if (ext == "probe") return ig::pair_await::Rejected{};
    if (ext != "pairs-now") return ig::pair_await::Failed{"pairing_timed_out"};
    (void)state_.begin_pairing_with_request(std::string(ext), std::nullopt);
    // The token goes into the same state the relay checks tokens against, so the connection can
    // use it in its very next request.
    auto issued = state_.accept_pending();
    if (!issued) return ig::pair_await::Failed{"no_token"};
    return ig::pair_await::Paired{std::move(issued->value)};
  }

 private:
  cp::PairingState& state_;
};

// A marker, not a reply: the confirm value differs each time, so `matches` turns this into a
// pattern instead of comparing text.
constexpr std::string_view kAccepted = "<accepted>";
constexpr std::string_view kRefused = R"({"status":"error","reason":"refused"})";
const std::string kProbeReply = R"({"status":"error","reason":"pairing_rejected"})";

// A failed ASSERT leaves only this helper; the client goes on to its read.
void send_frame(int fd, std::string_view payload) { ASSERT_TRUE(fr::write_frame_capped(fd, payload, fr::kRequestCap)); }

std::string read_reply(int fd) {
  // Generous: a 16 MiB request takes its time on a loaded machine, and a
  // reply that is late must not read as none.
  const auto got = fr::read_frame(fd, {Clock::now(), 120s});
  // A failed read comes back as a marked text with the reason, which equals no expected reply and
  // shows up in the test's message.
  return got ? std::string(got->begin(), got->end()) : "<closed: " + std::string(fr::word(got.error())) + ">";
}

bool matches(std::string_view want, const std::string& got) {
  // Sixteen hex digits are required, so the fallback word used when the random source fails would
  // not match here.
  if (want == kAccepted) return std::regex_match(got, std::regex(R"(\{"status":"accepted","confirm":"[0-9a-f]{16}"\})"));
  return got == want;
}

// An empty id or token, or a zero length, leaves its key out altogether. request("pair-begin", "")
// thus sends a request without an id, not one with an empty id.
std::string request(std::string_view kind, std::string_view ext, std::string_view token = "",
                    std::size_t body_len = 0) {
  json j{{"version", 1}, {"kind", kind}};
  if (!ext.empty()) j["extension_id"] = ext;
  if (!token.empty()) j["token"] = token;
  if (body_len) j["markdown_body"] = std::string(body_len, 'm');
  return j.dump();
}

struct Relay {
  // Declared ahead of `pairings`, which keeps a reference to it and is therefore built after it
  // and destroyed before it.
  cp::PairingState state;
  FakeStatus status;
  FakeClips clips;
  FakePairings pairings{state};
  // The limiter lives as long as the Relay, so each test starts with a fresh count.
  std::shared_ptr<cl::SharedRateLimiter> limiter = cl::make_relay_limiter();
  kelo_core::testing::LogCapture log;  // this thread's: the serving one
  std::string token;                   // paired for "ext-good"

  Relay() {
    EXPECT_TRUE(state.begin_pairing_with_request("ext-good", std::nullopt));
    auto issued = state.accept_pending();
    EXPECT_TRUE(issued);
    if (issued) token = std::string(issued->value.view());
  }

  // Serves one connection here while `client` talks on its end; the client
  // ends the conversation by closing or by going silent.
  void converse(const std::function<void(int)>& client, std::chrono::milliseconds idle = 120s) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The serving side gets separate descriptors for reading and writing, both on the same end of
    // the pair.
    const int server_read = ::dup(fds[0]);
    // The client needs its own thread, started first, because serve_connection holds this one
    // until the conversation ends.
    std::thread peer([&] { client(fds[1]); });
    cl::relay::serve_connection(server_read, fds[0], {&state, status, *limiter, clips, pairings}, idle);
    // Joining before the close keeps the client from using a closed descriptor. It also means that
    // `client` returning closes nothing: without a shutdown the relay sees silence, not an end.
    peer.join();
    for (const int fd : {server_read, fds[0], fds[1]}) ::close(fd);
  }

  std::size_t logged(std::string_view needle) const {
    return static_cast<std::size_t>(std::count_if(log.lines->begin(), log.lines->end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
};

struct Step {
  std::string name;
  std::string payload;
  // A view only, so it must refer to a literal or to something that outlives the steps, such as
  // kProbeReply; a string built on the spot would dangle.
  std::string_view want;  // a reply, kAccepted or kRefused
  // Runs on the client's thread just before the payload is sent, when the previous reply has
  // already been read.
  std::function<void(Relay&)> before = {};
};

// Sends each step and reads its reply before the next.
void run_steps(Relay& relay, const std::vector<Step>& steps) {
  // The client's thread fills the slots, and they are compared only after `converse` has joined
  // it.
  std::vector<std::string> got(steps.size());
  relay.converse([&](int fd) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].before) steps[i].before(relay);
      send_frame(fd, steps[i].payload);
      got[i] = read_reply(fd);
    }
    ::shutdown(fd, SHUT_WR);
  });
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_TRUE(matches(steps[i].want, got[i])) << steps[i].name << ": got " << got[i].substr(0, 200);
}

TEST(ClipperRelay, ServesDecodedRequestsOfCallersThatPassTheChecksAndRefusesTheRest) {
  Relay relay;
  const std::string& good = relay.token;
  const auto unlock = [](Relay& r) { r.status.locked = false; };
  const auto fail_clips = [](Relay& r) { r.clips.fail = "disk_full"; };
  // The steps share one connection, so their order counts: `unlock` and `fail_clips` stay in force
  // for what follows. The replies also show the order of the checks. A bad token with a 17 MiB
  // body gets the plain refusal, so the token comes before the size. A good token with one byte
  // over 16 MiB is told so while the vault is locked, so the size comes before the lock.
  std::vector<Step> steps{
      {"not UTF-8", "\xFF\xFE{}", kRefused},
      {"malformed", R"({"version":1})", kRefused},
      {"unknown version", R"({"version":2,"kind":"create-clip"})", kRefused},
      {"pair-begin without an id", request("pair-begin", ""), kRefused},
      {"pair-begin with a 257-byte id", request("pair-begin", std::string(257, 'e')), kRefused},
      {"pair-begin with a 256-byte id", request("pair-begin", std::string(256, 'e')),
       R"({"status":"challenge","code":"123456"})"},
      {"clip with a bad token and a huge body", request("create-clip", "ext-good", std::string(64, '0'), 17 << 20),
       kRefused},
      {"clip over 16 MiB while locked", request("create-clip", "ext-good", good, (16 << 20) + 1),
       R"({"status":"error","reason":"note_body_oversized"})"},
      {"status while locked", request("is-unlocked-status", "ext-good", good), R"({"status":"locked"})"},
      {"status with the token of another extension", request("is-unlocked-status", "ext-other", good), kRefused},
      {"status without a token", request("is-unlocked-status", "ext-good"), kRefused},
      {"clip while locked", request("create-clip", "ext-good", good, 10), R"({"status":"locked"})"},
      {"pair-await refused", request("pair-await", "probe"), R"({"status":"error","reason":"pairing_rejected"})"},
      {"pair-await failed", request("pair-await", "someone"), R"({"status":"error","reason":"pairing_timed_out"})"},
      {"pair-await with a 257-byte id", request("pair-await", std::string(257, 'e')), kRefused},
      {"status while unlocked", request("is-unlocked-status", "ext-good", good), kAccepted, unlock},
      {"clip while unlocked", request("create-clip", "ext-good", good, 16 << 20), kAccepted},
      {"clip that fails", request("create-clip", "ext-good", good, 10),
       R"({"status":"error","reason":"disk_full"})", fail_clips},
  };
  run_steps(relay, steps);
  // The one clip that counts is the body of exactly 16 MiB; the refused, oversized, locked and
  // failing ones add nothing.
  EXPECT_EQ(relay.clips.assembled.load(), 1);
  // Only the two undecodable frames leave a trace.
  EXPECT_EQ(relay.logged("envelope_error"), 2u);
  EXPECT_EQ(relay.logged("envelope_malformed"), 1u);
  EXPECT_EQ(relay.logged("envelope_unknown_version"), 1u);
  EXPECT_EQ(relay.logged("write_failed"), 1u);
  EXPECT_EQ(relay.logged("reason=\"disk_full\""), 1u);
  // The good token was sent in many of these requests, with good and bad outcomes, and must not
  // turn up in a single log line.
  for (const auto& line : *relay.log.lines) EXPECT_EQ(line.find(good), std::string::npos) << line;
}

TEST(ClipperRelay, TheSixtyFirstCountedRequestIsRefused) {
  Relay relay;
  relay.status.locked = false;
  const std::string& good = relay.token;
  // If either of these two were counted, the limit would be reached before the loop below is
  // through and one of its steps would fail.
  std::vector<Step> steps{{"oversized, not counted", request("create-clip", "ext-good", good, (16 << 20) + 1),
                           R"({"status":"error","reason":"note_body_oversized"})"},
                          {"refused pair-begin, not counted", request("pair-begin", ""), kRefused}};
  // Thirty clips and thirty pair-begins make sixty counted requests together, which shows that
  // both kinds draw on one limit.
  for (int i = 0; i < 30; ++i) {
    steps.push_back({"clip " + std::to_string(i), request("create-clip", "ext-good", good, 1), kAccepted});
    steps.push_back({"pair-begin " + std::to_string(i), request("pair-begin", "ext-new"),
                     R"({"status":"challenge","code":"123456"})"});
  }
  // The refusals differ: a clip is told it was rate limited, while a pair-begin gets the same
  // plain refusal as a request without an id.
  steps.push_back({"clip over the limit", request("create-clip", "ext-good", good, 1),
                   R"({"status":"error","reason":"rate_limited"})"});
  steps.push_back({"pair-begin over the limit", request("pair-begin", "ext-new"), kRefused});
  steps.push_back({"status is not limited", request("is-unlocked-status", "ext-good", good), kAccepted});
  steps.push_back({"pair-await is not limited", request("pair-await", "probe"), kProbeReply});
  run_steps(relay, steps);
  EXPECT_EQ(relay.clips.assembled.load(), 30);
}

TEST(ClipperRelay, ARevocationReachesTheOpenConnection) {
  Relay relay;
  const std::string status = request("is-unlocked-status", "ext-good", relay.token);
  // The same bytes are sent twice. The first answer, "locked", proves that the token passed, so
  // only the revocation can explain the second.
  run_steps(relay, {{"paired", status, R"({"status":"locked"})"},
                    {"revoked meanwhile", status, kRefused, [](Relay& r) {
                       // Revoked from a third thread and joined before the next send, so the relay
                       // must look at the current state for each request and not remember the
                       // first check.
                       std::thread([&r] { EXPECT_EQ(r.state.revoke_extension("ext-good"), 1u); }).join();
                     }}});
}

TEST(ClipperRelay, APairingMadeOnTheConnectionServesItsNextClip) {
  Relay relay;
  relay.status.locked = false;
  std::string paired;
  std::string clip_reply;
  relay.converse([&](int fd) {
    send_frame(fd, request("pair-await", "pairs-now"));
    paired = read_reply(fd);
    // Parsing without exceptions matters on this thread, where an uncaught one would end the whole
    // test program. A bad reply gives an empty token, and the clip is then refused.
    const auto j = json::parse(paired, nullptr, false);
    const std::string token = j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
    send_frame(fd, request("create-clip", "pairs-now", token, 5));
    clip_reply = read_reply(fd);
    ::shutdown(fd, SHUT_WR);
  });
  EXPECT_TRUE(std::regex_match(paired, std::regex(R"(\{"status":"paired","token":"[0-9a-f]{64}"\})"))) << paired;
  EXPECT_TRUE(matches(kAccepted, clip_reply)) << clip_reply;
}

TEST(ClipperRelay, AConnectionEndsAtItsFirstFailedRead) {
  struct Case {
    std::string name;
    std::string sent;
    bool close_after;
    std::optional<std::string> logged;  // none: the peer's clean end, not logged
  };
  std::string oversized(4, '\0');
  // One more than the cap. Only this length is sent, with no payload, so the relay has to refuse
  // it on the length alone.
  const std::uint32_t over = static_cast<std::uint32_t>(fr::kReadCap + 1);
  std::memcpy(oversized.data(), &over, 4);
  // The strings with zero bytes carry their size, or they would end at the first zero. "idle
  // inside a length" sends 2 of the 4 length bytes; "ends inside a payload" announces 5 bytes and
  // sends 2, its literal split so that "ab" is not read as part of the hex escape.
  const std::vector<Case> cases{
      {"peer ends", "", true, std::nullopt},
      {"idle", "", false, "frame_error=\"io\""},
      {"idle inside a length", std::string("\x05\x00", 2), false, "frame_error=\"io\""},
      {"ends inside a payload", std::string("\x05\x00\x00\x00" "ab", 6), true, "frame_error=\"truncated\""},
      {"oversized", oversized, false, "frame_error=\"oversized\""},
  };
  for (const auto& c : cases) {
    // A new Relay for each case, so the log counts below cover that case alone.
    Relay relay;
    const auto started = Clock::now();
    relay.converse(
        [&](int fd) {
          if (!c.sent.empty()) {
            // Sent raw, since these bytes are deliberately not whole frames.
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
          }
          if (c.close_after) ::shutdown(fd, SHUT_WR);
        },
        300ms);
    // Far above the 300 ms idle limit and far below the default 120 s, so this fails if the limit
    // passed in is not applied.
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
    EXPECT_EQ(relay.logged("clip_relay_frame"), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_EQ(relay.logged(*c.logged), 1u) << c.name;
    }
  }
}

}  // namespace

}  // namespace clipper_relay_test
