#include "kelo_core/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "kelo/utf8.hpp"

namespace text_test {

namespace {

using kelo_core::text::WordSpan;
using Strings = std::vector<std::string>;

std::string utf8(char32_t c) {
  std::string out;
  kelo::utf8::append(out, c);
  return out;
}

TEST(WordSpans, SplitsOnPunctuationSpacesAndSymbols) {
  struct Case {
    std::string text;
    std::vector<WordSpan> spans;
  } cases[] = {
      {"Hello, w\xC3\xB6rld 42!", {{0, 5}, {7, 13}, {14, 16}}},
      {"", {}},
      {" ,.!? ", {}},
      {"don't", {{0, 3}, {4, 5}}},
      {"e-mail", {{0, 1}, {2, 6}}},
      // Numerals count: superscript two and Roman numeral twelve.
      {"x\xC2\xB2 \xE2\x85\xAB", {{0, 3}, {4, 7}}},
      // A lone combining mark is a word; an emoji separates.
      {"\xCC\x81", {{0, 2}}},
      {"a\xF0\x9F\x98\x80" "b", {{0, 1}, {5, 6}}},
      // Devanagari consonant with its spacing vowel sign stays one word.
      {"\xE0\xA4\x95\xE0\xA4\xBF", {{0, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelo_core::text::word_spans(c.text), c.spans) << c.text;
  }
}

TEST(Lowering, DefaultAndTurkishForms) {
  struct Case {
    std::string in, default_lower, turkish_lower;
  } cases[] = {
      {"IİI", "i" "i\xCC\x87" "i", "\xC4\xB1" "i" "\xC4\xB1"},
      // Final sigma applies only in the default form.
      {"ΟΔΟΣ", "οδος", "οδοσ"},
      {"ΣΑΣ ΣΑ", "σας σα", "σασ σα"},
      {"Straße", "straße", "straße"},
      {"ABC xyz", "abc xyz", "abc xyz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelo_core::text::default_lower(c.in), c.default_lower) << c.in;
    EXPECT_EQ(kelo_core::text::turkish_lower(c.in), c.turkish_lower) << c.in;
  }
}

TEST(SplitNfc, ComposesBeforeSplitting) {
  EXPECT_EQ(kelo_core::text::split_nfc("caf" "e\xCC\x81 au-lait"), (Strings{"caf\xC3\xA9", "au", "lait"}));
  EXPECT_EQ(kelo_core::text::split_nfc("!!"), Strings{});
}

TEST(FoldText, NamedCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"İstanbul", "istanbul"},
      {"ISTANBUL", "istanbul"},
      {"ıstanbul", "istanbul"},
      {"Ça", "ca"},
      {"ΟΔΟΣ", "οδοσ"},
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},                       // ligature fi kept
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},  // Hangul to jamo
      {"\xE0\xA4\x95\xE0\xA4\xBF", "\xE0\xA4\x95"},             // spacing mark dropped
      {"x\xFF" "y", "x\xFF" "y"},                               // stray byte passes
  };
  for (const Case& c : cases) EXPECT_EQ(kelo_core::text::fold_text(c.in), c.out) << c.in;
}

std::string from_hex_list(const std::string& hex_list) {
  std::string out;
  if (hex_list == "-") return out;
  std::istringstream parts(hex_list);
  std::string h;
  while (parts >> h) out += utf8(static_cast<char32_t>(std::stoul(h, nullptr, 16)));
  return out;
}

// Each assigned code point of several scripts, folded, classified and
// lower-cased, against values computed once from Python's unicodedata
// (make_text_reference.py).
TEST(FoldText, MatchesUnicodeDataReferenceTable) {
  std::ifstream in(std::string(KELO_TEST_DATA_DIR) + "/text_reference.tsv");
  ASSERT_TRUE(in) << "text_reference.tsv missing";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string cp_hex, folded_hex, word, lower_hex;
    std::getline(fields, cp_hex, '\t');
    std::getline(fields, folded_hex, '\t');
    std::getline(fields, word, '\t');
    std::getline(fields, lower_hex, '\t');
    const auto cp = static_cast<char32_t>(std::stoul(cp_hex, nullptr, 16));
    const std::string ch = utf8(cp);
    EXPECT_EQ(kelo_core::text::fold_text(ch), from_hex_list(folded_hex)) << "U+" << cp_hex;
    const std::string lower = from_hex_list(lower_hex);
    EXPECT_EQ(kelo_core::text::default_lower(ch), lower) << "U+" << cp_hex;
    if (cp != U'I' && cp != 0x0130) {
      EXPECT_EQ(kelo_core::text::turkish_lower(ch), lower) << "U+" << cp_hex;
    }
    if (word != "?") {
      EXPECT_EQ(kelo_core::text::word_spans(ch).size(), word == "1" ? 1u : 0u) << "U+" << cp_hex;
    }
    ++rows;
  }
  EXPECT_GT(rows, 1000);
}

TEST(WordExpansions, FormsInOrderWithoutDuplicates) {
  struct Case {
    std::string word;
    Strings forms;
  } cases[] = {
      {"42", {"42"}},
      {"I", {"i", "\xC4\xB1"}},
      {"İ", {"i\xCC\x87", "i"}},
      {"Café", {"café", "cafe"}},
      {"\xCC\x81", {"\xCC\x81"}},
      // English stem, then the Turkish one (a stem ending in g gains the
      // vowel of its last syllable).
      {"Running", {"running", "run", "runningi"}},
      // German removes the ending and the umlaut; English sees no vowel in
      // 'ä', so leaves the word; the folded form differs from both.
      {"Häuser", {"häuser", "haus", "hauser"}},
      // Turkish stem of the Turkish lower form, dotless i kept.
      {"KITAPLARI", {"kitaplari", "kıtap"}},
  };
  for (const Case& c : cases) {
    const Strings got = kelo_core::text::word_expansions(c.word);
    EXPECT_EQ(got, c.forms) << c.word;
  }
}

// Whatever the word, the list starts with its lower form and holds one to
// five distinct, non-empty texts.
TEST(WordExpansions, ListInvariantsOverManyWords) {
  const std::string text =
      "Running runners generously Häuser Mädchen aufeinanderfolgenden KİTAPLARIMIZDAN "
      "ıslak İzmir ΟΔΟΣ Σ Straße ﬁnance ＡＢＣ 한국어 किताब naïve résumé x² Ⅻ ǅ ŉ";
  for (const std::string& w : kelo_core::text::split_nfc(text)) {
    const Strings forms = kelo_core::text::word_expansions(w);
    ASSERT_GE(forms.size(), 1u) << w;
    EXPECT_LE(forms.size(), 5u) << w;
    EXPECT_EQ(forms[0], kelo_core::text::default_lower(w)) << w;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      EXPECT_FALSE(forms[i].empty()) << w;
      for (std::size_t j = i + 1; j < forms.size(); ++j) EXPECT_NE(forms[i], forms[j]) << w;
    }
  }
}

TEST(WordExpansions, QueryWordsEachGetTheirOwnList) {
  const Strings words = kelo_core::text::split_nfc("Café, café!");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(kelo_core::text::word_expansions(words[0]), kelo_core::text::word_expansions(words[1]));
}

}  // namespace

}  // namespace text_test
