/*
 * Pins down a JSON reader that accepts integers but no fractions or exponents, limits nesting and
 * can cap the memory a parse builds. Most tests go through a small helper that parses one value,
 * while the streaming ones drive a parser directly, since position, budget and remaining input
 * live in that object and move on with each call. Parsing and skipping are held to the same
 * verdicts and end positions. Reading one value does not require the text to end there, so a
 * caller that wants a whole document has to skip whitespace and test for the end itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/json/json_tree.hpp"

namespace json_tree_test {

using namespace protocol::json_tree;

namespace {

// Success means only that a value was read at the start of the text; whatever follows it goes
// unnoticed. Inputs meant to be refused must therefore break inside the value.
kelo::Result<JsonValue, JsonTreeError> parse(std::string_view text, std::size_t depth = 64,
                                              bool wide = false) {
  JsonParser p(text, depth, wide);
  return p.parse_value();
}

// The brackets always balance, so nested_arrays(3) is "[[[]]]" and a refusal can come only from
// the depth limit.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

}  // namespace

TEST(JsonTree, ScalarsAndContainers) {
  // In a raw string the escape reaches the parser as six characters, so the decoding to the two
  // UTF-8 bytes checked below is the parser's work.
  auto v = parse(R"( { "a" : [true, false, null, -12, "x\u00e9\n"], "b": {} } )");
  ASSERT_TRUE(v.has_value());
  const auto* obj = v->as_object();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 2u);
  EXPECT_EQ((*obj)[0].key, "a");
  const auto* arr = (*obj)[0].value.as_array();
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->size(), 5u);
  EXPECT_EQ(*(*arr)[0].as_bool(), true);
  EXPECT_EQ(*(*arr)[1].as_bool(), false);
  EXPECT_TRUE((*arr)[2].is_null());
  // Integers are held as a magnitude plus a negative flag, so -12 is {12, true}.
  EXPECT_EQ(*(*arr)[3].as_integer(), (JsonInteger{12, true}));
  EXPECT_EQ(*(*arr)[4].as_string(), "x\xc3\xa9\n");
  EXPECT_TRUE((*obj)[1].value.as_object()->empty());
}

TEST(JsonTree, MalformedInputs) {
  // Some of these are stricter than JSON itself: fractions, exponents and an escaped surrogate
  // pair are valid there but refused here. 9223372036854775808 fails only because the helper
  // leaves the wide range off, while 18446744073709551616 does not fit 64 bits at all.
  const char* bad[] = {
      "",          "   ",       "1.5",      "1e3",      "1E3",     "-",        "+1",
      "tru",       "True",      "nul",      "[1,]",     "[1 2]",   "{\"a\":1,}", "{a:1}",
      "{\"a\" 1}", "{\"a\":}",  "[",        "{",        "\"open",  "\"\\x\"",  "\"\\u12\"",
      "\"\\u12g4\"", "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"", "18446744073709551616", "9223372036854775808", "}", "'a'",
  };
  for (const char* text : bad) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    if (!v) {
      EXPECT_EQ(v.error(), JsonTreeError::Malformed) << text;
    }
  }
}

// A streaming reader skips what it does not read: the skip must refuse and
// accept exactly what a parse does, and end where the parse ends.
TEST(JsonTree, SkipValueReadsAsParseValue) {
  // Beside broken texts the list has values with something after them, where both readers must
  // stop at the value: for "\"s\" 1" that is position 3. The arrays nested 64 and 65 deep show
  // that skipping obeys the depth limit too.
  const std::string texts[] = {
      "[1,]", "{\"a\":1,}", "{a:1}", "[", "\"\\u12\"", "\"\xff\"", "1.5", "tru", "{\"a\" 1}", "[1 2]",
      R"( { "a" : [true, false, null, -12, "x\u00e9\n"], "b": {} } )", "[[[]],{}] x", "\"s\" 1", "-0",
      nested_arrays(64), nested_arrays(65),
  };
  for (const auto& text : texts) {
    JsonParser built(text, 64), skipped(text, 64);
    const bool parsed = built.parse_value().has_value();
    EXPECT_EQ(skipped.skip_value().has_value(), parsed) << text;
    // Positions are compared only after success; where a failed read leaves the parser is not
    // promised.
    if (parsed) {
      EXPECT_EQ(skipped.position(), built.position()) << text;
    }
  }
}

// Small elements are cheap in text and dear in memory: a budget bounds what
// a parse builds, and a skip spends none of it.
TEST(JsonTree, ABudgetBoundsWhatAParseBuilds) {
  std::string flat = "[[]";
  for (int i = 0; i < 999; ++i) flat += ",[]";
  flat += "]";
  // The charge pinned here is two JsonValue sizes per element of the outer array, 1000 elements in
  // all. One byte less must fail, so a change in how the parser accounts for growth shows up at
  // once.
  const std::size_t need = 1000 * 2 * sizeof(JsonValue);
  for (const std::size_t budget : {need - 1, need}) {
    JsonParser p(flat, 8);
    p.set_budget(budget);
    EXPECT_EQ(p.parse_value().has_value(), budget == need) << budget;
  }
  const std::string doc = "[" + flat + ",\"" + std::string(100, 'x') + "\"]";
  JsonParser p(doc, 8);
  // Enough for the 100-character string but far below the 2000 value sizes that `flat` would cost.
  // The string can be parsed afterwards only if the skip charged nothing.
  p.set_budget(2 * sizeof(JsonValue) + 100);
  ASSERT_TRUE(p.take('['));
  EXPECT_TRUE(p.skip_value());
  ASSERT_TRUE(p.take(','));
  EXPECT_TRUE(p.parse_value());
  EXPECT_TRUE(p.take(']'));
}

TEST(JsonTree, IntegerRanges) {
  struct Case {
    const char* text;
    bool wide;
    bool ok;
    JsonInteger value;
  };
  // Without wide the range is that of a signed 64-bit integer; wide raises only the upper end, to
  // 2^64 - 1, and leaves the lower at -2^63. Leading zeros are accepted, and -0 keeps its negative
  // flag, so it does not compare equal to plain 0.
  const Case cases[] = {
      {"9223372036854775807", false, true, {9223372036854775807ull, false}},
      {"9223372036854775808", false, false, {}},
      {"9223372036854775808", true, true, {9223372036854775808ull, false}},
      {"-9223372036854775808", false, true, {9223372036854775808ull, true}},
      {"-9223372036854775808", true, true, {9223372036854775808ull, true}},
      {"-9223372036854775809", false, false, {}},
      {"18446744073709551615", true, true, {18446744073709551615ull, false}},
      {"18446744073709551616", true, false, {}},
      {"007", false, true, {7, false}},
      {"-0", false, true, {0, true}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, 64, c.wide);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v->as_integer(), c.value) << c.text;
    }
  }
}

TEST(JsonTree, ValueStopsAtItsEnd) {
  JsonParser p("12abc", 64);
  auto v = p.parse_value();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_integer()->magnitude, 12u);
  EXPECT_EQ(p.position(), 2u);

  JsonParser q("true  ", 64);
  ASSERT_TRUE(q.parse_value().has_value());
  // The value ends right after "true"; trailing blanks stay unread until skip_whitespace is
  // called, so at_end straight after a parse would reject a document that merely ends in a
  // newline.
  EXPECT_FALSE(q.at_end());
  q.skip_whitespace();
  EXPECT_TRUE(q.at_end());
}

TEST(JsonTree, DepthLimit) {
  EXPECT_TRUE(parse(nested_arrays(64), 64).has_value());
  EXPECT_FALSE(parse(nested_arrays(65), 64).has_value());
  // Objects count as levels as well: the array, the object in it and the array under "a" make 3.
  EXPECT_TRUE(parse("[{\"a\":[]}]", 3).has_value());
  EXPECT_FALSE(parse("[{\"a\":[]}]", 2).has_value());
  // Siblings do not add up: depth is nesting, not count.
  EXPECT_TRUE(parse("[[],[],[[]]]", 3).has_value());
}

TEST(JsonTree, DuplicateKeysKeptFindTakesFirst) {
  // Repeated keys are no parse error, and all three members stay in source order. A reader that
  // must refuse duplicates has to look for them itself, because find returns the first match and
  // hides the later one.
  auto v = parse(R"({"a":1,"b":true,"a":2})");
  ASSERT_TRUE(v.has_value());
  const auto& obj = *v->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(find(obj, "a")->as_integer()->magnitude, 1u);
  EXPECT_EQ(obj[2].value.as_integer()->magnitude, 2u);
  EXPECT_EQ(find(obj, "c"), nullptr);
  EXPECT_EQ(find(obj, "A"), nullptr);
}

TEST(JsonTree, StringEscapes) {
  JsonParser p(R"("\"\\\/\b\f\n\r\t\u0000\u00E9\u20ac")", 8);
  auto s = p.parse_string();
  ASSERT_TRUE(s.has_value());
  // The explicit length is needed because the text contains a NUL byte: nine single-byte
  // characters, two bytes for U+00E9 and three for U+20AC make 14.
  EXPECT_EQ(*s, std::string("\"\\/\b\f\n\r\t\0\xc3\xa9\xe2\x82\xac", 14));
  // Raw control characters and raw astral characters are taken as they are.
  EXPECT_EQ(*parse("\"a\tb\"")->as_string(), "a\tb");
  EXPECT_EQ(*parse("\"\xf0\x9f\x98\x80\"")->as_string(), "\xf0\x9f\x98\x80");
  // parse_string needs the quote right at the position.
  JsonParser q(" \"a\"", 8);
  EXPECT_FALSE(q.parse_string().has_value());
}

TEST(JsonTree, TopLevelArraySpans) {
  const std::string text = R"(  [ 1 , {"k": [2]} ]  )";
  JsonParser p(text, 64);
  auto els = p.parse_top_level_array_spanned();
  ASSERT_TRUE(els.has_value());
  ASSERT_EQ(els->size(), 2u);
  // Spans are half-open offsets into the original text without the surrounding blanks: the element
  // 1 sits at offset 4, so its span is 4 to 5.
  EXPECT_EQ(text.substr((*els)[0].start, (*els)[0].end - (*els)[0].start), "1");
  EXPECT_EQ(text.substr((*els)[1].start, (*els)[1].end - (*els)[1].start), R"({"k": [2]})");
  EXPECT_EQ(find(*(*els)[1].value.as_object(), "k")->as_array()->size(), 1u);

  JsonParser empty_arr(" [ ] trailing", 64);
  auto e = empty_arr.parse_top_level_array_spanned();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());

  struct Bad {
    const char* text;
    JsonTreeError err;
  };
  // NotArray is reported for a complete value of another kind, Malformed for text that breaks off:
  // "{}" gives the first and "{" the second.
  const Bad bad[] = {
      {"{}", JsonTreeError::NotArray},
      {" 5", JsonTreeError::NotArray},
      {"\"s\"", JsonTreeError::NotArray},
      {"[1,", JsonTreeError::Malformed},
      {"[1", JsonTreeError::Malformed},
      {"{", JsonTreeError::Malformed},
      {"", JsonTreeError::Malformed},
  };
  for (const auto& b : bad) {
    JsonParser q(b.text, 64);
    auto r = q.parse_top_level_array_spanned();
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.err) << b.text;
  }
  JsonParser deep(nested_arrays(3), 2);
  EXPECT_FALSE(deep.parse_top_level_array_spanned().has_value());
}

}  // namespace json_tree_test
