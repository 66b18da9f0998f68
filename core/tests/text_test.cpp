#include "kelo_core/text.hpp"

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <random>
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

bool icu_word_char(char32_t c) {
  const auto uc = static_cast<UChar32>(c);
  const auto gc = u_charType(uc);
  return u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER ||
         gc == U_OTHER_NUMBER || gc == U_NON_SPACING_MARK || gc == U_COMBINING_SPACING_MARK || gc == U_ENCLOSING_MARK;
}

// Long texts (ASCII runs read many bytes at a time, broken by other
// characters and stray bytes at every offset) split as character by
// character with ICU's properties.
TEST(WordSpans, LongTextsSplitAsCharacterByCharacter) {
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "9", " ", "-", "_", "@", "[", "`", "{", "/", ":", "\x7F", "\t",
      "\xC3\xA9", "\xE2\x80\x99", "\xE6\x9D\xB1", "\xCC\x81", "\xF0\x9F\x98\x80", "\xFF", "\xC3"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = rng() % 80;
    for (std::size_t k = 0; k < len; ++k) {
      // Mostly ASCII letters, as prose is.
      const std::size_t pick = rng() % 8 < 5 ? rng() % 4 : rng() % pieces.size();
      text += pieces[pick];
    }
    std::vector<WordSpan> want;
    bool in_word = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
      const kelo::utf8::Decoded d = kelo::utf8::decode_one(std::string_view(text).substr(i));
      const bool word = d.valid && icu_word_char(d.cp);
      if (word && !in_word) start = i;
      if (!word && in_word) want.push_back({start, i});
      in_word = word;
      i += d.valid ? d.len : 1;
    }
    if (in_word) want.push_back({start, text.size()});
    ASSERT_EQ(kelo_core::text::word_spans(text), want) << "round " << round;
  }
}

// Every character after a letter, split and normalised, against ICU asked
// directly: a word character joins the letter, anything else splits, and
// the text comes back as ICU composes it (itself when already in NFC).
TEST(WordSpans, EveryCharacterSplitsAsItsUnicodePropertiesSay) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::size_t wrong_spans = 0;
  std::size_t wrong_nfc = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool word = icu_word_char(c);
    const std::string text = "a" + utf8(c);
    const std::vector<WordSpan> want = word ? std::vector<WordSpan>{{0, text.size()}} : std::vector<WordSpan>{{0, 1}};
    if (kelo_core::text::lowering_keeps(text) && kelo_core::text::default_lower(text) != text && ++wrong_spans <= 5)
      ADD_FAILURE() << "lowering changes U+" << std::hex << static_cast<std::uint32_t>(c);
    if (kelo_core::text::word_spans(text) != want && ++wrong_spans <= 5)
      ADD_FAILURE() << "spans of U+" << std::hex << static_cast<std::uint32_t>(c);

    if (c > 0xFFFF && c % 61 != 0) continue;  // past the BMP, a sample
    // After the letter (which it may compose with), then before a low
    // combining mark (which it may have to be reordered with).
    for (const std::string& t : {text, text + "\xCC\x96"}) {
      std::string storage;
      const std::string_view got = kelo_core::text::nfc_view(t, storage);
      std::string icu_nfc;
      icu::StringByteSink<std::string> sink(&icu_nfc);
      nfc->normalizeUTF8(0, icu::StringPiece(t.data(), static_cast<int32_t>(t.size())), sink, nullptr, status);
      ASSERT_TRUE(U_SUCCESS(status));
      const bool same = got == icu_nfc && (got.data() == t.data()) == (icu_nfc == t);
      if (!same && ++wrong_nfc <= 5) ADD_FAILURE() << "NFC of U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(wrong_spans, 0u);
  EXPECT_EQ(wrong_nfc, 0u);
}

