// The spell engine: personal and ignored words, the order of languages, the
// 360-byte rule, merged suggestions, loading and dropping dictionaries, and
// a word table against the hunspell program on Debian's en_US dictionary,
// and the same answers whatever locale the process runs in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "desktop/spell/spell_engine.hpp"
#include "testkit/temp_dir.hpp"

namespace spell_engine_test {

namespace {

namespace fs = std::filesystem;
using desktop::spell::DictLoadError;
using desktop::spell::SpellEngine;
using desktop::spell::SpellWord;
using Strings = std::vector<std::string>;

const fs::path kDebianAff = "/usr/share/hunspell/en_US.aff";
const fs::path kDebianDic = "/usr/share/hunspell/en_US.dic";

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small dictionary folder "<code>/index.{aff,dic}" holding `words`.
void make_dictionary(const fs::path& dir, const std::string& code, const Strings& words) {
  write_file(dir / code / "index.aff", "SET UTF-8\nTRY esianrtolcdugmphbyfvkwzESIANRTOLCDUGMPHBYFVKWZ\n");
  std::string dic = std::to_string(words.size()) + "\n";
  for (const auto& w : words) dic += w + "\n";
  write_file(dir / code / "index.dic", dic);
}

class SpellEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dictionary(tmp.path(), "en-US", {"hello", "helm", "world", "colour"});
    make_dictionary(tmp.path(), "de", {"hallo", "hello", "welt"});
  }
  void load(const std::string& code) {
    ASSERT_TRUE(engine.load_language(code, tmp.path() / code / "index.aff", tmp.path() / code / "index.dic"));
  }
  testkit::TempDir tmp;
  SpellEngine engine;
};

// What `hunspell -a` says of each word: none when correct, else its
// suggestions in order.
std::vector<std::optional<Strings>> hunspell_pipe(const Strings& words) {
  std::string input;
  for (const auto& w : words) input += "^" + w + "\n";
  const fs::path in_file = fs::temp_directory_path() / ("spell_engine_test_" + std::to_string(::getpid()));
  write_file(in_file, input);
  // Without a UTF-8 locale the hunspell tool splits "don't" at the
  // apostrophe and answers more lines than it was given words.
  const std::string cmd = "LC_ALL=C.UTF-8 hunspell -a -d " + (kDebianAff.parent_path() / "en_US").string() + " < " +
                          in_file.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::vector<std::optional<Strings>> out;
  if (!pipe) return out;
  char buf[4096];
  std::string text;
  while (std::fgets(buf, sizeof buf, pipe)) text += buf;
  ::pclose(pipe);
  fs::remove(in_file);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the banner
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '*' || line[0] == '+' || line[0] == '-') {
      out.emplace_back(std::nullopt);
    } else if (line[0] == '#') {
      out.emplace_back(Strings{});
    } else if (line[0] == '&') {
      Strings s;
      std::string rest = line.substr(line.find(": ") + 2);
      std::size_t at = 0;
      while (at <= rest.size()) {
        const auto comma = rest.find(", ", at);
        s.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
      }
      out.emplace_back(std::move(s));
    }
  }
  return out;
}

