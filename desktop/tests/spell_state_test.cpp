// The spell state: the personal dictionary beside the engine, languages to
// load and retain, the import merge's plan and commit, and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/spell/spell_state.hpp"
#include "testkit/temp_dir.hpp"

namespace spell_state_test {

namespace {

using desktop::spell::PersonalDictionaryData;
using desktop::spell::SpellState;
using Strings = std::vector<std::string>;

// Every word gets the stamp 1, lower than the times the tests pass later, so a later add of the
// same word carries the greater clock.
PersonalDictionaryData with_personal(Strings words) {
  PersonalDictionaryData d;
  for (const auto& w : words) d.add_personal(w, 1);
  return d;
}

// Drops order and repeats, so a comparison through it proves neither; tests that care about order
// compare the vector itself.
std::set<std::string> distinct(const Strings& words) { return {words.begin(), words.end()}; }

// Asks with no languages, so only a personal or ignored word can come back as correct, and any
// other word counts as misspelled.
bool misspelled(const SpellState& s, const std::string& word) { return s.check_batch({word}, {}).at(0).misspelled; }

}  // namespace

TEST(SpellState, PersonalAndIgnoredWords) {
  SpellState s;
  EXPECT_FALSE(s.is_hydrated());
  s.hydrate_words(with_personal({"Brindlewick"}));
  EXPECT_TRUE(s.is_hydrated());
  EXPECT_FALSE(misspelled(s, "BRINDLEWICK"));

  // The same text in different bytes: one two-byte letter against U plus a combining mark. The
  // literals are split because b and e are hex digits and would otherwise be read into the escape
  // before them.
  const std::string composed = "\xc3\x9c" "ber", decomposed = "U\xcc\x88" "ber";
  const auto after = s.add_personal(decomposed, 100);
  // The decomposed form went in and the composed one must come out, so the conversion happens when
  // the word is stored.
  EXPECT_NE(std::find(after.personal_words.begin(), after.personal_words.end(), composed), after.personal_words.end());
  EXPECT_EQ(s.current_personal(), after);
  EXPECT_FALSE(misspelled(s, composed));
  EXPECT_FALSE(misspelled(s, decomposed));  // compared in the stored form

  // Again: the clock moves on, the distinct words stay as they were.
  const auto again = s.add_personal(composed, 200);
  EXPECT_EQ(distinct(again.personal_words), distinct(after.personal_words));
  // The clock's key holds the composed spelling, although the first add was given the decomposed
  // one; at() throws if that key is missing.
  EXPECT_GT(again.clocks.at("personal_words/" + composed), after.clocks.at("personal_words/" + composed));

  s.add_ignore("zorp", 300);
  EXPECT_FALSE(misspelled(s, "Zorp"));
  EXPECT_TRUE(s.check_batch({}, {"en-US"}).empty());
  // A repeated word is answered each time it occurs, so results can be matched to the input by
  // index.
  const auto batch = s.check_batch({"zorp", "qqq", "zorp"}, {});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_FALSE(batch[0].misspelled);
  EXPECT_TRUE(batch[1].misspelled);
  EXPECT_FALSE(batch[2].misspelled);

  s.clear();
  EXPECT_FALSE(s.is_hydrated());
  EXPECT_TRUE(misspelled(s, "zorp"));
  EXPECT_EQ(s.current_personal(), PersonalDictionaryData{});
}

// The editor's check of a page reads only which words are misspelled:
// suggestions, the costly part, come only for a check of one word alone.
TEST(SpellState, SuggestionsOnlyForOneWord) {
  testkit::TempDir tmp;
  // The unnamed stream closes at the end of the statement, which puts the text on disk before
  // load_language reads it.
  std::ofstream(tmp / "t.aff") << "SET UTF-8\nTRY elohw\n";
  std::ofstream(tmp / "t.dic") << "2\nhello\nworld\n";
  SpellState s;
  ASSERT_TRUE(s.load_language("en-US", tmp / "t.aff", tmp / "t.dic"));
  const auto one = s.check_batch({"helo"}, {"en-US"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].misspelled);
  EXPECT_EQ(one[0].suggestions, Strings{"hello"});
  const auto page = s.check_batch({"helo", "hello", "wrold"}, {"en-US"});
  ASSERT_EQ(page.size(), 3u);
  EXPECT_TRUE(page[0].misspelled);
  EXPECT_FALSE(page[1].misspelled);
  EXPECT_TRUE(page[2].misspelled);
  for (const auto& w : page) EXPECT_TRUE(w.suggestions.empty()) << w.word;
}

TEST(SpellState, LanguagesToLoadAndRetain) {
  SpellState s;
  EXPECT_EQ(s.languages_to_load({"de", "de", "fr"}), (Strings{"de", "fr"}));
  EXPECT_TRUE(s.languages_to_load({"de", "fr"}).empty());  // tried, loaded or not
  s.retain_languages({"de"});
  // Retaining only "de" forgets that "fr" was tried, so "fr" is offered again while "de" is not.
  EXPECT_EQ(s.languages_to_load({"fr", "de"}), (Strings{"fr"}));
  s.clear();
  EXPECT_EQ(s.languages_to_load({"de", "fr"}), (Strings{"de", "fr"}));
}

TEST(SpellState, PlanAndCommitOfAnImport) {
  SpellState s;
  s.hydrate_words(with_personal({"FOO"}));
  // "Foo" and "foo" differ from the stored "FOO" only in case, so only "Bar" counts as added and
  // the stored spelling stays.
  const auto [plan, added] = s.plan_personal_merge({"Foo", "foo", "Bar"}, 500);
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(distinct(plan.personal_words), (std::set<std::string>{"Bar", "FOO"}));
  const auto [same, none] = s.plan_personal_merge({}, 500);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(same, s.current_personal());
  EXPECT_EQ(s.current_personal().personal_words, (Strings{"FOO"}));  // a plan changes nothing

  // A word added between the plan and its commit stays.
  s.add_personal("Quokka", 600);
  // The plan holds only "Bar" and "FOO", so the commit has to merge it with the current words;
  // replacing them would lose "Quokka".
  ASSERT_TRUE(s.commit_personal(plan));
  const auto words = s.current_personal().personal_words;
  EXPECT_EQ(words, (Strings{"Bar", "FOO", "Quokka"}));
  EXPECT_FALSE(misspelled(s, "quokka"));
  EXPECT_FALSE(misspelled(s, "bar"));
}

TEST(SpellState, AddsRacingAMergeLoseNoWord) {
  SpellState s;
  s.hydrate_words(with_personal({"base"}));
  // The prefixes a, b and m keep the three writers' words apart, so no writer can hide another's
  // lost word.
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) s.add_personal("a" + std::to_string(i), 1000 + i);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) s.add_personal("b" + std::to_string(i), 1000 + i);
  });
  // Plan and commit are separate calls, so adds from the threads can land between them.
  for (int i = 0; i < 50; ++i) {
    const auto [plan, added] = s.plan_personal_merge({"m" + std::to_string(i)}, 2000 + i);
    ASSERT_TRUE(s.commit_personal(plan));
  }
  // Both threads must end before the snapshot, or words still to be added would look lost.
  a.join();
  b.join();
  const auto words = s.current_personal().personal_words;
  const std::set<std::string> have(words.begin(), words.end());
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(have.contains("a" + std::to_string(i))) << i;
    EXPECT_TRUE(have.contains("b" + std::to_string(i))) << i;
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(have.contains("m" + std::to_string(i))) << i;
  EXPECT_TRUE(have.contains("base"));
}

}  // namespace spell_state_test
