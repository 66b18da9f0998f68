/*
 * Checks the JSON string and uint64 writers against fixed text, with a std::string and a byte
 * vector as the output. The string table goes through both outputs and through the length
 * function, so the predicted length and the written bytes must agree. The writers append, so
 * outputs that start with a byte already in them must keep it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json/canonical_json.hpp"

namespace canonical_json_test {

namespace cj = protocol::canonical_json;

namespace {

struct EscapeCase {
  std::string input;
  const char* expected;
};

// Expected outputs are Python's json.dumps(s, ensure_ascii=False), computed
// once and frozen here: the same escaping, byte for byte.
const EscapeCase kEscapes[] = {
    {std::string("", 0), "\"\""},
    {std::string("plain", 5), "\"plain\""},
    {std::string("tab\x09here", 8), "\"tab\\there\""},
    {std::string("quote\"q", 7), "\"quote\\\"q\""},
    {std::string("back\\slash", 10), "\"back\\\\slash\""},
    {std::string("\x1b", 1), "\"\\u001b\""},
    {std::string("\x00", 1), "\"\\u0000\""},
    {std::string("\x0b\x1f", 2), "\"\\u000b\\u001f\""},
    {std::string("\x01\x02\x03\x04\x05\x06\x07\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e", 23), "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001c\\u001d\\u001e\""},
    {std::string("\x08\x0c\x0a\x0d", 4), "\"\\b\\f\\n\\r\""},
    {std::string("slash/", 6), "\"slash/\""},
    {std::string("\x7f", 1), "\"\x7f\""},
    {std::string("\xc3\xa9", 2), "\"\xc3\xa9\""},
    {std::string("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 9), "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
    {std::string("\xf0\x9f\x98\x80", 4), "\"\xf0\x9f\x98\x80\""},
    {std::string("\xe2\x80\xa8\xe2\x80\xa9", 6), "\"\xe2\x80\xa8\xe2\x80\xa9\""},
    {std::string("mixed \x09\"\x1b\xc3\xa9", 11), "\"mixed \\t\\\"\\u001b\xc3\xa9\""},
    {std::string("</script>", 9), "\"</script>\""},
};

}  // namespace

TEST(CanonicalJson, StringEscapingMatchesPythonJsonDumps) {
  for (const auto& c : kEscapes) {
    // The leading x shows that the writer appends and does not clear. For the input plain, out
    // grows to 8 characters: the x, two quotes and five letters. The length function must then say
    // 7.
    std::string out = "x";
    cj::push_json_string(out, c.input);
    EXPECT_EQ(out, std::string("x") + c.expected) << c.expected;
    EXPECT_EQ(cj::json_string_len(c.input), out.size() - 1) << c.expected;

    std::vector<std::uint8_t> bytes;
    cj::push_json_string(bytes, c.input);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
  }
}

TEST(CanonicalJson, EmptyStringLengthIsTwo) { EXPECT_EQ(cj::json_string_len(""), 2u); }

TEST(CanonicalJson, Uint64Digits) {
  // The last case is 2^64 - 1, which a path through a signed 64-bit number would print wrongly.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {1234567890, "1234567890"},
      {18446744073709551615ull, "18446744073709551615"}};
  for (auto [v, text] : cases) {
    std::string s;
    cj::push_json_uint64(s, v);
    EXPECT_EQ(s, text);
    std::vector<std::uint8_t> b{'['};
    cj::push_json_uint64(b, v);
    EXPECT_EQ(std::string(b.begin(), b.end()), std::string("[") + text);
  }
}

}  // namespace canonical_json_test
