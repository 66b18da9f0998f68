// What the page scheme serves: exact paths from the host "localhost", the
// right types, the policy on HTML and scripts; and the bridge's wire form.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "../src/bridge_message.hpp"
#include "../src/bridge_script.hpp"
#include "desktop/page_scheme.hpp"

namespace page_scheme_test {

namespace {

constexpr char kPage[] = "<!doctype html>";
const desktop::UiAsset kAssets[] = {
    {"/index.html", reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1},
    {"/assets/app.js", reinterpret_cast<const unsigned char*>(kPage), 1},
    {"/assets/font.woff2", reinterpret_cast<const unsigned char*>(kPage), 1},
    {"/assets/engine.wasm", reinterpret_cast<const unsigned char*>(kPage), 1},
};

const desktop::UiAsset* lookup(std::string_view path) {
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  return nullptr;
}

TEST(PageScheme, ServesExactPathsWithTypesAndThePolicyOnPagesAndScripts) {
  struct Case {
    std::string_view host, path;
    const char* asset;  // null: nothing served
    std::string_view mime;
    bool policy;
  } cases[] = {
      {"localhost", "/index.html", "/index.html", "text/html", true},
      // A worker takes its policy from its script's response.
      {"localhost", "/assets/app.js", "/assets/app.js", "text/javascript", true},
      {"localhost", "/assets/font.woff2", "/assets/font.woff2", "font/woff2", false},
      {"localhost", "/assets/engine.wasm", "/assets/engine.wasm", "application/wasm", false},
      // Exact paths only: no index fallback, no folding, no other host.
      {"localhost", "/", nullptr, "", false},
      {"localhost", "", nullptr, "", false},
      {"localhost", "index.html", nullptr, "", false},
      {"localhost", "//index.html", nullptr, "", false},
      {"localhost", "/./index.html", nullptr, "", false},
      {"localhost", "/assets/../index.html", nullptr, "", false},
      {"localhost", "/Index.html", nullptr, "", false},
      {"localhost", "/index.html/", nullptr, "", false},
      {"ui", "/index.html", nullptr, "", false},
      {"", "/index.html", nullptr, "", false},
  };
  for (const auto& c : cases) {
    const auto r = desktop::page_response(c.host, c.path, lookup, "default-src 'self'");
    ASSERT_EQ(r.has_value(), c.asset != nullptr) << c.host << c.path;
    if (!r) continue;
    EXPECT_STREQ(r->asset->path, c.asset);
    EXPECT_EQ(r->mime_type, c.mime) << c.path;
    EXPECT_EQ(r->content_security_policy == std::optional<std::string>("default-src 'self'"), c.policy) << c.path;
  }
  EXPECT_FALSE(desktop::page_response("localhost", "/index.html", {}, "").has_value());
}

TEST(PageScheme, PageUrls) {
  EXPECT_EQ(desktop::page_url("index.html"), "kelo-app://localhost/index.html");
  struct Case {
    std::string_view url;
    bool page;
  } cases[] = {
      {"kelo-app://localhost/index.html", true}, {"kelo-app://localhost", true},
      {"kelo-app://localhost.evil/x", false},    {"kelo-app://localhost:1/x", false},
      {"kelo-app://other/x", false},             {"http://kelo-app.localhost/x", false},
      {"about:blank", false},                    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::is_page_url(c.url), c.page) << c.url;
}

TEST(PageBridge, CallsCarryTheWebviewsTokenInAFlatHeaderLine) {
  const std::string good = "{\"token\":\"t0k\",\"plugin\":\"notes\",\"command\":\"note_read\"}\n{\"id\":\"n\"}";
  const auto call = desktop::parse_bridge_message(good, "t0k");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->plugin, "notes");
  EXPECT_EQ(call->command, "note_read");
  EXPECT_EQ(call->args_json, R"({"id":"n"})");

