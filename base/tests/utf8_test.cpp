#include <gtest/gtest.h>

#include <string>

#include "kelo/utf8.hpp"

TEST(Utf8, StrictValidityTable) {
  struct Case {
    const char* name;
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
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) kelo::utf8::append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(kelo::utf8::is_valid(out));
}