// The one-pass check against the separate checks it stands for.
TEST(CheckText, AsciiValidAndNfc) {
  struct Case {
    std::string text;
    bool ascii, valid, nfc;
  } cases[] = {
      {"", true, true, true},
      {"plain words, 12345678 and more", true, true, true},
      {"caf\xC3\xA9 \xE2\x80\x90 \xE2\x80\x99", false, true, true},
      {"cafe\xCC\x81", false, true, false},         // a combining mark: the normaliser decides
      {"\xE2\x84\xAB", false, true, false},            // the Angstrom sign composes to A-ring
      {"a\xD2\x83\xCC\x96", false, true, false},      // two marks out of their canonical order
      {"\xF0\x9F\x98\x80", false, true, false},        // past the BMP: the normaliser decides
      {"abcdefgh\xFF", false, false, false},         // a stray byte after a whole ASCII word
      {"\xC3\xA9\xC3", false, false, false},           // cut off in a character
      {"\xED\xA0\x80", false, false, false},           // a surrogate
  };
  for (const Case& c : cases) {
    const auto got = kelo_core::text::check_text(c.text);
    EXPECT_EQ(got.ascii, c.ascii) << c.text;
    EXPECT_EQ(got.ascii, kelo_core::text::is_ascii(c.text)) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
    EXPECT_EQ(got.valid, kelo::utf8::is_valid(c.text)) << c.text;
    EXPECT_EQ(got.nfc, c.nfc) << c.text;
  }
}

// The checks read many bytes at a time, the last ones over those before:
// a non-ASCII character at any place in a text of any length up to past two
// wide reads, and a stray byte there, are each seen.
TEST(CheckText, SeesAByteAtEveryPlaceOfEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(kelo_core::text::is_ascii(plain)) << n;
    EXPECT_TRUE(kelo_core::text::check_text(plain).ascii) << n;
    for (std::size_t at = 0; at < n; ++at) {
      if (at + 2 <= n) {
        std::string e_acute = plain;
        e_acute.replace(at, 2, "\xC3\xA9");
        const auto got = kelo_core::text::check_text(e_acute);
        EXPECT_FALSE(kelo_core::text::is_ascii(e_acute)) << n << " at " << at;
        EXPECT_FALSE(got.ascii) << n << " at " << at;
        EXPECT_TRUE(got.valid) << n << " at " << at;
      }
      std::string stray = plain;
      stray[at] = '\xFF';
      EXPECT_FALSE(kelo_core::text::check_text(stray).valid) << n << " at " << at;
    }
  }
}

// The tokeniser takes an English or German stem of an ASCII word to be
// ASCII, with no folds to add: the stemmers only take letters off or turn
// them into ASCII letters. Every word of up to five letters over the
// letters these stemmers treat apart, and German's spelt-out umlauts.
TEST(Stemming, AnAsciiWordHasAnAsciiStemInEnglishAndGerman) {
  constexpr std::string_view kLetters = "aeiouyshnt";
  Strings words = {"haeuser", "schoen", "muesli", "baeume", "fuesse", "strasse", "ueber", "aerger",
                   "oeffnen", "quellen", "bauen", "feuer", "generalization", "happily", "ssss"};
  for (std::size_t len = 1; len <= 5; ++len) {
    std::vector<std::size_t> at(len, 0);
    for (;;) {
      std::string w;
      for (const std::size_t i : at) w.push_back(kLetters[i]);
      words.push_back(std::move(w));
      std::size_t k = 0;
      while (k < len && ++at[k] == kLetters.size()) at[k++] = 0;
      if (k == len) break;
    }
  }
  for (const auto lang : {kelo_core::text::StemLanguage::English, kelo_core::text::StemLanguage::German}) {
    for (const std::string& w : words) {
      const std::string stem = kelo_core::text::stem(lang, w);
      ASSERT_TRUE(std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          << w << " -> " << stem;
    }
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

TEST(Lowering, KeptOnlyWhereNothingLowers) {
  struct Case {
    std::string text;
    bool keeps;
  } cases[] = {
      {"caf\xC3\xA9", true},
      {"stra\xC3\x9F" "e", true},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // a lower-case Greek word, final sigma included
      {"Caf\xC3\xA9", false},
      {"caf\xC3\x89", false},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},  // capital sigma: its form depends on what follows
      {"\xC4\xB0", false},                          // dotted capital I lowers to two characters
      {"\xC7\x85" "emal", false},                   // a title-case digraph
      {"caf\xC3", false},                            // not UTF-8
      {"\xF0\x9D\x90\x80", false},                    // past the BMP: default_lower decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelo_core::text::lowering_keeps(c.text), c.keeps) << c.text;
    if (c.keeps) {
      EXPECT_EQ(kelo_core::text::default_lower(c.text), c.text) << c.text;
    }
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
