/*
 * Pins down the UTF-8 helpers with tables of byte sequences and expected results: validation,
 * encoding, lossy and single-scalar decoding, then counting and cutting by scalar. The tests share
 * no state and can run in any order. The validator is also applied to what the encoder and the
 * lossy decoder produce, so a fault in it can fail those tests too.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelo/utf8.hpp"

namespace utf8_test {

TEST(Utf8, StrictValidityTable) {
  struct Case {
    const char* name;
    // A std::string keeps the NUL row whole: built without its length of 3, that literal would end
    // at the NUL.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two-byte e acute", "\xC3\xA9", true},
      {"three-byte euro", "\xE2\x82\xAC", true},
      {"four-byte emoji", "\xF0\x9F\x98\x80", true},
      {"largest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong two-byte C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"surrogate DFFF", "\xED\xBF\xBF", false},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"FF byte", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::utf8::is_valid(c.bytes), c.valid) << c.name;
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  // Each call adds to the end of the same string, so the lengths 1, 2, 3, 4 and 4 must total 14
  // bytes.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) kelo::utf8::append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(kelo::utf8::is_valid(out));
}

TEST(Utf8, DecodeLossyReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    // E2 82 could still begin a valid character, so the pair gets one replacement. A0 can never
    // follow ED, so ED, A0 and 80 are each replaced alone. The split literal stops the hex escape
    // from taking the b as another digit.
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte form: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: byte by byte
  };
  for (const Case& c : cases) {
    const std::string got = kelo::utf8::decode_lossy(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(kelo::utf8::is_valid(got));
  }
}

TEST(Utf8, DecodeOneGivesTheScalarOrTheLengthToSkip) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
    // Needed beside cp, because U+FFFD is itself a scalar that valid input may contain.
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9x", U'\u00E9', 2, true},
      {"\xE3\x80\x80", U'\u3000', 3, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xE2\x82x", 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const auto d = kelo::utf8::decode_one(c.in);
    EXPECT_EQ(d.cp, c.cp) << c.in;
    EXPECT_EQ(d.len, c.len) << c.in;
    EXPECT_EQ(d.valid, c.valid) << c.in;
  }
}

TEST(Utf8, ScalarsAreCountedAndCutAtLeadBytes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(kelo::utf8::scalar_count(""), 0u);
  EXPECT_EQ(kelo::utf8::scalar_count(s), 5u);
  struct Case {
    std::size_t n;
    std::string_view want;
  };
  // The limit counts scalars, not bytes: 3 keeps 1 + 2 + 3 = 6 bytes. A limit beyond the five
  // present, such as 99, yields the whole string.
  for (const Case& c : {Case{0, ""}, Case{1, "a"}, Case{2, "a\xC3\xA9"}, Case{3, "a\xC3\xA9\xE2\x82\xAC"},
                        Case{4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, Case{5, s}, Case{99, s}})
    EXPECT_EQ(kelo::utf8::first_scalars(s, c.n), c.want) << c.n;
}

}  // namespace utf8_test
