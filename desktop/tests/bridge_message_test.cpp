// The relay's stamp: which frame a call came from decides where it counts
// as coming from, whatever document the window shows. The message: the
// relay's line, the page's call line, then the arguments as the page wrote
// them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../src/bridge_message.hpp"
#include "../src/bridge_script.hpp"

namespace bridge_message_test {

namespace {

TEST(BridgeFrameMessage, TheSendingFramesOriginDecides) {
  struct Case {
    std::string_view origin;
    bool top_level;
    std::optional<desktop::CallOrigin> expected;
  } cases[] = {
      {"kelo-app://localhost", true, desktop::CallOrigin::local_asset()},
      // A frame inside a document is never served, even one of the page origin.
      {"kelo-app://localhost", false, std::nullopt},
      {"http://127.0.0.1:8080", false, std::nullopt},
      {"http://kelo-app.localhost", true, desktop::CallOrigin::remote("http://kelo-app.localhost")},
      {"kelo-app://localhost:1", true, desktop::CallOrigin::remote("kelo-app://localhost:1")},
      {"attachment://localhost", true, desktop::CallOrigin::remote("attachment://localhost")},
      // A sandboxed document's origin is opaque.
      {"null", true, desktop::CallOrigin::remote("null")},
  };
  for (const auto& c : cases) {
    const auto origin = desktop::frame_call_origin({std::string(c.origin), c.top_level, "{}"});
    ASSERT_EQ(origin.has_value(), c.expected.has_value()) << c.origin << " top " << c.top_level;
    if (!origin) continue;
    EXPECT_EQ(origin->local, c.expected->local) << c.origin;
    EXPECT_EQ(origin->url, c.expected->url) << c.origin;
  }
}

TEST(BridgeFrameMessage, OnlyTheRelaysHeaderLineParses) {
  const auto m = desktop::parse_frame_message("{\"origin\":\"kelo-app://localhost\",\"top\":true}\n{\"a\":1}\nmore");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->origin, "kelo-app://localhost");
  EXPECT_TRUE(m->top_level);
  EXPECT_EQ(m->call, "{\"a\":1}\nmore");

