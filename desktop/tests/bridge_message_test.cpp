// The relay's stamp: which frame a call came from decides where it counts
// as coming from, whatever document the window shows.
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

TEST(BridgeFrameMessage, OnlyTheRelaysFlatShapeParses) {
  const auto m = desktop::parse_frame_message(R"({"origin":"kelo-app://localhost","top":true,"call":"{\"a\":1}"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->origin, "kelo-app://localhost");
  EXPECT_TRUE(m->top_level);
  EXPECT_EQ(m->call, R"({"a":1})");

  const std::string refused[] = {
      // A page's own call text, as a page without the relay would post it.
      R"({"token":"t0k","plugin":"notes","command":"note_read","args":"{}"})",
      R"({"origin":"kelo-app://localhost","top":"true","call":"{}"})",
      R"({"origin":"kelo-app://localhost","top":true,"call":{}})",
      R"({"origin":"kelo-app://localhost","call":"{}"})",
      R"({"origin":"kelo-app://localhost","top":true,"call":"{}","extra":1})",
      R"({"origin":1,"top":true,"call":"{}"})",
      "not json",
      R"({"origin":"kelo-app://localhost","top":true,"call":)" + std::string(100000, '[') + "}",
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

// A relay message carrying a call from the page's top-level document.
std::string framed(std::string_view token, std::string_view args) {
  const nlohmann::json call = {{"token", token}, {"plugin", "notes"}, {"command", "note_read"}, {"args", args}};
  return nlohmann::json{{"origin", desktop::page_origin()}, {"top", true}, {"call", call.dump()}}.dump();
}

TEST(BridgeIntake, SizeBoundThenOriginThenToken) {
  const auto taken = desktop::take_bridge_message(framed("t0k", R"({"noteId":"n"})"), "t0k", "main");
  ASSERT_TRUE(taken.call.has_value());
  EXPECT_FALSE(taken.answer.has_value());
  EXPECT_EQ(taken.call->window_label, "main");
  EXPECT_EQ(taken.call->webview_label, "main");
  EXPECT_TRUE(taken.call->origin.local);
  EXPECT_EQ(taken.call->plugin, "notes");
  EXPECT_EQ(taken.call->command, "note_read");
  EXPECT_EQ(taken.call->args_json, R"({"noteId":"n"})");

  // Another token, or not the relay's shape: no call and no answer.
  for (const std::string& text : {framed("other", "{}"), std::string("not json")}) {
    const auto refused = desktop::take_bridge_message(text, "t0k", "main");
    EXPECT_FALSE(refused.call.has_value());
    EXPECT_FALSE(refused.answer.has_value());
  }

  // Over the bound: refused by its size alone, with the answer the page's
  // promise rejects with.
  const auto over =
      desktop::take_bridge_message(std::string(desktop::kMaxBridgeMessageBytes + 1, '['), "t0k", "main");
  EXPECT_FALSE(over.call.has_value());
  ASSERT_TRUE(over.answer.has_value());
  EXPECT_EQ(*over.answer,
            (desktop::IpcAnswer{false, R"({"detail":"the request is over 67108864 bytes","kind":"InvalidArgs"})"}));
}

}  // namespace

}  // namespace bridge_message_test