  const std::string refused[] = {
      R"({"token":"other","plugin":"notes","command":"note_read"})" "\n{}",
      R"({"plugin":"notes","command":"note_read"})" "\n{}",
      R"({"token":"t0k","plugin":"notes","command":"note_read","args":"{}"})" "\n{}",
      R"({"token":"t0k","plugin":1,"command":"note_read"})" "\n{}",
      R"({"token":"t0k","plugin":{"a":"notes"},"command":"note_read"})" "\n{}",
      R"(["t0k","notes","note_read"])" "\n{}",
      "not json\n{}",
      // The header is one line: without its newline there is no call.
      R"({"token":"t0k","plugin":"notes","command":"note_read"})",
      R"({"token":"t0k","plugin":"notes","command":)" + std::string(100000, '[') + "}\n{}",
      R"({"token":"t0k","plugin":"notes","command":")" + std::string(desktop::kMaxBridgeHeaderBytes, 'c') +
          "\"}\n{}",
  };
  for (const auto& text : refused) EXPECT_FALSE(desktop::parse_bridge_message(text, "t0k").has_value()) << text.substr(0, 80);
  // Without a token (no random source at creation) nothing passes.
  EXPECT_FALSE(desktop::parse_bridge_message("{\"token\":\"\",\"plugin\":\"a\",\"command\":\"b\"}\n{}", "").has_value());
}

TEST(PageBridge, RepliesAndTheScript) {
  EXPECT_EQ(desktop::bridge_reply({true, R"({"a":1})"}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(desktop::bridge_reply({false, R"({"kind":"CommandNotAllowed"})"}),
            R"({"ok":false,"value":{"kind":"CommandNotAllowed"}})");
  EXPECT_EQ(desktop::bridge_reply({true, ""}), R"({"ok":true,"value":null})");
  EXPECT_EQ(desktop::bridge_reply({true, R"("a note")"}, "kelo-reply:"), R"(kelo-reply:{"ok":true,"value":"a note"})");
  EXPECT_TRUE(nlohmann::json::accept(desktop::bridge_reply({true, "[1,2]"})));
  // A reply carrying a note is written into one buffer sized for it: one
  // outgrown on the way would be freed with the note still in it.
  const std::string note_reply = desktop::bridge_reply({true, '"' + std::string(1000, 'n') + '"'}, "kelo-reply:");
  EXPECT_EQ(note_reply.size(), 11 + 19 + 1002 + 1);
  EXPECT_EQ(note_reply.capacity(), note_reply.size());

  const std::string script = desktop::bridge_script("cafe", "bm9uY2U=");
  EXPECT_NE(script.find(R"(const token = "cafe";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const styleNonce = "bm9uY2U=";)"), std::string::npos);
  EXPECT_EQ(script.find("@KELO_BRIDGE_TOKEN@"), std::string::npos);
  EXPECT_EQ(script.find("@KELO_STYLE_NONCE@"), std::string::npos);
  EXPECT_NE(desktop::bridge_script("cafe").find(R"(const styleNonce = "";)"), std::string::npos);
  EXPECT_NE(desktop::bridge_script_template().find("@KELO_BRIDGE_TOKEN@"), std::string::npos);

  // What the page before handed over: a string literal in ASCII alone, so no
  // quote or line separator of it ends the literal; none over the bound.
  EXPECT_NE(desktop::bridge_script("cafe").find("const handedOver = null;"), std::string::npos);
  const std::string handed = desktop::bridge_script("cafe", "", std::string("\"</script>\u2028\u00e9\n"));
  EXPECT_NE(handed.find(R"(const handedOver = "\"</script>\u2028\u00e9\n";)"), std::string::npos) << handed;
  EXPECT_EQ(handed.find("@KELO_HANDED_OVER@"), std::string::npos);
  EXPECT_NE(desktop::bridge_script("cafe", "", std::string(desktop::kMaxHandOverBytes, 'x')).find("const handedOver = \"x"),
            std::string::npos);
  EXPECT_NE(desktop::bridge_script("cafe", "", std::string(desktop::kMaxHandOverBytes + 1, 'x')).find("const handedOver = null;"),
            std::string::npos);
}

}  // namespace

}  // namespace page_scheme_test