  const std::string refused[] = {
      // A page's own call text, as a page without the relay would post it.
      "{\"token\":\"t0k\",\"plugin\":\"notes\",\"command\":\"note_read\"}\n{}",
      R"({"origin":"kelo-app://localhost","top":true})",
      R"({"origin":"kelo-app://localhost","top":"true"})" "\n{}",
      R"({"origin":"kelo-app://localhost"})" "\n{}",
      R"({"origin":"kelo-app://localhost","top":true,"call":"{}"})" "\n{}",
      R"({"origin":1,"top":true})" "\n{}",
      R"({"origin":{"a":1},"top":true})" "\n{}",
      "not json\n{}",
      "\n{}",
      R"({"origin":"kelo-app://localhost","top":)" + std::string(100000, '[') + "}\n{}",
      // A header past its bound is not read, even one that would parse.
      R"({"origin":")" + std::string(desktop::kMaxBridgeHeaderBytes, 'o') + R"(","top":true})" "\n{}",
  };
  for (const auto& text : refused) EXPECT_FALSE(desktop::parse_frame_message(text).has_value()) << text.substr(0, 80);
}

TEST(BridgeFrameMessage, TheRelayKnowsThePageOriginAndTheBound) {
  EXPECT_EQ(desktop::page_origin(), "kelo-app://localhost");
  const std::string relay = desktop::bridge_relay_script();
  EXPECT_NE(relay.find(R"(const pageOrigin = "kelo-app://localhost";)"), std::string::npos);
  EXPECT_EQ(relay.find("@KELO_PAGE_ORIGIN@"), std::string::npos);
  EXPECT_NE(relay.find(R"(Number("67108864"))"), std::string::npos);
  EXPECT_EQ(relay.find("@KELO_MAX_MESSAGE_BYTES@"), std::string::npos);
}

// The relay's line for a frame of the page origin, then the call as the page
// wrote it.
std::string relayed(bool top_level, std::string_view call) {
  return nlohmann::json{{"origin", desktop::page_origin()}, {"top", top_level}}.dump() + "\n" + std::string(call);
}

std::string page_call(std::string_view token, std::string_view args) {
  return nlohmann::json{{"token", token}, {"plugin", "notes"}, {"command", "note_update"}}.dump() + "\n" +
         std::string(args);
}

TEST(BridgeIntake, TheRelaysLineThenTheCallsLineThenTheArgumentsAsWritten) {
  const std::string relay_line = R"({"origin":"kelo-app://localhost","top":true})";
  const std::string call_line = R"({"token":"t0k","plugin":"notes","command":"note_update"})";
  struct Case {
    std::string_view name;
    std::string message;
    std::optional<std::string> args;  // none: neither a call nor an answer
  } cases[] = {
      {"well formed", relayed(true, page_call("t0k", R"({"noteId":"n"})")), R"({"noteId":"n"})"},
      // Escapes, raw newlines and non-ASCII after the call's line are the
      // page's arguments, byte for byte; nothing here unescapes them.
      {"arguments as written",
       relayed(true, page_call("t0k", "{\"text\":\"a\\nb \\\"q\\\" \\\\ \xF0\x9F\x98\x80\"}\n\n\\")),
       "{\"text\":\"a\\nb \\\"q\\\" \\\\ \xF0\x9F\x98\x80\"}\n\n\\"},
      {"empty arguments left to their own parse", relayed(true, page_call("t0k", "")), ""},
      {"another token", relayed(true, page_call("other", "{}")), std::nullopt},
      {"the start of the token", relayed(true, page_call("t0", "{}")), std::nullopt},
      {"the token and more", relayed(true, page_call("t0kk", "{}")), std::nullopt},
      {"no token", relayed(true, page_call("", "{}")), std::nullopt},
      // The single object an older page wrote.
      {"the old single object", relayed(true, R"({"token":"t0k","plugin":"notes","command":"note_update","args":"{}"})"),
       std::nullopt},
      {"no newline after the relay's line", relay_line, std::nullopt},
      {"no newline after the call's line", relayed(true, call_line), std::nullopt},
      {"no relay line", page_call("t0k", "{}"), std::nullopt},
      // A page (here a frame inside the document) writes a line of the
      // relay's shape ahead of its call: the relay's own comes first, and
      // the page's is then read as the call's line, which it is not.
      {"a page writing the relay's line", relayed(false, relay_line + "\n" + page_call("t0k", "{}")), std::nullopt},
      {"the same from the top document", relayed(true, relay_line + "\n" + page_call("t0k", "{}")), std::nullopt},
      {"a frame inside the document", relayed(false, page_call("t0k", "{}")), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto taken = desktop::take_bridge_message(c.message, "t0k", "main");
    EXPECT_FALSE(taken.answer.has_value()) << c.name;
    ASSERT_EQ(taken.call.has_value(), c.args.has_value()) << c.name;
    if (!taken.call) continue;
    EXPECT_EQ(taken.call->window_label, "main") << c.name;
    EXPECT_EQ(taken.call->webview_label, "main") << c.name;
    EXPECT_TRUE(taken.call->origin.local) << c.name;
    EXPECT_EQ(taken.call->plugin, "notes") << c.name;
    EXPECT_EQ(taken.call->command, "note_update") << c.name;
    EXPECT_EQ(taken.call->args_json, *c.args) << c.name;
  }
  // A window whose token could not be made takes no call, not even one
  // without a token.
  const auto tokenless = desktop::take_bridge_message(relayed(true, page_call("", "{}")), "", "main");
  EXPECT_FALSE(tokenless.call.has_value());
  EXPECT_FALSE(tokenless.answer.has_value());
}

TEST(BridgeIntake, OverTheBoundIsAnsweredByItsSizeAlone) {
  // A note at the content limit with every byte escaped is within it.
  std::string newlines(32u << 20, 'n');
  for (std::size_t i = 0; i < newlines.size(); i += 2) newlines[i] = '\\';
  const std::string escaped = "{\"text\":\"" + newlines + "\"}";
  const auto within = desktop::take_bridge_message(relayed(true, page_call("t0k", escaped)), "t0k", "main");
  ASSERT_TRUE(within.call.has_value());
  EXPECT_EQ(within.call->args_json.size(), escaped.size());

  // Over it: the answer the page's promise rejects with, before any parse.
  std::string over = relayed(true, page_call("t0k", "{}"));
  over.resize(desktop::kMaxBridgeMessageBytes + 1, ' ');
  const auto refused = desktop::take_bridge_message(over, "t0k", "main");
  EXPECT_FALSE(refused.call.has_value());
  ASSERT_TRUE(refused.answer.has_value());
  EXPECT_EQ(*refused.answer,
            (desktop::IpcAnswer{false, R"({"detail":"the request is over 67108864 bytes","kind":"InvalidArgs"})"}));
}

}  // namespace

}  // namespace bridge_message_test
