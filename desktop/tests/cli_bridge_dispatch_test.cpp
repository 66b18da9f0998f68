// One bridge request from frame to reply: the strict request reader on the
// protocol's edge cases, every command reaching its lister operation, every
// failure and outcome written as its reply, the rate limit counted before
// decoding, and replies that cannot be written replaced or left out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_bridge_fake.hpp"
#include "desktop/cli_bridge/dispatch.hpp"
#include "desktop/cli_bridge/rate_limit.hpp"

namespace cli_bridge_dispatch_test {

namespace {

namespace cb = desktop::cli_bridge;
using cli_bridge_fake::RecordingLister;
using nlohmann::json;

// Replies are compared as text, so the order of keys matters: "error" stands before "ok".
// Undecodable requests and an MCP call whose arguments are malformed share this reply.
constexpr const char* kMalformed = R"({"error":{"kind":"invalid_request","message":"malformed request"},"ok":false})";

// The span only views the text, so the string behind it has to outlive the decoding.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reply to `request`, and what reached the lister.
struct Ran {
  std::string reply;
  std::vector<RecordingLister::Call> calls;
};
// Stands in for the socket path without framing or rate limit: a request that fails to decode is
// answered here and never touches the lister.
Ran run(std::string_view request, RecordingLister& lister) {
  const auto decoded = cb::decode_request(bytes(request));
  // The order of the two initializers matters. A braced list is evaluated left to right, so the
  // calls are read after dispatch has made them.
  return {decoded ? cb::dispatch(lister, *decoded) : cb::encode_failure(cb::Failure::MalformedRequest), lister.calls()};
}

// The request object itself is one more level around the arrays: 126 levels here make a depth of
// 127, which is accepted, and 127 make 128, which is malformed.
std::string nested_arguments(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "[";
    close += "]";
  }
  return R"({"cmd":"mcp_call","connection":"c","tool":"t","arguments":)" + open + close + "}";
}

}  // namespace

// What each request text reaches: the operation and its fields, or nothing
// and the malformed reply.
TEST(CliBridgeRequest, EachTextReachesItsOperationOrIsMalformed) {
  // The rows pin down how strict the reader is. Fields a command does not use are ignored whatever
  // their type, even when repeated ("extra" twice, or "line":7 on daily), while a repeated or
  // mistyped field that the command does use is malformed. A null folder counts as an absent one.
  // Command names are case-sensitive, whitespace around the object is allowed, and anything else
  // after it is not.
  struct Row {
    std::string request;
    std::string op;  // empty: malformed
    std::vector<std::string> args;
  } rows[] = {
      {R"({"cmd":"list","verbose":1})", "list_notes", {}},
      {" \t\r\n{\"cmd\":\"list\"} \n", "list_notes", {}},
      {R"({"cmd":"list","folder":null})", "list_notes", {}},
      {R"({"cmd":"list","folder":"Garden/Beds"})", "list_notes_in", {"Garden/Beds"}},
      {R"({"id":"n1","cmd":"show"})", "show_note", {"n1"}},
      {R"({"cmd":"show","id":"n1","extra":[1,{"deep":null}],"extra":2})", "show_note", {"n1"}},
      {R"({"cmd":"search","query":"  two words "})", "search_notes", {"  two words "}},
      {R"({"cmd":"new","body":"x","folder":null})", "create_note", {"x", "no folder"}},
      {R"({"cmd":"new","body":"x"})", "create_note", {"x", "no folder"}},
      {R"({"cmd":"new","body":"x","folder":"Daily/"})", "create_note", {"x", "folder:Daily/"}},
      {R"({"cmd":"daily","line":7})", "period", {"daily"}},
      {R"({"cmd":"period","period":"weekly"})", "period", {"weekly"}},
      {R"({"cmd":"daily_append","line":"x"})", "period_append", {"daily", "x"}},
      {R"({"cmd":"period_append","period":"monthly","line":"x"})", "period_append", {"monthly", "x"}},
      {R"({"cmd":"open","path":"/tmp/a.md"})", "open_plain_file", {"/tmp/a.md"}},
      {R"({"cmd":"mcp_call","connection":"c","tool":"vault_state"})", "mcp_call", {"c", "vault_state"}},
      {"{\"cmd\":\"show\",\"id\":\"\xC3\xA9\"}", "show_note", {"\xC3\xA9"}},
      {nested_arguments(126), "mcp_call", {"c", "t"}},
      // Malformed, all alike.
      {R"({"cmd":"mcp_call","tool":"vault_state","arguments":{}})", "", {}},
      {R"({"cmd":"Show","id":"a"})", "", {}},
      {R"({"body":"x"})", "", {}},
      {R"({"cmd":"show","id":"a","id":"b"})", "", {}},
      {R"({"cmd":"show","id":7})", "", {}},
      {R"({"cmd":"list"}x)", "", {}},
      {R"({"cmd":"list"}{})", "", {}},
      {R"({"cmd":"list","cmd":"list"})", "", {}},
      {R"({"cmd":"list","folder":7})", "", {}},
      {R"({"cmd":"list","folder":"a","folder":"b"})", "", {}},
      {R"({"cmd":7})", "", {}},
      {R"({"cmd":"new","folder":"a"})", "", {}},
      {R"({"cmd":"new","body":"x","folder":3})", "", {}},
      {R"({"cmd":"period_append","period":"daily"})", "", {}},
      {R"(["cmd","list"])", "", {}},
      {"", "", {}},
      {"{\"cmd\":\"show\",\"id\":\"\xFF\"}", "", {}},
      {nested_arguments(127), "", {}},
  };
  for (const auto& row : rows) {
    // Cut short because the nested rows run to hundreds of brackets.
    SCOPED_TRACE(row.request.substr(0, 120));
    RecordingLister lister;
    lister.text = "t";
    const auto ran = run(row.request, lister);
    if (row.op.empty()) {
      EXPECT_EQ(ran.reply, kMalformed);
      // The reply alone would not prove this, since a lister that reports malformed arguments
      // produces the same text.
      EXPECT_TRUE(ran.calls.empty());
      continue;
    }
    // Fatal on purpose: the lines below index the first call.
    ASSERT_EQ(ran.calls.size(), 1u);
    EXPECT_EQ(ran.calls[0].op, row.op);
    EXPECT_EQ(ran.calls[0].args, row.args);
  }
}

