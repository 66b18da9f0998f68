// The relay's stamp: which frame a call came from decides where it counts
// as coming from, whatever document the window shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(BridgeFrameMessage, TheRelayKnowsThePageOrigin) {
  EXPECT_EQ(desktop::page_origin(), "kelo-app://localhost");
  const std::string relay = desktop::bridge_relay_script();
  EXPECT_NE(relay.find(R"(const pageOrigin = "kelo-app://localhost";)"), std::string::npos);
  EXPECT_EQ(relay.find("@KELO_PAGE_ORIGIN@"), std::string::npos);
}

}  // namespace

}  // namespace bridge_message_test
