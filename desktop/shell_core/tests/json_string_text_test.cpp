// A secret text answered as a JSON string must read exactly as the answers'
// JSON writer (nlohmann's dump, invalid UTF-8 replaced) would have put it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ipc.hpp"

namespace json_string_text_test {

namespace {

std::string as_dumped(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(JsonStringText, MatchesTheAnswersJsonWriter) {
  const std::string cases[] = {
      "",
      "# Title\n\nplain ASCII, with `code` and *emphasis*",
      "\"quoted\" and 'single'",
      "back\\slash \\n not a newline \\\\",
      std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
      std::string("nul \0 inside", 12),
      "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",  // U+2028, U+2029 stay as they are
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91 \xEF\xBF\xBD",
      "\xF4\x8F\xBF\xBF max scalar",
      "lone \x80 continuation",
      "\xC0\xAF overlong slash",
      "\xE0\x80\xAF overlong three",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 past U+10FFFF",
      "\xF5\xFF\xFE bytes never in UTF-8",
      "cut \xE2\x82",
      "cut at the end \xF0\x9F\x94",
      "\xE2\x82 cut in the middle",
      "\xC3",
      "\xE2\x28\xA1 bad second byte",
      "\xF0\x9F\x28\x91 bad third byte",
      all_bytes(),
  };
  for (const auto& text : cases) {
    const std::string ours = desktop::json_string_text(text);
    EXPECT_EQ(ours, as_dumped(text)) << ::testing::PrintToString(text);
    EXPECT_TRUE(nlohmann::json::accept(ours));
  }
}

TEST(JsonStringText, LongTextFitsTheBufferItWasWrittenInto) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\"\\\n\x01 \xC3\xA9\xFF";
  const std::string ours = desktop::json_string_text(text);
  EXPECT_EQ(ours, as_dumped(text));
  // Sized once up front: a buffer outgrown on the way is freed unwiped.
  EXPECT_EQ(ours.capacity(), ours.size());
}

}  // namespace

}  // namespace json_string_text_test
