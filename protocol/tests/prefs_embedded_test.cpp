// Home cards, paired extensions and MCP grants and requests: their stored
// codecs on their own and inside the whole record (what a bad entry does to
// the record), their record forms, and the home-card write guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "prefs_test_records.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/mcp.hpp"
#include "protocol/prefs/paired_extension.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/record_json.hpp"

namespace prefs_embedded_test {

namespace {

namespace hl = protocol::home_layout;
namespace pe = protocol::paired_extension;
namespace mcp = protocol::prefs::mcp;
using protocol::prefs::canonical_json_decode;
using protocol::prefs::PrefsView;
using protocol::prefs::TextBuffer;
using protocol::prefs::view_of;

// A complete record member with no comma of its own. The tests place it after the member under
// test, whose text ends in a comma, so the joined text stays valid and a field reader has
// something to stop in front of.
const std::string L = R"("screen_capture_protection":true)";

// Uses ordered_json because the record form has a fixed member order. Plain nlohmann::json sorts
// keys, which would put "options" ahead of "span" and hide a change of order. The unqualified
// to_json call finds each type's own overload by argument-dependent lookup.
template <class T>
std::string record_of(const T& value) {
  nlohmann::ordered_json j;
  to_json(j, value);
  return j.dump();
}

// Returns a string built from the view, because the buffer is local and its view must not outlive
// this function.
std::string cards_text(const std::vector<hl::HomeCard>& cards) {
  TextBuffer out;
  hl::push_home_cards(out, cards);
  return std::string(view_of(out));
}

// ---- home cards ------------------------------------------------------------------

TEST(HomeCards, CanonicalWriter) {
  // The options go in as view, start and come out as start, view. The card's own members are
  // sorted too, which puts options before span in the stored text.
  hl::HomeCard c{"c1", "calendar", 2, {{"view", "month"}, {"start", "monday"}}};
  EXPECT_EQ(cards_text({c}),
            R"([{"id":"c1","kind":"calendar","options":{"start":"monday","view":"month"},"span":2}])");
  // Cards keep their order; span 1 and empty options are left out; texts NFC.
  EXPECT_EQ(cards_text({{"b", "k", 1, {}}, {"a", "e\xCC\x81", 1, {}}}),
            "[{\"id\":\"b\",\"kind\":\"k\"},{\"id\":\"a\",\"kind\":\"\xC3\xA9\"}]");
  EXPECT_EQ(cards_text({}), "[]");
}

TEST(HomeCards, ReaderDropsBadCardsOnly) {
  struct Case {
    const char* name;
    std::string element;
    bool kept;
  };
  // Each element is judged alone, and a fault in it costs that one card. In the case with two id
  // members the first, a number, decides: if the last one won, the card would be kept with id "a".
  const std::vector<Case> cases = {
      {"plain", R"({"id":"a","kind":"k"})", true},
      {"span 0", R"({"id":"a","kind":"k","span":0})", false},
      {"span 5", R"({"id":"a","kind":"k","span":5})", false},
      {"span string", R"({"id":"a","kind":"k","span":"2"})", false},
      {"span null", R"({"id":"a","kind":"k","span":null})", false},
      {"first id a number", R"({"id":1,"id":"a","kind":"k"})", false},
      {"empty id", R"({"id":"","kind":"k"})", false},
      {"no kind", R"({"id":"a"})", false},
      {"kind of 33 bytes", R"({"id":"a","kind":")" + std::string(33, 'k') + "\"}", false},
      {"not an object", R"("card")", false},
      {"empty object", "{}", false},
  };
  for (const auto& c : cases) {
    // A good card follows every element under test, so the result holds two cards when the element
    // is kept and one when it is dropped. It also shows that the reader carries on past a bad
    // card, and consumed must still cover the whole array.
    const std::string text = "[" + c.element + R"(,{"id":"z","kind":"k"}])";
    auto r = hl::parse_home_cards_array(text);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->cards.size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(r->consumed, text.size()) << c.name;
  }
  // Options are read more leniently than cards. The number under "n" is skipped without losing the
  // card, and the two spellings of é become one key after NFC, where the later value "y" replaces
  // "x". Options that are an array or a string read as empty.
  auto r = hl::parse_home_cards_array(
      "[{\"id\":\"a\",\"kind\":\"k\",\"options\":{\"b\":\"1\",\"n\":3,\"e\xCC\x81\":\"x\","
      "\"\xC3\xA9\":\"y\",\"a\":\"2\"}},{\"id\":\"b\",\"kind\":\"k\",\"options\":[]},"
      "{\"id\":\"c\",\"kind\":\"k\",\"options\":\"x\"}]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cards.size(), 3u);
  EXPECT_EQ(r->cards[0].span, 1);
  EXPECT_EQ(r->cards[0].options,
            (std::vector<hl::HomeCardOption>{{"a", "2"}, {"b", "1"}, {"\xC3\xA9", "y"}}));
  EXPECT_TRUE(r->cards[1].options.empty());
  EXPECT_TRUE(r->cards[2].options.empty());
  // Leniency ends at the array itself: a value that is not an array, or text that is not valid
  // JSON, gives no result at all rather than an empty list.
  EXPECT_FALSE(hl::parse_home_cards_array("{}"));
  EXPECT_FALSE(hl::parse_home_cards_array("[{]"));
}

TEST(HomeCards, WriteGuard) {
  auto card = [](std::string id = "c") { return hl::HomeCard{std::move(id), "k", 1, {}}; };
  // Builds one card with n options of key_len + value_len bytes each. The last byte of a key runs
  // a, b, c and so on, so the keys stay distinct and a refusal can't come from duplicates. key_len
  // must be at least 1, since key_len - 1 is unsigned and would wrap.
  auto with_options = [&](std::size_t n, std::size_t key_len, std::size_t value_len) {
    hl::HomeCard c = card();
    for (std::size_t i = 0; i < n; ++i)
      c.options.push_back({std::string(key_len - 1, 'k') + char('a' + i), std::string(value_len, 'v')});
    return std::vector<hl::HomeCard>{c};
  };
  struct Case {
    const char* name;
    std::vector<hl::HomeCard> cards;
    bool ok;
  };
  hl::HomeCard kind33 = card();
  kind33.kind = std::string(33, 'k');
  hl::HomeCard span5 = card();
  span5.span = 5;
  hl::HomeCard empty_key = card();
  empty_key.options = {{"", "v"}};
  hl::HomeCard empty_value = card();
  empty_value.options = {{"k", ""}};
  hl::HomeCard long_value = card();
  long_value.options = {{"k", std::string(1025, 'v')}};
  hl::HomeCard dup = card();
  // The keys differ as bytes, e plus a combining accent (3 bytes) against the composed é (2
  // bytes), but they are one key once normalised. The guard has to compare the normalised forms to
  // notice this.
  dup.options = {{"e\xCC\x81", "1"}, {"\xC3\xA9", "2"}};
  hl::HomeCard id64 = card(std::string(62, 'i') + "\xC3\xA9");              // 64 bytes
  // 62 + 3 = 65 bytes as given, though NFC would shrink it to 64. The expected refusal fixes that
  // the id limit is measured on the bytes given, not on the composed text.
  hl::HomeCard id65 = card(std::string(62, 'i') + "e\xCC\x81");             // 65 bytes stored
  // The limits are tested in pairs on either side: 64 cards against 65, and option totals of 8 ×
  // (32 + 992) = 8192 bytes against 8 × (32 + 1024) = 8448. Repeated card ids are allowed, which
  // is also why the 64-card list can be copies of one card.
  const std::vector<Case> cases = {
      {"empty list", {}, true},
      {"64 cards", std::vector<hl::HomeCard>(64, card()), true},
      {"65 cards", std::vector<hl::HomeCard>(65, card()), false},
      {"two cards with one id", {card("x"), card("x")}, true},
      {"kind of 33 bytes", {kind33}, false},
      {"span 5", {span5}, false},
      {"empty option key", {empty_key}, false},
      {"empty option value", {empty_value}, true},
      {"value of 1025 bytes", {long_value}, false},
      {"keys equal after NFC", {dup}, false},
      {"8 options of 8448 bytes", with_options(8, 32, 1024), false},
      {"8 options of 8192 bytes", with_options(8, 32, 992), true},
      {"9 options", with_options(9, 4, 1), false},
      {"composed id of 64 bytes", {id64}, true},
      {"decomposed id of 65 bytes", {id65}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::home_cards_are_writable(c.cards), c.ok) << c.name;
}

TEST(HomeCards, RecordForm) {
  // The record form differs from the stored form: span is written even when it is 1, and it comes
  // before options. Empty options are still left out of the card, although serialising them alone
  // gives "{}".
  hl::HomeCard c{"c", "k", 1, {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(record_of(c), R"({"id":"c","kind":"k","span":1,"options":{"a":"1","b":"2"}})");
  EXPECT_EQ(record_of(hl::HomeCard{"c", "k", 3, {}}), R"({"id":"c","kind":"k","span":3})");
  EXPECT_EQ(hl::home_card_options::serialize({}), "{}");
  EXPECT_EQ(hl::home_card_options::serialize({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");

  // The record reader fills in span 1 when it is missing and sorts the options, but it does not
  // apply the guard's span limit. A caller that is about to store the result still needs
  // home_cards_are_writable.
  auto ok = hl::home_cards_from_record(nlohmann::json::parse(
      R"([{"id":"c","kind":"k"},{"id":"d","kind":"k","span":5,"options":{"b":"2","a":"1"}}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].span, 1);
  EXPECT_EQ((*ok)[1].span, 5);  // reads; the write guard refuses it
  EXPECT_FALSE(hl::home_cards_are_writable(*ok));
  EXPECT_EQ((*ok)[1].options, (std::vector<hl::HomeCardOption>{{"a", "1"}, {"b", "2"}}));
  // Here one bad card fails the whole list, where the stored reader would drop the card. An option
  // value that is a number fails too, instead of being skipped. In the array form, one item is too
  // few and five are too many.
  for (const char* bad : {R"([{"id":"c","kind":"k","span":300}])",
                          R"([{"id":"c","kind":"k","options":{"a":3}}])", R"([{"kind":"k"}])",
                          R"({"id":"c","kind":"k"})", R"([["c"]])", R"([["c","k",1,{},"x"]])"})
    EXPECT_FALSE(hl::home_cards_from_record(nlohmann::json::parse(bad))) << bad;
  // The array form: id, kind, then span and options when given.
  auto arrays = hl::home_cards_from_record(nlohmann::json::parse(R"([["c","k",2,{"a":"1"}],["d","k"]])"));
  ASSERT_TRUE(arrays);
  EXPECT_EQ(*arrays, (std::vector<hl::HomeCard>{{"c", "k", 2, {{"a", "1"}}}, {"d", "k", 1, {}}}));
}

// ---- paired extensions -----------------------------------------------------------

pe::PairedExtension ext(std::string id, std::string token, bool revoked = false,
                        std::optional<std::uint64_t> at = std::nullopt) {
  // An unset pairing time is not the same as 0: the writer leaves paired_at out for the first and
  // writes "paired_at":0 for the second.
  return pe::PairedExtension{std::move(id), kelo::SecretString(token), revoked, at};
}

TEST(PairedExtensions, CanonicalWriter) {
  // The list is sorted by extension id and then by token, so a/m comes before a/z and both before
  // b/t. Two entries with one id are both kept; the writer does not merge them.
  std::vector<pe::PairedExtension> list;
  list.push_back(ext("b", "t", true, 5));
  list.push_back(ext("a", "z"));
  list.push_back(ext("a", "m", false, 0));
  EXPECT_EQ(std::string(view_of(pe::canonical_encode_paired_extensions(list))),
            R"([{"extension_id":"a","paired_at":0,"revoked":false,"token_value":"m"},)"
            R"({"extension_id":"a","revoked":false,"token_value":"z"},)"
            R"({"extension_id":"b","paired_at":5,"revoked":true,"token_value":"t"}])");
  EXPECT_EQ(std::string(view_of(pe::canonical_encode_paired_extensions({}))), "[]");
}

TEST(PairedExtensions, Reader) {
  using R = pe::PairedExtensionError::Reason;
  // This reader accepts whitespace, members in any order and unknown members such as label, whose
  // nested value is skipped. Of two extension_id members the first wins, giving "x". Text after
  // the closing bracket is left for the caller.
  const std::string spaced =
      "[\n  { \"token_value\" : \"t\", \"revoked\": false, \"label\": [[[[[1]]]]],\n"
      "    \"extension_id\": \"x\", \"extension_id\": \"y\" } ] ,rest";
  auto r = pe::parse_paired_extensions_array(spaced);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->extensions.size(), 1u);
  EXPECT_EQ(r->extensions[0], ext("x", "t"));
  // The inner find moves past the brackets inside label to the end of the object, so the outer one
  // lands on the bracket that closes the array. consumed is the offset just after it.
  EXPECT_EQ(r->consumed, spaced.find(']', spaced.find('}')) + 1);

  struct Case {
    const char* name;
    std::string text;
    R reason;
  };
  // The three required members without braces, so a case can append one more member and fail for
  // that member alone.
  const std::string ok = R"("extension_id":"x","token_value":"t","revoked":false)";
  // Unlike a home card, one bad extension fails the whole array, and the reason is part of the
  // contract. paired_at may be missing but not null. The nesting case is valid JSON refused for
  // depth: the array, the object and seven inner arrays make nine levels, while the five inner
  // arrays of the text above make seven and pass.
  const std::vector<Case> cases = {
      {"revoked as a string", R"([{"extension_id":"x","token_value":"t","revoked":"false"}])",
       R::WrongType},
      {"paired_at null", "[{" + ok + R"(,"paired_at":null}])", R::WrongType},
      {"paired_at negative", "[{" + ok + R"(,"paired_at":-3}])", R::WrongType},
      {"no token", R"([{"extension_id":"x","revoked":false}])", R::MissingField},
      {"empty element", "[{}]", R::MissingField},
      {"not an array", "{}", R::WrongType},
      {"nine levels", "[{" + ok + R"(,"n":[[[[[[[1]]]]]]]}])", R::Malformed},
      {"not JSON", "[{", R::Malformed},
  };
  for (const auto& c : cases) {
    auto e = pe::parse_paired_extensions_array(c.text);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().reason, c.reason) << c.name;
  }
  // Full unsigned 64-bit pairing times are read.
  auto wide = pe::parse_paired_extensions_array("[{" + ok + R"(,"paired_at":18446744073709551615}])");
  // The value is 2^64 - 1. Reading it through a signed integer or a double would not preserve it.
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->extensions[0].paired_at, 18446744073709551615ull);
}

TEST(PairedExtensions, RecordFormLeavesTheTokenOut) {
  // An unset time becomes null here, whereas the stored form omits the member and its reader
  // refuses null. With the token missing as well, this text can't be read back as a stored
  // extension.
  EXPECT_EQ(record_of(ext("x", "secret-token", true, 7)),
            R"({"extension_id":"x","revoked":true,"paired_at":7})");
  EXPECT_EQ(record_of(ext("x", "secret-token")),
            R"({"extension_id":"x","revoked":false,"paired_at":null})");
}

// ---- MCP grants and requests -------------------------------------------------------

std::string grants_text(const mcp::McpConnections& m) {
  TextBuffer out;
  mcp::push_mcp_connections_map(out, m);
  return std::string(view_of(out));
}

std::string requests_text(const std::vector<mcp::McpWriteRequest>& l) {
  TextBuffer out;
  mcp::push_mcp_write_requests(out, l);
  return std::string(view_of(out));
}

TEST(McpGrants, WriterAndRoundTrip) {
  mcp::McpConnectionGrant folders;
  folders.approved_at = 1;
  mcp::McpConnectionGrant excl;
  excl.model = mcp::McpScopeModel::Exclude;
  excl.excluded_folders = {"b", "a", "b"};
  excl.write_folders = {"w"};
  excl.disabled_verbs = {"delete"};
  excl.approved_at = 2;
  excl.last_used_at = 3;
  // Connections come out sorted by name, and the folder list b, a, b is written as the set a, b.
  // The model member appears for exclude but not for folders, while an empty folders list is still
  // written under the folders model.
  const std::string text = grants_text({{"z", folders}, {"a", excl}});
  EXPECT_EQ(text,
            R"({"a":{"approved_at":2,"disabled_verbs":["delete"],"excluded_folders":["a","b"],)"
            R"("last_used_at":3,"model":"exclude","write_folders":["w"]},)"
            R"("z":{"approved_at":1,"folders":[]}})");
  EXPECT_EQ(grants_text({}), "{}");

  // The cursor starts on the member name and is advanced by the reader. It must end on the comma
  // after the value, so that the caller can go on with the next member.
  std::size_t cursor = 0;
  const std::string content = "\"mcp_connections\":" + text + "," + L;
  auto back = mcp::parse_optional_mcp_connections_field(content, cursor, "\"mcp_connections\":");
  ASSERT_TRUE(back);
  // Writing removed the repeat and sorted the folders, so the expected grant needs the same form
  // before it can equal what was read back.
  excl.excluded_folders = {"a", "b"};
  EXPECT_EQ(*back, (mcp::McpConnections{{"z", folders}, {"a", excl}}));
  EXPECT_EQ(content.substr(cursor, 1), ",");
}

TEST(McpGrants, ReaderRules) {
  struct Case {
    const char* name;
    std::string grant;
    bool ok;
  };
  // Grants are read strictly: an unknown member, a repeated member or a single space refuses the
  // grant. The presence of a member counts, not just its content, so an exclude grant with an
  // empty folders list fails. 18446744073709551616 is 2^64, one more than the field can hold.
  const std::vector<Case> cases = {
      {"folders model without model member", R"({"approved_at":1,"folders":["b","a","b"]})", true},
      {"excluded folders without model", R"({"approved_at":1,"excluded_folders":["x"]})", false},
      {"excluded folders with exclude model",
       R"({"approved_at":1,"excluded_folders":["x"],"model":"exclude"})", true},
      {"exclude model with empty folders", R"({"approved_at":1,"folders":[],"model":"exclude"})",
       false},
      {"folders model missing folders", R"({"approved_at":1})", false},
      {"folders model with write folders", R"({"approved_at":1,"folders":[],"write_folders":["w"]})",
       false},
      {"approved_at twice", R"({"approved_at":1,"approved_at":2,"folders":[]})", false},
      {"unknown member", R"({"approved_at":1,"folders":[],"x":1})", false},
      {"space after a comma", R"({"approved_at":1, "folders":[]})", false},
      {"no approved_at", R"({"folders":[]})", false},
      {"approved_at overflows", R"({"approved_at":18446744073709551616,"folders":[]})", false},
      {"unknown model", R"({"approved_at":1,"folders":[],"model":"all"})", false},
      {"empty object", "{}", false},
  };
  for (const auto& c : cases) {
    // The added comma stands for the text that follows a grant in a record. consumed must equal
    // the length of the grant alone.
    auto g = mcp::parse_mcp_connection_grant(c.grant + ",");
    EXPECT_EQ(g.has_value(), c.ok) << c.name;
    if (g) {
      EXPECT_EQ(g->consumed, c.grant.size()) << c.name;
    }
  }
  auto set = mcp::parse_mcp_connection_grant(R"({"approved_at":1,"folders":["b","a","b"]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value.folders, (std::vector<std::string>{"a", "b"}));

  std::size_t cursor = 0;
  // A connection named twice is accepted and the later grant replaces the earlier one, so
  // approved_at is 2. This differs from a repeated member inside one grant, which is refused.
  const std::string twice =
      R"("mcp_connections":{"c":{"approved_at":1,"folders":[]},"c":{"approved_at":2,"folders":[]}},)" + L;
  auto m = mcp::parse_optional_mcp_connections_field(twice, cursor, "\"mcp_connections\":");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("c").approved_at, 2u);

  // The steps change one grant in turn. Write folders break the default folders model, become
  // valid once the model is exclude, and a non-empty folders list then breaks it again.
  mcp::McpConnectionGrant bad;
  bad.write_folders = {"w"};
  EXPECT_FALSE(mcp::grant_satisfies_invariant(bad));
  bad.model = mcp::McpScopeModel::Exclude;
  EXPECT_TRUE(mcp::grant_satisfies_invariant(bad));
  bad.folders = {"f"};
  EXPECT_FALSE(mcp::grant_satisfies_invariant(bad));
}

TEST(McpRequests, WriterSortsAndKeepsTheNewest) {
  using K = mcp::McpRequestKind;
  // The two c/f/v requests differ in time, summary and kind but count as one, and the one
  // requested at 9 replaces the one at 5. So kind is not part of what identifies a request.
  std::vector<mcp::McpWriteRequest> list = {
      {"c", "f", 5, "old", "v", K::Read},  {"b", "f", 1, "", "y", K::Write},
      {"c", "f", 9, "new", "v", K::Write}, {"b", "f", 2, "s", "x", K::Read},
      {"a", "f", 3, "", "v", K::Write},
  };
  // Within connection b, verb x comes before y although it was requested later, so the order
  // follows the verb and not the time. An empty summary is left out, and kind is written for read
  // but not for write.
  EXPECT_EQ(requests_text(list),
            R"([{"connection":"a","folder":"f","requested_at":3,"verb":"v"},)"
            R"({"connection":"b","folder":"f","kind":"read","requested_at":2,"summary":"s","verb":"x"},)"
            R"({"connection":"b","folder":"f","requested_at":1,"verb":"y"},)"
            R"({"connection":"c","folder":"f","requested_at":9,"summary":"new","verb":"v"}])");

  std::size_t cursor = 0;
  // The reader does not require the writer's member order: the first request starts with its verb.
  // A missing kind reads as Write and a missing summary as empty, which matches what the writer
  // leaves out.
  const std::string content =
      R"("mcp_write_requests":[{"verb":"v","folder":"f","connection":"c","requested_at":4},)"
      R"({"connection":"c","folder":"g","kind":"read","requested_at":1,"verb":"v"}],)" + L;
  auto r = mcp::parse_optional_mcp_write_requests_field(content, cursor, "\"mcp_write_requests\":");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (mcp::McpWriteRequest{"c", "f", 4, "", "v", K::Write}));
  EXPECT_EQ((*r)[1].kind, K::Read);

  for (const char* bad : {R"({"connection":"c","folder":"f","requested_at":1,"verb":"v","kind":"delete"})",
                          R"({"connection":"c","folder":"f","verb":"v"})",
                          R"({"connection":"c","folder":"f","requested_at":1,"verb":"v","x":""})"})
    EXPECT_FALSE(mcp::parse_mcp_write_request(bad)) << bad;
}

TEST(McpRecordForms, GrantRequestAndKind) {
  mcp::McpConnectionGrant g;
  // Unlike the stored form, the record form spells everything out: the default model, empty lists,
  // a null last_used_at, and for a request the empty summary and the write kind.
  g.folders = {"f"};
  EXPECT_EQ(record_of(g),
            R"({"model":"folders","folders":["f"],"excluded_folders":[],"approved_at":0,"last_used_at":null,"write_folders":[],"disabled_verbs":[]})");
  EXPECT_EQ(record_of(mcp::McpWriteRequest{"c", "f", 1, "", "v", mcp::McpRequestKind::Write}),
            R"({"connection":"c","folder":"f","requested_at":1,"summary":"","verb":"v","kind":"write"})");
  EXPECT_EQ(mcp::request_kind_from_json("read"), mcp::McpRequestKind::Read);
  EXPECT_EQ(mcp::request_kind_from_json("write"), mcp::McpRequestKind::Write);
  // The match is exact, so a capital letter gives no kind, and neither does JSON null. There is no
  // fallback to Write here, unlike a stored request whose kind is missing.
  EXPECT_FALSE(mcp::request_kind_from_json("Write"));
  EXPECT_FALSE(mcp::request_kind_from_json(nullptr));
}

// ---- inside the whole record -------------------------------------------------------

TEST(PrefsEmbedded, WhatABadEntryDoesToTheRecord) {
  struct Case {
    const char* name;
    std::string member;
    bool decodes;
    std::function<void(const PrefsView&)> check;
  };
  // Fills the check slot of the cases that must not decode. It is not called for them, because the
  // loop runs a check when a record was returned.
  auto none = [](const PrefsView&) {};
  const std::vector<Case> cases = {
      {"a bad card is dropped",
       R"("home_cards":[{"id":"a","kind":"k"},{"kind":"k"}],)", true,
       [](const PrefsView& v) {
         // ASSERT_TRUE returns from this lambda alone, which is enough to keep the next line from
         // reading an empty optional. The lambda must return void for the macro to compile.
         ASSERT_TRUE(v.home_cards);
         EXPECT_EQ(v.home_cards->size(), 1u);
       }},
      {"a broken colour group fails the record",
       R"("color_groups":[{"id":"g","name":"n","color":"c","enabled":1,"filter":{"kind":"all"}}],)",
       false, none},
      {"a broken extension fails the record",
       R"("paired_extensions":[{"extension_id":"x","revoked":false}],)", false, none},
      {"a grant breaking the invariant fails the record",
       R"("mcp_connections":{"c":{"approved_at":1,"folders":[],"model":"exclude"}},)", false, none},
      {"a view of a newer type is kept opaque",
       R"("saved_views":[{"id":"v","view_type":"timeline"}],)", true,
       [](const PrefsView& v) {
         // The view type decides between the last two cases. An unknown type is kept as its raw
         // text, byte for byte, while the known type "list" is checked and its missing members
         // fail the whole record.
         ASSERT_EQ(v.opaque_saved_views.size(), 1u);
         EXPECT_EQ(v.opaque_saved_views[0].raw, R"({"id":"v","view_type":"timeline"})");
       }},
      {"a malformed view fails the record", R"("saved_views":[{"id":"v","view_type":"list"}],)",
       false, none},
  };
  for (const auto& c : cases) {
    auto r = canonical_json_decode("{" + c.member + L + "}");
    EXPECT_EQ(r.has_value(), c.decodes) << c.name;
    if (r) c.check(*r);
  }
}

// Every embedded member at once, cards included: the stored text reads back
// to the same text, and the JSON form carries the records but never the
// pairing tokens or the opaque views.
TEST(PrefsEmbedded, FullRecordRoundTrip) {
  PrefsView v = prefs_test::kitchen_sink();
  // The options are given in sorted order already, so the cards read back can be compared with
  // these directly.
  v.home_cards = std::vector<hl::HomeCard>{{"c1", "calendar", 2, {{"start", "monday"}, {"view", "month"}}},
                                           {"c2", "notes", 1, {}}};
  const std::string text(view_of(protocol::prefs::canonical_json_encode(v)));
  auto back = canonical_json_decode(text);
  ASSERT_TRUE(back) << text;
  // Comparing texts shows that encoding is stable after one pass. The struct itself need not come
  // back equal, since the first encode sorts and normalises some members.
  EXPECT_EQ(std::string(view_of(protocol::prefs::canonical_json_encode(*back))), text);
  EXPECT_EQ(back->home_cards, v.home_cards);
  ASSERT_EQ(back->saved_views.size(), 2u);
  EXPECT_EQ(back->saved_views[0].name, "Caf\xC3\xA9 board");
  EXPECT_EQ(back->saved_views[1], v.saved_views[1]);
  EXPECT_EQ(back->opaque_saved_views, v.opaque_saved_views);
  EXPECT_EQ(back->color_groups, v.color_groups);
  mcp::McpConnectionGrant cursor = v.mcp_connections.at("cursor");
  // The verbs come back sorted, so they are replaced in a copy of the original grant. The
  // comparison then still covers all its other fields.
  cursor.disabled_verbs = {"delete", "move"};
  EXPECT_EQ(back->mcp_connections.at("cursor"), cursor);
  EXPECT_EQ(back->mcp_connections.at("claude").folders, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(back->mcp_write_requests.size(), 2u);
  EXPECT_EQ(back->mcp_write_requests[1].requested_at, 9u);
  ASSERT_EQ(back->paired_extensions.size(), 2u);
  EXPECT_EQ(back->paired_extensions[0].extension_id, "ext-a");
  // The quote inside the token has to be escaped on writing and restored on reading, so this also
  // covers string escaping.
  EXPECT_EQ(back->paired_extensions[1].token_value.view(), "tok\"1");

  // Made from the original record, not from the decoded one. It therefore lists ext-b first, in
  // the order given, while the stored form above sorted ext-a to the front.
  const std::string json = protocol::prefs::prefs_json_text(v);
  EXPECT_NE(json.find(R"("home_cards":[{"id":"c1","kind":"calendar","span":2,"options":{"start":"monday","view":"month"}})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("color_groups":[{"id":"g2","name":"Urgent","color":"red","enabled":false,)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("paired_extensions":[{"extension_id":"ext-b","revoked":false,"paired_at":1700000000},)"),
            std::string::npos);
  // A search for the bare "tok" catches the token values and the member name token_value alike.
  // Any other text containing "tok" that is added to the sample record and reaches this JSON would
  // fail the test too.
  EXPECT_EQ(json.find("tok"), std::string::npos);
  EXPECT_EQ(json.find("Later"), std::string::npos);
}

}  // namespace

}  // namespace prefs_embedded_test