// The arguments are handed on as sent (a repeat kept for the tool layer to
// refuse); absent arguments are null.
TEST(CliBridgeRequest, McpArgumentsAreHandedOnAsTheirTree) {
  RecordingLister lister;
  auto ran = run(R"({"cmd":"mcp_call","connection":"c","tool":"t"})", lister);
  ASSERT_EQ(ran.calls.size(), 1u);
  EXPECT_TRUE(ran.calls[0].arguments.is_null());

  // A separate lister, so that the size checked below counts this request alone.
  RecordingLister twice;
  ran = run(R"({"cmd":"mcp_call","connection":"c","tool":"t","arguments":{"limit":1,"limit":2}})", twice);
  ASSERT_EQ(ran.calls.size(), 1u);
  const auto* members = ran.calls[0].arguments.as_object();
  ASSERT_NE(members, nullptr);
  // The tree keeps members as a sequence and not as a map, so both "limit" entries survive in the
  // order sent, and index 1 is the repeat.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[1].key, "limit");
}

TEST(CliBridgeReply, EachSuccessAndFailureIsWrittenExactly) {
  struct Row {
    std::string request;
    std::function<void(RecordingLister&)> set;
    std::string reply;
  } rows[] = {
      {R"({"cmd":"list"})", [](auto& l) { l.ids = {"b", "a"}; }, R"({"notes":["b","a"],"ok":true})"},
      {R"({"cmd":"list"})", [](auto&) {}, R"({"notes":[],"ok":true})"},
      {R"({"cmd":"show","id":"n"})", [](auto& l) { l.text = "q\"b\\s\nl\x1f\x7f \xE2\x82\xAC"; },
       "{\"body\":\"q\\\"b\\\\s\\nl\\u001f\x7f \xE2\x82\xAC\",\"ok\":true}"},
      {R"({"cmd":"show","id":"n"})", [](auto& l) { l.flag = true; l.text = "x"; }, R"({"body":"x","ok":true})"},
      {R"({"cmd":"search","query":"q"})", [](auto& l) { l.hits = {{"n1", "T1"}, {"n0", "T0"}}; },
       R"({"ok":true,"results":[{"id":"n1","title":"T1"},{"id":"n0","title":"T0"}]})"},
      {R"({"cmd":"search","query":"q"})", [](auto&) {}, R"({"ok":true,"results":[]})"},
      {R"({"cmd":"new","body":"b"})", [](auto& l) { l.text = "id9"; }, R"({"id":"id9","ok":true})"},
      {R"({"cmd":"daily"})", [](auto& l) { l.text = "d"; }, R"({"body":"d","ok":true})"},
      {R"({"cmd":"daily"})", [](auto& l) { l.text = "d"; l.flag = true; }, R"({"body":"d","ok":true,"used_device_clock":true})"},
      {R"({"cmd":"period","period":"daily"})", [](auto& l) { l.text = "d"; l.flag = true; },
       R"({"body":"d","ok":true,"used_device_clock":true})"},
      {R"({"cmd":"daily_append","line":"x"})", [](auto&) {}, R"({"ok":true})"},
      {R"({"cmd":"period_append","period":"daily","line":"x"})", [](auto& l) { l.flag = true; },
       R"({"ok":true,"used_device_clock":true})"},
      {R"({"cmd":"show","id":"n"})", [](auto& l) { l.fail = cb::Failure::NotFound; },
       R"({"error":{"kind":"not_found","message":"no matching note"},"ok":false})"},
      {R"({"cmd":"list"})", [](auto& l) { l.fail = cb::Failure::VaultLocked; },
       R"({"error":{"kind":"vault_locked","message":"the vault locked during this request"},"ok":false})"},
      {R"({"cmd":"new","body":"b","folder":"a\tb"})", [](auto& l) { l.fail = cb::Failure::InvalidFolder; },
       R"({"error":{"kind":"invalid_request","message":"a folder path cannot contain a control character"},"ok":false})"},
      {R"({"cmd":"daily"})", [](auto& l) { l.fail = cb::Failure::FolderExcluded; },
       R"({"error":{"kind":"folder_excluded","message":"that folder is excluded from CLI access"},"ok":false})"},
      {R"({"cmd":"daily_append","line":"x"})", [](auto& l) { l.fail = cb::Failure::NoteBusy; },
       R"({"error":{"kind":"note_busy","message":"that note is open for live editing; try again when the session ends"},"ok":false})"},
      {R"({"cmd":"list"})", [](auto& l) { l.fail = cb::Failure::DoorDisabled; },
       R"({"error":{"kind":"door_disabled","message":"command-line access is off for this vault"},"ok":false})"},
      {R"({"cmd":"search","query":"q"})", [](auto& l) { l.fail = cb::Failure::Internal; },
       R"({"error":{"kind":"io","message":"an internal error occurred"},"ok":false})"},
      // Text that is not UTF-8 cannot be written: the encode failure instead.
      {R"({"cmd":"show","id":"n"})", [](auto& l) { l.text = "bad \xFF"; },
       R"({"error":{"kind":"io","message":"response encode failure"},"ok":false})"},
      {R"({"cmd":"list"})", [](auto& l) { l.ids = {"\xC3"}; },
       R"({"error":{"kind":"io","message":"response encode failure"},"ok":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request + " -> " + row.reply);
    RecordingLister lister;
    // Has to run before the request, as the lister answers from these preset fields.
    row.set(lister);
    EXPECT_EQ(run(row.request, lister).reply, row.reply);
  }
}

// A period name other than the three exact ones never reaches the lister.
TEST(CliBridgeReply, AnUnknownPeriodIsRefusedBeforeTheLister) {
  // These requests decode without error, since the period is a string in each. The refusal
  // therefore comes from dispatch, with a message of its own in place of the malformed one. The
  // match is exact: "Daily" and the empty name fail just as "yearly" does.
  for (const char* request : {R"({"cmd":"period","period":"Daily"})", R"({"cmd":"period","period":"yearly"})",
                              R"({"cmd":"period_append","period":"","line":"x"})"}) {
    SCOPED_TRACE(request);
    RecordingLister lister;
    const auto ran = run(request, lister);
    EXPECT_EQ(ran.reply, R"({"error":{"kind":"invalid_request","message":"this app does not know that period"},"ok":false})");
    EXPECT_TRUE(ran.calls.empty());
  }
}

// Several outcomes share a kind and differ only in the message, so whole replies are compared. A
// tool's own refusal passes its kind and message through unchanged, whereas a queued write is
// reported just like an internal error. In a tool's result the keys come out sorted at every depth
// ("a" before "b" inside "z") and nulls are kept. A result holding bytes that are not UTF-8 gives
// the encode failure.
TEST(CliBridgeReply, OpenOutcomesAndMcpOutcomes) {
  const std::pair<cb::OpenOutcome, std::string> opens[] = {
      {cb::OpenOutcome::Opened, R"({"ok":true})"},
      {cb::OpenOutcome::EditorOff,
       R"({"error":{"kind":"plain_file_off","message":"the local-file editor is off; enable it in the app's Settings"},"ok":false})"},
      {cb::OpenOutcome::UnsupportedFile,
       R"({"error":{"kind":"unsupported_file","message":"only .md and .markdown files open here"},"ok":false})"},
      {cb::OpenOutcome::NoSuchFile, R"({"error":{"kind":"not_found","message":"no such file"},"ok":false})"},
      {cb::OpenOutcome::TooLarge, R"({"error":{"kind":"too_large","message":"that file is too large to open"},"ok":false})"},
      {cb::OpenOutcome::Internal, R"({"error":{"kind":"io","message":"an internal error occurred"},"ok":false})"},
      {cb::OpenOutcome::NotUtf8, R"({"error":{"kind":"not_utf8","message":"the file is not UTF-8 text"},"ok":false})"},
      {cb::OpenOutcome::NotAFile,
       R"({"error":{"kind":"not_a_file","message":"that is not a plain file; only plain markdown files open here"},"ok":false})"},
  };
  for (const auto& [outcome, reply] : opens) {
    RecordingLister lister;
    // Set for each row on a new lister; the path in the request is never opened by this test,
    // because the outcome is preset.
    lister.open = outcome;
    EXPECT_EQ(run(R"({"cmd":"open","path":"/a.md"})", lister).reply, reply);
  }

  const std::pair<cb::McpCallOutcome, std::string> mcps[] = {
      {cb::McpValue{json{{"isError", false}, {"content", json::array()}, {"z", {{"b", 1}, {"a", nullptr}}}}},
       R"({"ok":true,"result":{"content":[],"isError":false,"z":{"a":null,"b":1}}})"},
      {cb::McpToolRefusal{"budget_exhausted", "Wait and try again."},
       R"({"error":{"kind":"budget_exhausted","message":"Wait and try again."},"ok":false})"},
      {cb::McpCallFailure::NoSuchTool,
       R"({"error":{"kind":"invalid_request","message":"this app does not know that tool"},"ok":false})"},
      {cb::McpCallFailure::MalformedArguments, kMalformed},
      {cb::McpCallFailure::VaultLocked,
       R"({"error":{"kind":"vault_locked","message":"the vault locked during this request"},"ok":false})"},
      {cb::McpCallFailure::DoorDisabled,
       R"({"error":{"kind":"door_disabled","message":"command-line access is off for this vault"},"ok":false})"},
      {cb::McpCallFailure::QueuedWrite, R"({"error":{"kind":"io","message":"an internal error occurred"},"ok":false})"},
      {cb::McpCallFailure::Internal, R"({"error":{"kind":"io","message":"an internal error occurred"},"ok":false})"},
      {cb::McpValue{json{{"text", "\xFF"}}}, R"({"error":{"kind":"io","message":"response encode failure"},"ok":false})"},
  };
  for (const auto& [outcome, reply] : mcps) {
    SCOPED_TRACE(reply);
    RecordingLister lister;
    lister.mcp = outcome;
    EXPECT_EQ(run(R"({"cmd":"mcp_call","connection":"c","tool":"t","arguments":{}})", lister).reply, reply);
  }
}

// serve_connection on a real socket pair: one frame in, one frame out.
class ServeConnection : public ::testing::Test {
 protected:
  // fds_[0] is the server's end and fds_[1] the client's. A failed assertion here makes GoogleTest
  // skip the test body.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and the descriptors are then still -1, so those are
    // skipped.
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Sends `raw`, closes the client's writing side, serves, and answers what
  // came back (the payload of the reply frame, or nothing).
  std::optional<std::string> serve(const std::string& raw) {
    // Everything runs on one thread, so the bytes are written before anyone reads them and must
    // fit in the socket's buffer, or this write would block. Closing the writing side afterwards
    // lets a truncated frame end at once and not wait for the deadline.
    EXPECT_EQ(::write(fds_[1], raw.data(), raw.size()), ssize_t(raw.size()));
    ::shutdown(fds_[1], SHUT_WR);
    // A socket works in both directions, so the same descriptor serves as input and output. The
    // five seconds are counted from this call.
    cb::serve_connection(fds_[0], fds_[0], lister_, limiter_,
                         cb::framing::ReadDeadline{std::chrono::steady_clock::now(), std::chrono::seconds(5)});
    ::shutdown(fds_[0], SHUT_WR);
    // The server's writing side is shut down by now, so when no reply was sent this read meets the
    // end of the stream and does not wait out its five seconds.
    auto reply = cb::framing::read_frame_within(fds_[1], {std::chrono::steady_clock::now(), std::chrono::seconds(5)});
    // Means that no complete frame came back, which is how the tests below recognise silence.
    if (!reply) return std::nullopt;
    return std::string(reply->begin(), reply->end());
  }
  // Puts the payload's length in front as a little-endian 32-bit number. For {"cmd":"list"}, which
  // is 14 bytes, the prefix is 0E 00 00 00.
  static std::string frame(std::string_view payload) {
    const auto prefix = kelo::frame_io::encode_prefix(static_cast<std::uint32_t>(payload.size()), kelo::frame_io::ByteOrder::Little);
    return std::string(prefix.begin(), prefix.end()) + std::string(payload);
  }

  // -1 marks an end that is not open, which TearDown relies on.
  int fds_[2] = {-1, -1};
  RecordingLister lister_;
  // Admits two frames in 60 seconds. The limiter belongs to the fixture, so no test uses up
  // another's admissions.
  cb::SharedRateLimiter limiter_{std::chrono::seconds(60), 2};
};

TEST_F(ServeConnection, OneFrameInOneFrameOut) {
  lister_.ids = {"a"};
  EXPECT_EQ(serve(frame(R"({"cmd":"list"})")), R"({"notes":["a"],"ok":true})");
}

TEST_F(ServeConnection, AnUnreadableFrameGetsNoReply) {
  // Only two bytes of the four-byte prefix arrive. The explicit length is needed because the
  // literal contains a zero byte, at which a plain conversion to string would stop.
  EXPECT_EQ(serve(std::string("\x05\x00", 2)), std::nullopt);
  EXPECT_TRUE(lister_.calls().empty());
}

TEST_F(ServeConnection, AnOversizedFrameGetsNoReply) {
  // Read as little-endian, the prefix is 0x01000001, or 16777217, one more than 16 MiB. No payload
  // follows it.
  EXPECT_EQ(serve(std::string("\x01\x00\x00\x01", 4)), std::nullopt);
}

// The limit counts frames before they are decoded: a malformed one uses an
// admission, and once the window is spent a malformed frame is answered as
// rate limited.
TEST_F(ServeConnection, TheLimitCountsMalformedFramesAndRefusesBeforeDecoding) {
  const auto now = std::chrono::steady_clock::now();
  // False means admitted. This takes the first of the two admissions, the malformed frame below
  // takes the second, and the third frame is over the limit.
  EXPECT_FALSE(limiter_.check(now));
  EXPECT_EQ(serve(frame("not json")), kMalformed);
  int fds[2];
  // serve() has shut down the writing side of both ends, so a second round needs a new pair. It is
  // made before the old one is closed: if this fails, the test stops with fds_ still holding
  // descriptors that TearDown can close.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds_[0]);
  ::close(fds_[1]);
  // Handing the new pair to the fixture makes serve() use it and TearDown close it.
  fds_[0] = fds[0];
  fds_[1] = fds[1];
  // The same bytes as before now get a different answer, which shows that the limit is applied
  // before the frame is decoded.
  EXPECT_EQ(serve(frame("not json")),
            R"({"error":{"kind":"rate_limited","message":"too many requests in a short time; wait a moment, or turn the CLI rate limit off in Settings"},"ok":false})");
  EXPECT_TRUE(lister_.calls().empty());
}

// A reply larger than any client reads is replaced by the encode failure.
TEST_F(ServeConnection, AReplyOverTheFrameCapIsReplaced) {
  // The text alone fills the cap, and the JSON around it, {"body":"","ok":true}, adds 21 bytes, so
  // the encoded reply is over it. The client still receives a readable frame, the short error.
  lister_.text = std::string(cb::framing::MAX_FRAME_LEN, 'x');
  EXPECT_EQ(serve(frame(R"({"cmd":"show","id":"n"})")),
            R"({"error":{"kind":"io","message":"response encode failure"},"ok":false})");
}

}  // namespace cli_bridge_dispatch_test
