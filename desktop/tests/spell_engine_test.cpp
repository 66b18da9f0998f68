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

TEST_F(SpellEngineTest, LoadingAndDropping) {
  load("en-US");
  load("de");
  // Loading a code again replaces its dictionary; a failed load keeps it.
  make_dictionary(tmp.path(), "en-US2", {"zebra"});
  ASSERT_TRUE(engine.load_language("en-US", tmp.path() / "en-US2" / "index.aff", tmp.path() / "en-US2" / "index.dic"));
  EXPECT_FALSE(engine.check("zebra", {"en-US"}).misspelled);
  EXPECT_TRUE(engine.check("hello", {"en-US"}).misspelled);
  write_file(tmp.path() / "latin1" / "index.aff", "SET ISO8859-1\n");
  write_file(tmp.path() / "latin1" / "index.dic", "1\n\xfc" "ber\n");
  struct Case {
    const char* name;
    fs::path aff, dic;
    DictLoadError error;
  };
  const Case cases[] = {
      {"no affix file", tmp.path() / "none" / "index.aff", tmp.path() / "de" / "index.dic", DictLoadError::AffReadFailed},
      {"no word list", tmp.path() / "de" / "index.aff", tmp.path() / "none" / "index.dic", DictLoadError::DicReadFailed},
      {"not UTF-8", tmp.path() / "latin1" / "index.aff", tmp.path() / "latin1" / "index.dic",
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

// Lower-casing is the full Unicode mapping, with no normalisation: the same
// forms Python's str.lower gives.
TEST_F(SpellEngineTest, LowerCasingMatchesPython) {
  const std::string composed = "\xc3\x9c" "ber";       // Ü as one character
  const std::string decomposed = "U\xcc\x88" "ber";    // U and a combining diaeresis
  const std::string dotted = "\xc4\xb0stanbul";         // İ
  engine.set_personal_words({composed, dotted});
  const Strings lower = python_lower({composed, decomposed, dotted});
  ASSERT_EQ(lower.size(), 3u);
  struct Case {
    std::string word;
    bool misspelled;
  };
  const Case cases[] = {
      {lower[0], false},
      {"\xc3\x9c" "BER", false},
      {decomposed, true},
      {lower[1], true},
      {lower[2], false},
      {"istanbul", true},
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