// Python's str.lower of each word, in one run.
Strings python_lower(const Strings& words) {
  std::string cmd = "python3 -c 'import sys; print(\"\\n\".join(w.lower() for w in sys.argv[1:]))'";
  for (const auto& w : words) cmd += " '" + w + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  Strings out;
  if (!pipe) return out;
  char buf[256];
  std::string text;
  while (std::fgets(buf, sizeof buf, pipe)) text += buf;
  ::pclose(pipe);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST_F(SpellEngineTest, Cases) {
  const std::string word361 = "h" + std::string(360, 'e');
  struct Case {
    const char* name;
    std::vector<std::string> load;
    Strings personal, ignored;
    std::string word;
    Strings langs;
    bool misspelled;
  };
  const Case cases[] = {
      {"personal, any case, no dictionary", {}, {"Brindlewick"}, {}, "BRINDLEWICK", {}, false},
      {"personal as typed", {}, {"Brindlewick"}, {}, "brindlewick", {"en-US"}, false},
      {"ignored with no languages", {}, {}, {"zorp"}, "Zorp", {}, false},
      {"nothing to check with", {"en-US"}, {}, {}, "hello", {}, true},
      {"a code without a dictionary is skipped", {"en-US"}, {}, {}, "hello", {"fr", "en-US"}, false},
      {"the second language accepts", {"en-US", "de"}, {}, {}, "hallo", {"en-US", "de"}, false},
      {"codes are exact", {"en-US"}, {}, {}, "hello", {"en_US", "EN-US", "en"}, true},
      {"361 bytes", {"en-US"}, {}, {}, word361, {"en-US"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.clear();
    for (const auto& code : c.load) load(code);
    engine.set_personal_words(c.personal);
    engine.set_ignore_words(c.ignored);
    const SpellWord got = engine.check(c.word, c.langs);
    EXPECT_EQ(got.word, c.word);
    EXPECT_EQ(got.misspelled, c.misspelled);
    if (!got.misspelled || c.langs.empty() || c.word.size() > 360) {
      EXPECT_TRUE(got.suggestions.empty());
    }
  }
  // A 361-byte word is misspelled even where a dictionary would take it
  // (libhunspell itself refuses words from 300 bytes on).
  engine.clear();
  load("en-US");
  engine.set_personal_words({});
  EXPECT_TRUE(engine.check(word361, {"en-US"}).misspelled);
}

TEST_F(SpellEngineTest, SuggestionsMergeInLanguageOrderOnce) {
  load("en-US");
  load("de");
  const auto en = engine.check("helo", {"en-US"});
  const auto de = engine.check("helo", {"de"});
  const auto both = engine.check("helo", {"en-US", "de"});
  ASSERT_TRUE(both.misspelled);
  ASSERT_FALSE(en.suggestions.empty());
  // The first language's list comes first, whole; the second adds only what
  // is new, in its own order.
  Strings want = en.suggestions;
  for (const auto& s : de.suggestions) {
    if (std::find(want.begin(), want.end(), s) == want.end()) want.push_back(s);
  }
  EXPECT_EQ(both.suggestions, want);
  EXPECT_EQ(std::count(both.suggestions.begin(), both.suggestions.end(), "hello"), 1);
  EXPECT_EQ(desktop::spell::spell_word_json(SpellWord{"hello", false, {}}),
            R"({"word":"hello","misspelled":false,"suggestions":[]})");
}

// The library's suggestion work grows with the word; it is asked only for
// words of at most 24 characters (counted as characters, not bytes), once
// for each language, and a longer misspelled word is answered at once.
TEST_F(SpellEngineTest, SuggestionsAreLookedForOnlyForWordsOfAtMost24Characters) {
  make_dictionary(tmp.path(), "en-GB", {"abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvwx"});
  load("en-US");
  load("en-GB");
  std::string accented;
  for (int i = 0; i < 24; ++i) accented += "\xc3\xa9";  // 24 characters, 48 bytes
  const struct {
    std::string word;
    std::size_t lookups;
    std::optional<std::string> suggested;
  } cases[] = {
      {"helo", 2, "hello"},
      {"abcdefghijklmnopqrstuvwq", 2, "abcdefghijklmnopqrstuvw"},  // 24 letters
      {"abcdefghijklmnopqrstuvwxq", 0, std::nullopt},              // 25: the library would offer the word
      {accented, 2, std::nullopt},
      {accented + "\xc3\xa9", 0, std::nullopt},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t before = engine.suggestion_lookups();
    const SpellWord got = engine.check(c.word, {"en-US", "en-GB"});
    EXPECT_TRUE(got.misspelled);
    EXPECT_EQ(engine.suggestion_lookups() - before, c.lookups);
    if (c.suggested) {
      EXPECT_NE(std::find(got.suggestions.begin(), got.suggestions.end(), *c.suggested), got.suggestions.end());
    }
    if (c.lookups == 0) {
      EXPECT_TRUE(got.suggestions.empty());
    }
  }
}

TEST_F(SpellEngineTest, LoadingAndDropping) {
  load("en-US");
  load("de");
  // Loading a code again replaces its dictionary; a failed load keeps it.
  make_dictionary(tmp.path(), "en-US2", {"zebra"});
  ASSERT_TRUE(engine.load_language("en-US", tmp.path() / "en-US2" / "index.aff", tmp.path() / "en-US2" / "index.dic"));
  EXPECT_FALSE(engine.check("zebra", {"en-US"}).misspelled);
  EXPECT_TRUE(engine.check("hello", {"en-US"}).misspelled);
  write_file(tmp.path() / "unknown" / "index.aff", "SET KELO-NO-SUCH-CHARSET\n");
  write_file(tmp.path() / "unknown" / "index.dic", "1\n\xfc" "ber\n");
  write_file(tmp.path() / "mixed" / "index.aff", "SET UTF-8\n");
  write_file(tmp.path() / "mixed" / "index.dic", "1\n\xfc" "ber\n");
  struct Case {
    const char* name;
    fs::path aff, dic;
    DictLoadError error;
  };
  const Case cases[] = {
      {"no affix file", tmp.path() / "none" / "index.aff", tmp.path() / "de" / "index.dic", DictLoadError::AffReadFailed},
      {"no word list", tmp.path() / "de" / "index.aff", tmp.path() / "none" / "index.dic", DictLoadError::DicReadFailed},
      {"a charset iconv lacks", tmp.path() / "unknown" / "index.aff", tmp.path() / "unknown" / "index.dic",
       DictLoadError::DictParseFailed},
      {"UTF-8 with another charset's word", tmp.path() / "mixed" / "index.aff", tmp.path() / "mixed" / "index.dic",
       DictLoadError::DictParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = engine.load_language("en-US", c.aff, c.dic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(engine.check("zebra", {"en-US"}).misspelled);
  }
  engine.retain_languages({"de"});
  EXPECT_FALSE(engine.has_language("en-US"));
  EXPECT_TRUE(engine.has_language("de"));
  engine.retain_languages({});
  EXPECT_FALSE(engine.has_language("de"));
  EXPECT_EQ(desktop::spell::kLanguageCodes.size(), 22u);
  EXPECT_TRUE(desktop::spell::is_language_code("en-GB"));
  EXPECT_FALSE(desktop::spell::is_language_code("pt-BR"));
}

// A pair in another charset is converted to UTF-8 at load, flags beyond
// ASCII included; a UTF-8 pair loads with comments in another charset and
// with flags that are bytes.
TEST_F(SpellEngineTest, DictionariesInOtherCharsetsAreConvertedAtLoad) {
  struct Case {
    const char* name;
    std::string aff, dic;
    Strings correct, wrong;
  };
  const Case cases[] = {
      {"ISO 8859-1", "SET ISO8859-1\n", "2\n\xfc" "ber\nt\xe9l\xe9\n", {"\xc3\xbc" "ber", "t\xc3\xa9l\xc3\xa9"},
       {"uber"}},
      // The suffix flag is ą (0xb1 in ISO 8859-2), a byte that becomes two.
      {"ISO 8859-2 with an 8-bit flag", "SET ISO8859-2\nSFX \xb1 Y 1\nSFX \xb1 0 \xbf .\n", "1\nkot/\xb1\n",
       {"kot", "kot\xc5\xbc"}, {"kots", "kota"}},
      {"no SET is ISO 8859-1", "TRY e\n", "1\ncaf\xe9\n", {"caf\xc3\xa9"}, {"cafe"}},
      {"UTF-8, a Latin-2 comment", "# L\xe1szl\xf3 N\xe9meth\nSET UTF-8\n", "1\nk\xc3\xb6sz\xc3\xb6n\xc3\xb6m\n",
       {"k\xc3\xb6sz\xc3\xb6n\xc3\xb6m"}, {"koszonom"}},
      // Flags of the default type are bytes, also beyond ASCII in UTF-8.
      {"UTF-8 with byte flags", "SET UTF-8\nSFX \xff Y 1\nSFX \xff 0 \xc3\xb6k .\n", "1\nk\xc3\xb6r/\xff\n",
       {"k\xc3\xb6r", "k\xc3\xb6r\xc3\xb6k"}, {"kor", "k\xc3\xb6rok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp.path() / "cs" / "index.aff", c.aff);
    write_file(tmp.path() / "cs" / "index.dic", c.dic);
    ASSERT_TRUE(engine.load_language("pl", tmp.path() / "cs" / "index.aff", tmp.path() / "cs" / "index.dic"));
    for (const auto& w : c.correct) EXPECT_FALSE(engine.check(w, {"pl"}).misspelled) << w;
    for (const auto& w : c.wrong) EXPECT_TRUE(engine.check(w, {"pl"}).misspelled) << w;
  }
  // Suggestions come back in UTF-8 too.
  write_file(tmp.path() / "cs" / "index.aff", "SET ISO8859-1\nTRY \xe9\n");
  write_file(tmp.path() / "cs" / "index.dic", "1\ncaf\xe9\n");
  ASSERT_TRUE(engine.load_language("fr", tmp.path() / "cs" / "index.aff", tmp.path() / "cs" / "index.dic"));
  EXPECT_EQ(engine.check("cafa", {"fr"}).suggestions, Strings{"caf\xc3\xa9"});
}

// Lower-casing is the full Unicode mapping (the forms Python's str.lower
// gives), and words are compared in NFC whichever form either side was
// written in.
TEST_F(SpellEngineTest, LowerCasingMatchesPythonInNfc) {
  const std::string composed = "\xc3\x9c" "ber";       // Ü as one character
  const std::string decomposed = "U\xcc\x88" "ber";    // U and a combining diaeresis
  const std::string dotted = "\xc4\xb0stanbul";         // İ
  const std::string hangul = "\xed\x95\x9c\xea\xb8\x80";  // 한글, two syllables
  // The same as conjoining jamo: U+1112 U+1161 U+11AB U+1100 U+1173 U+11AF.
  const std::string jamo = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xb3\xe1\x86\xaf";
  const std::string jamo_personal = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab";  // 한 as jamo
  engine.set_personal_words({composed, dotted, hangul, jamo_personal});
  const Strings lower = python_lower({composed, decomposed, dotted});
  ASSERT_EQ(lower.size(), 3u);
  struct Case {
    std::string word;
    bool misspelled;
  };
  const Case cases[] = {
      {lower[0], false},
      {"\xc3\x9c" "BER", false},
      {decomposed, false},
      {lower[1], false},
      {lower[2], false},
      {"istanbul", true},
      {hangul, false},
      {jamo, false},
      {"\xed\x95\x9c", false},  // 한 composed, stored as jamo
      {"\xea\xb8\x80", true},   // 글 alone is no stored word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_FALSE(c.word.empty());
    EXPECT_EQ(engine.check(c.word, {}).misspelled, c.misspelled);
  }
}

// The window sets the locale from the environment (GTK does), and a machine
// may have none: the engine answers the same in the C locale as in a UTF-8
// one, for words with apostrophes and letters beyond ASCII.
TEST(SpellEngineLocale, AnswersTheSameInEveryLocale) {
  ASSERT_TRUE(fs::exists(kDebianAff)) << "hunspell-en-us is installed by scripts/setup";
  const Strings words = {"don't", "dont", "it's", "café", "cafe", "naïve", "naive", "Straße", "ÉCOLE", "résumé",
                         "wrold", "Ærø", "ærø", "don’t"};
  const auto answers = [&](const char* locale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    SpellEngine engine;
    EXPECT_TRUE(engine.load_language("en-US", kDebianAff, kDebianDic));
    engine.set_personal_words({"ÆRØ"});
    std::vector<std::pair<bool, Strings>> out;
    for (const auto& w : words) {
      auto got = engine.check(w, {"en-US"});
      out.emplace_back(got.misspelled, std::move(got.suggestions));
    }
    std::setlocale(LC_ALL, before.c_str());
    return out;
  };
  const auto in_utf8 = answers("C.UTF-8");
  const auto in_c = answers("C");
  ASSERT_EQ(in_c.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(in_c[i], in_utf8[i]);
  }
  EXPECT_FALSE(in_c[0].first);   // "don't"
  EXPECT_FALSE(in_c[11].first);  // a personal word in another case
}

TEST(SpellEngineOracle, AgreesWithHunspellOnEnUs) {
  ASSERT_TRUE(fs::exists(kDebianAff)) << "hunspell-en-us is installed by scripts/setup";
  const Strings words = {"hello", "wrold", "recieve", "color", "colour", "teh", "definately", "NASA", "nasa",
                         "Paris", "paris", "don't", "accomodate", "a", "zzqxv", "Hello", "HELLO", "running",
                         "runnning", "seperate", "it's", "Monday", "monday", "thier"};  // no hyphens: the program splits at them
  const auto oracle = hunspell_pipe(words);
  ASSERT_EQ(oracle.size(), words.size()) << "hunspell -a gave another number of lines";
  SpellEngine engine;
  ASSERT_TRUE(engine.load_language("en-US", kDebianAff, kDebianDic));
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    const auto got = engine.check(words[i], {"en-US"});
    EXPECT_EQ(got.misspelled, oracle[i].has_value());
    if (oracle[i]) {
      EXPECT_EQ(got.suggestions, *oracle[i]);
    }
  }
}

}  // namespace spell_engine_test
