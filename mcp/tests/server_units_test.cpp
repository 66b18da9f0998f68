// The pieces kelo-mcp answers with: its catalog, the shapes of tool errors
// and relayed refusals, the release order it checks versions by, and its
// bounded JSON reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelo/build_info.hpp"
#include "mcp/errors.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_list.hpp"
#include "mcp/door.hpp"
#include "testkit/settings_places.hpp"
#include "testkit/temp_dir.hpp"

namespace server_units_test {

namespace {

using nlohmann::json;

// at() throws when a member is missing, so a result without a reason fails the test instead of
// yielding an empty string.
std::string reason_of(const json& result) { return result.at("_meta").at("reason").get<std::string>(); }
std::string text_of(const json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

}  // namespace

// Compares the dumped catalog byte for byte with the golden file, so a changed word in a
// description fails too, then pins the tool order and checks each entry against output_schema().
TEST(McpCatalog, ServesTheGoldenBytesInCatalogOrder) {
  const json list = {{"tools", mcp::tool_list::catalog()}};
  std::string golden = testkit::read_text(std::filesystem::path(KELO_TEST_DATA_DIR) / "tools_list.json");
  // Stops here if nothing was read: pop_back on an empty string is undefined.
  ASSERT_FALSE(golden.empty());
  golden.pop_back();  // its line feed
  EXPECT_EQ(list.dump(), golden);

  std::vector<std::string> names;
  for (const auto& entry : list["tools"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"note_search", "note_read", "vault_list", "vault_state", "note_create",
                                             "note_append", "note_set_field", "note_move", "note_edit",
                                             "attachment_list", "attachment_read", "calendar_read", "view_list"}));
  for (const auto& entry : list["tools"]) {
    const std::string name = entry["name"];
    // The catalog and the schemas the application's answers are checked
    // against are one description: a drift would make clients reject them.
    const auto schema = mcp::tool_list::output_schema(name);
    // Fails both when the catalog has an outputSchema that output_schema() does not build and when
    // it lacks one that is built.
    EXPECT_EQ(entry.contains("outputSchema"), schema.has_value()) << name;
    if (schema) {
      EXPECT_EQ(entry["outputSchema"], *schema) << name;
    }
    EXPECT_EQ(entry["inputSchema"]["additionalProperties"], false) << name;
    // The entry is const, where operator[] must not name a missing member, so contains() comes
    // first. A tool without required arguments leaves the list out; an empty one fails.
    if (entry["inputSchema"].contains("required")) {
      EXPECT_FALSE(entry["inputSchema"]["required"].empty()) << name;
    }
  }
}

TEST(McpCatalog, OffersExactNamesOnly) {
  for (const auto& [name, offered] : std::vector<std::pair<std::string, bool>>{
           {"note_read", true}, {"view_list", true}, {"Note_Read", false}, {" note_read", false},
           {"note_read ", false}, {"", false}, {"note_delete", false}})
    EXPECT_EQ(mcp::tool_list::offers(name), offered) << name;
}

// The full dump is compared, so an added structuredContent would fail. Members come out in key
// order, since nlohmann's json sorts them.
TEST(McpToolResults, ErrorsKeepTheirReasonOutsideStructuredContent) {
  const json error = mcp::errors::tool_error("vault_locked", "Unlock it.");
  EXPECT_EQ(error.dump(),
            R"({"_meta":{"reason":"vault_locked"},"content":[{"text":"Unlock it.","type":"text"}],"isError":true})");
}

TEST(McpToolResults, AnswersPassOnlyWhenTheyCarryAContentArray) {
  // An empty content array is enough, and an answer that itself says isError is passed on
  // unchanged.
  const json passed = {{"content", json::array()}, {"isError", true}, {"structuredContent", {{"x", 1}}}};
  EXPECT_EQ(mcp::errors::tool_success(passed), passed);
  // Tells no answer at all (std::nullopt) apart from an answer that is JSON null, and adds wrong
  // outer types, a content that is no array and a missing content.
  for (const auto& answer : std::vector<std::optional<json>>{
           std::nullopt, json::array({1}), json("text"), json{{"content", "text"}}, json::object(), json(nullptr)})
    EXPECT_EQ(reason_of(mcp::errors::tool_success(answer)), "host_result_invalid")
        << (answer ? answer->dump() : "none");
}

// Runs kinds and messages through door_refusal together. A kind that is empty, starts with a
// capital, digit or underscore, holds a hyphen or passes 64 characters becomes "refused"; an empty
// or blank message gets a fixed sentence.
TEST(McpToolResults, RefusalKindsAndTextsAreMadeSafe) {
  struct Case {
    std::string kind, message, reason, text;
  };
  // The mark is a space and a three-byte ellipsis, 4 bytes, so 236 kept letters make exactly 240
  // bytes. A message of 240 bytes passes whole and one of 241 is cut to this.
  const std::string cut_at = std::string(236, 'a') + " \xE2\x80\xA6";
  // Control characters each turn into one space and the trailing one stays, hence "one two three
  // ". In the last case 235 letters and a two-byte letter would need 237 bytes, so that letter is
  // dropped and the result is 239 bytes long.
  const std::vector<Case> cases = {
      {"vault_locked", "Locked.", "vault_locked", "Locked."},
      {"rate_limited", "Slow down.", "rate_limited", "Slow down."},
      {"Bad", "m", "refused", "m"},
      {"9x", "m", "refused", "m"},
      {"_x", "m", "refused", "m"},
      {"a-b", "m", "refused", "m"},
      {"", "m", "refused", "m"},
      {std::string(64, 'k'), "m", std::string(64, 'k'), "m"},
      {std::string(65, 'k'), "m", "refused", "m"},
      {"denied", "", "denied", "Kelo refused this call. Nothing was changed."},
      {"denied", " \t\xC2\xA0\n", "denied", "Kelo refused this call. Nothing was changed."},
      {"denied", "one\ttwo\nthree\x7F", "denied", "one two three "},
      {"denied", std::string(240, 'a'), "denied", std::string(240, 'a')},
      {"denied", std::string(241, 'a'), "denied", cut_at},
      // A two-byte letter that would pass the 236th byte is left out whole.
      {"denied", std::string(235, 'a') + "\xC3\xA9" + std::string(10, 'a'), "denied",
       std::string(235, 'a') + " \xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    const json result = mcp::errors::door_refusal(c.kind, c.message);
    EXPECT_EQ(reason_of(result), c.reason) << c.kind;
    EXPECT_EQ(text_of(result), c.text) << c.kind << " " << c.message.size();
    EXPECT_FALSE(result.contains("structuredContent"));
  }
  // A C1 control is one character: it becomes one space.
  EXPECT_EQ(mcp::errors::bounded_relayed_message("a\xC2\x85z"), "a z");
}

// The door's refusals send the person to places the settings page has: the
// table of places holds section titles of the web UI, and no refusal names
// a place outside it.
TEST(McpDoor, RefusalsNamePlacesTheSettingsHave) {
  namespace places = kelo::settings_places;
  const auto titles = testkit::settings_section_titles(std::filesystem::path(KELO_SHARED_TEST_DATA_DIR) / "../..");
  for (const auto place : places::kAll) EXPECT_TRUE(titles.contains(std::string(places::section_title(place)))) << place;
  using mcp::door::DoorFailure;
  for (const auto failure : {DoorFailure::VaultLocked, DoorFailure::DoorDisabled, DoorFailure::AppNotRunning,
                             DoorFailure::DoorUnreachable}) {
    const auto text = mcp::door::failure_text(failure).second;
    EXPECT_EQ(testkit::unknown_settings_places(text), std::vector<std::string>{}) << text;
  }
  // These two must also name the command line place: a text that names no place at all has no
  // unknown one and would pass the check above.
  for (const auto failure : {DoorFailure::DoorDisabled, DoorFailure::DoorUnreachable})
    EXPECT_NE(mcp::door::failure_text(failure).second.find(places::kCommandLine), std::string_view::npos);
}

TEST(McpReleaseCheck, VersionsCompareInReleaseOrder) {
  struct Case {
    std::string lower, higher;
  };
  // The pairs walk the rules in turn: a pre-release is below its release, 2 is below 10 by value,
  // a number is below a word, a shorter list is below its extension, and "alpha.beta" is below
  // "beta" because the first identifier decides. "1" reads as 1.0.0.
  for (const auto& c : std::vector<Case>{{"1.0.0-alpha", "1.0.0"},
                                         {"1.0.0-2", "1.0.0-10"},
                                         {"1.0.0-10", "1.0.0-alpha"},
                                         {"1.0.0-alpha", "1.0.0-alpha.1"},
                                         {"1.0.0-alpha.beta", "1.0.0-beta"},
                                         {"1.9.9", "1.10.0"},
                                         {"1", "1.0.1"}}) {
    const auto lower = mcp::server::split_version(c.lower);
    const auto higher = mcp::server::split_version(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
    EXPECT_LT(mcp::server::compare(*lower, *higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(mcp::server::compare(*higher, *lower), 0) << c.higher << " > " << c.lower;
  }
  // These rank equal although their text differs: missing numbers count as 0, outer spaces and one
  // leading plus are dropped, and the pre-release 01 has the value 1.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"2026.1", "2026.1.0"}, {" 1.2.3 ", "1.2.3"}, {"+1.2.3", "1.2.3"}, {"1.0.0-01", "1.0.0-1"}})
    EXPECT_EQ(mcp::server::compare(*mcp::server::split_version(a), *mcp::server::split_version(b)), 0) << a;
  // The strings break different rules: no number, a fourth number, an empty pre-release, an empty
  // part, a letter, text after a plus, a value one past 64 bits, and a hyphen with no number
  // before it.
  for (const char* bad : {"", "1.2.3.4", "1.2.3-", "1..2", "1.x", "1.2.3+build", "18446744073709551616", "-1"})
    EXPECT_FALSE(mcp::server::split_version(bad)) << bad;
  // The largest 64-bit value must still pass, which holds the overflow test in number() to the
  // exact limit.
  EXPECT_EQ(mcp::server::split_version("18446744073709551615")->major, UINT64_MAX);
}

TEST(McpReleaseCheck, TheRefusalNamesWhichSideToRestart) {
  const std::string ours(kelo::build_info::version());
  const auto parsed = mcp::server::split_version(ours);
  // The cases need a plain release. If ours were 1.0.0-beta, adding "-alpha" would give the
  // pre-release "beta-alpha", which sorts after "beta" and so would be newer, not older.
  ASSERT_TRUE(parsed && !parsed->pre_release) << ours;
  const std::string older = ours + "-alpha";
  const std::string newer = std::to_string(parsed->major + 1) + ".0.0";
  struct Case {
    std::string app, shown, ends_with;
  };
  const std::string same = "so both come from the same release, then call this tool again.";
  // Long enough to be cut by bounded_relayed_message. Its case has an empty ending, which matches
  // any text, so the loop checks only the shown version and the verdict is checked after it.
  const std::string long_version = ours + "-" + std::string(300, 'x');
  for (const auto& c : std::vector<Case>{
           {older, older, "then restart the MCP client so it starts the helper from that bundle, then call this tool again."},
           {newer, newer, "starts the helper from the current app bundle, then call this tool again."},
           {" " + ours, " " + ours, same},
           {"not a version", "not a version", same},
           {long_version, mcp::errors::bounded_relayed_message(long_version), ""}}) {
    const json refusal = mcp::server::stale_helper_refusal(c.app);
    EXPECT_EQ(reason_of(refusal), "stale_helper");
    const std::string text = text_of(refusal);
    // A search from the end limited to position 0 can match only at the start, so a result of 0
    // means the text begins with this prefix.
    EXPECT_EQ(text.rfind("This MCP helper was built for Kelo " + ours + " and the running Kelo app is " + c.shown + ". ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
  }
  // The cut text ends in " …" and still parses as a pre-release of ours: older.
  const std::string cut = text_of(mcp::server::stale_helper_refusal(long_version));
  EXPECT_NE(cut.find(" \xE2\x80\xA6. The app is the older of the two"), std::string::npos) << cut;
}

// A line must hold exactly one value: 128 nested arrays pass and 129 do not. A name repeated
// within one object is refused, in a nested object too, while sibling objects may share it. JSON
// whitespace may surround the value, but U+00A0 may not.
TEST(McpLines, TheReaderTakesOneBoundedValue) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool parses;
  };
  for (const auto& c : std::vector<Case>{{nested(128), true},
                                         {nested(129), false},
                                         {R"({"a":{"b":[{"c":1}]}})", true},
                                         {R"({"a":1,"a":2})", false},
                                         {R"({"a":{"b":1,"b":1}})", false},
                                         {R"([{"a":1},{"a":2}])", true},
                                         {" \t{\"a\":1}\r\n", true},
                                         {"{} {}", false},
                                         {"{} x", false},
                                         {"\xC2\xA0{}", false},
                                         {"{}\xC2\xA0", false},
                                         {"", false}})
    EXPECT_EQ(mcp::protocol::parse(c.text).has_value(), c.parses) << c.text.substr(0, 40);
}

// The presence of an id parts a request from a notification, so a null id still makes a request
// and "initialize" without one is a notification. A batch array, a jsonrpc other than the string
// "2.0", and a method that is empty or no string are invalid.
TEST(McpLines, MessagesAreClassifiedByTheirEnvelope) {
  using mcp::protocol::Invalid;
  using mcp::protocol::Notification;
  using mcp::protocol::Request;
  // The numbers are positions in the variant that classify() returns, so reordering its
  // alternatives breaks this table.
  const std::vector<std::pair<std::string, int>> cases = {
      // 0 request, 1 notification, 2 invalid
      {R"({"jsonrpc":"2.0","method":"ping","id":1})", 0},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","method":"initialize"})", 1},
      {R"([{"jsonrpc":"2.0","method":"ping","id":1}])", 2},
      {R"({"jsonrpc":2.0,"method":"ping","id":1})", 2},
      {R"({"jsonrpc":"2.0 ","method":"ping","id":1})", 2},
      {R"({"method":"ping","id":1})", 2},
      {R"({"jsonrpc":"2.0","method":"","id":1})", 2},
      {R"({"jsonrpc":"2.0","method":3,"id":1})", 2},
      {R"("text")", 2},
  };
  for (const auto& [text, kind] : cases) {
    const auto incoming = mcp::protocol::classify(*mcp::protocol::parse(text));
    EXPECT_EQ(static_cast<int>(incoming.index()), kind) << text;
  }
  // std::get throws if the message is no request. The id may be any JSON value, here an object,
  // and params keep their array form, which call_tool() would turn down.
  const auto request = std::get<Request>(
      mcp::protocol::classify(json::parse(R"({"jsonrpc":"2.0","method":"m","id":{"k":[1]},"params":[2]})")));
  EXPECT_EQ(request.id, json::parse(R"({"k":[1]})"));
  EXPECT_EQ(request.params, json::parse("[2]"));
}

}  // namespace server_units_test
