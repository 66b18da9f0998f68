// The earlier chat turns a run is seeded with: read from the window, cut to
// the character budget newest first, sent as data, and dropped once the
// provider or the excluded folders they were seeded under change.
#include <gtest/gtest.h>

#include "kelo/utf8.hpp"
#include "kelo_core/plugins/agent/history.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace agent_history_test {

namespace {

using namespace kelo_core::plugins::agent;
using protocol::prefs::PrefsView;

protocol::json_tree::JsonValue parse(std::string_view text) {
  protocol::json_tree::JsonParser p(text, 128);
  // The parser's result is dereferenced unchecked, so each literal passed in has to be well-formed
  // JSON. The refusals tested below come from read_history_turn, not from the parser.
  return *p.parse_value();
}

HistoryTurn turn(HistoryRole role, std::string_view text) { return {role, kelo::SecretString(text)}; }
HistoryTurn user(std::string_view text) { return turn(HistoryRole::User, text); }
HistoryTurn bot(std::string_view text) { return turn(HistoryRole::Assistant, text); }

// "a"… with a distinct first letter, so a kept beginning is visible.
std::string text_of(char first, std::size_t n) {
  std::string s(n, 'x');
  // The guard matters for n == 0: writing a letter to s[0] of an empty string is undefined
  // behaviour. With 'n' and 3 the result is "nxx".
  if (n) s[0] = first;
  return s;
}

// A message reduced to what the seeding cases check. The defaulted comparison lets whole vectors
// be compared, so a missing, extra or reordered turn fails a case just as a wrong text does.
struct Seeded {
  Role role;
  std::string text;
  friend bool operator==(const Seeded&, const Seeded&) = default;
};

std::vector<Seeded> seeded(const std::vector<Message>& messages) {
  std::vector<Seeded> out;
  for (const auto& m : messages) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. Every
    // seeded message has to be one single part marked as data.
    EXPECT_EQ(m.content.size(), 1u);
    EXPECT_TRUE(m.content.front().is_data());
    out.push_back({m.role, std::string(m.content.front().text.view())});
  }
  return out;
}

TEST(AgentHistory, ReadsTurnsFromTheWindow) {
  struct Row {
    std::string json;
    std::optional<HistoryRole> role;  // none: refused with `error`
    std::string error;
  };
  // Field order is free and a field the reader does not know, here `at`, is ignored. A repeated
  // field is refused even when both values agree, and an array is refused although it holds the
  // right values in order.
  const Row rows[] = {
      {R"({"role":"user","text":"hi"})", HistoryRole::User, ""},
      {R"({"text":"hi","role":"assistant","at":5})", HistoryRole::Assistant, ""},
      {R"({"role":"system","text":"hi"})", std::nullopt, "unknown variant `system`, expected `user` or `assistant`"},
      {R"({"role":"user"})", std::nullopt, "missing field `text`"},
      {R"({"text":"hi"})", std::nullopt, "missing field `role`"},
      {R"({"role":"user","role":"user","text":"a"})", std::nullopt, "duplicate field `role`"},
      {R"({"role":"user","text":3})", std::nullopt, "invalid type: integer, expected a string"},
      {R"(["user","hi"])", std::nullopt, "invalid type: sequence, expected struct HistoryTurn"},
  };
  for (const auto& r : rows) {
    const auto got = read_history_turn(parse(r.json));
    // Fatal on purpose: the branches below read either the value or the error, and both need the
    // outcome to be the expected one.
    ASSERT_EQ(got.has_value(), r.role.has_value()) << r.json;
    if (r.role) {
      EXPECT_EQ(got->role, *r.role);
      EXPECT_EQ(got->text.view(), "hi");
    } else {
      EXPECT_EQ(got.error(), r.error) << r.json;
    }
  }
}

TEST(AgentHistory, BudgetFromThePreferences) {
  struct Row {
    std::optional<std::uint32_t> stored;
    std::uint32_t budget;
  };
  // An unset preference gives 3000, while a stored 0 stays 0 and does not fall back to that
  // default. Above 12000 the value is capped, so 20000 and 50000 both come out as 12000.
  for (const Row r : {Row{std::nullopt, 3000}, Row{0, 0}, Row{500, 500}, Row{12000, 12000}, Row{20000, 12000},
                      Row{50000, 12000}}) {
    PrefsView v;
    v.chat_history_budget = r.stored;
    EXPECT_EQ(history_budget(v), r.budget) << (r.stored ? *r.stored : -1);
  }
  // The cut cases in the next test are worked out from this length: a turn cut to 100 characters
  // keeps 100 - 45 = 55 of its own. A marker of another length changes their numbers too.
  EXPECT_EQ(kelo::utf8::scalar_count(kShortenedMarker), 45u);
}

TEST(AgentHistory, SeedsNewestFirstWithinTheBudget) {
  const std::string marker(kShortenedMarker);
  struct Row {
    const char* name;
    std::vector<HistoryTurn> turns;
    std::uint32_t budget;
    std::vector<Seeded> want;
  };
  std::vector<Row> rows;
  // The three turns use up the budget exactly, 3 * 1000 = 3000. Room is given out from the newest
  // turn back, yet the messages come out oldest first.
  rows.push_back({"three whole turns keep their order",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user(text_of('a', 1000)));
                    t.push_back(bot(text_of('b', 1000)));
                    t.push_back(user(text_of('c', 1000)));
                    return t;
                  }(),
                  3000,
                  {{Role::User, text_of('a', 1000)}, {Role::Assistant, text_of('b', 1000)},
                   {Role::User, text_of('c', 1000)}}});
  // 150 characters do not fit in 100, so 55 are kept and the marker's 45 fill the rest. That
  // leaves no room, and "older" is dropped although it is short.
  rows.push_back({"the newest is cut to 55 plus the marker; nothing older",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user("older"));
                    t.push_back(bot(text_of('n', 150)));
                    return t;
                  }(),
                  100,
                  {{Role::Assistant, text_of('n', 55) + marker}}});
  // After the newest turn 200 - 120 = 80 characters are left. A cut would still keep 80 - 45 = 35
  // of the older one, but room below 90 ends the seeding.
  rows.push_back({"room under 90 stops, though a cut would fit",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user(text_of('o', 100)));
                    t.push_back(bot(text_of('n', 120)));
                    return t;
                  }(),
                  200,
                  {{Role::Assistant, text_of('n', 120)}}});
  // Here 200 - 110 = 90 are left, the smallest room in which a turn is still cut: 45 characters of
  // its own and 45 of the marker.
  rows.push_back({"room of exactly 90 is cut",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user(text_of('o', 100)));
                    t.push_back(bot(text_of('n', 110)));
                    return t;
                  }(),
                  200,
                  {{Role::User, text_of('o', 45) + marker}, {Role::Assistant, text_of('n', 110)}}});
  // Texts are trimmed before they are counted, Unicode spaces such as U+00A0 and U+2003 included.
  // "first" and "last" take 5 + 4 = 9, so the budget holds only if the outer spaces and the blank
  // turn are free.
  rows.push_back({"a blank turn costs nothing and yields nothing",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user("  first  "));
                    t.push_back(bot(" \n\t\n "));
                    t.push_back(user("\u00A0last\u2003"));
                    return t;
                  }(),
                  9,
                  {{Role::User, "first"}, {Role::User, "last"}}});
  rows.push_back({"budget equal to the sum seeds all whole",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user(text_of('a', 40)));
                    t.push_back(bot(text_of('b', 60)));
                    return t;
                  }(),
                  100,
                  {{Role::User, text_of('a', 40)}, {Role::Assistant, text_of('b', 60)}}});
  rows.push_back({"budget 0 seeds nothing",
                  [] {
                    std::vector<HistoryTurn> t;
                    t.push_back(user("a"));
                    return t;
                  }(),
                  0,
                  {}});
  // Characters, not bytes: 100 two-byte letters fit a budget of 100.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  rows.push_back({"scalar values are counted",
                  [&] {
                    std::vector<HistoryTurn> t;
                    // One letter over the budget, so the turn is cut to 55 letters. At two bytes
                    // each that is the 110 bytes taken by substr below; a cut counted in bytes
                    // would give another text.
                    t.push_back(user(wide + "\xC3\xA9"));
                    return t;
                  }(),
                  100,
                  {{Role::User, wide.substr(0, 110) + marker}}});
  for (const auto& r : rows) EXPECT_EQ(seeded(seed_messages(r.turns, r.budget)), r.want) << r.name;
}

TEST(AgentHistory, ControlsSurviveOnlyTheSameSettings) {
  PrefsView base;
  base.ai_excluded_folders = {"Work", "Archive"};
  const auto stored = SeedControls::from_view(base);
  // The folders are kept sorted, which is why the reordered row below still survives.
  EXPECT_EQ(stored.excluded_folders, (std::vector<std::string>{"Archive", "Work"}));
  EXPECT_FALSE(stored.provider);

  struct Row {
    const char* name;
    std::vector<std::string> excluded;
    std::optional<std::string> provider;
    bool survives;
  };
  // Any change in the set of folders drops the seed, even a removal that would allow more. Names
  // are compared by exact spelling, so "work" is not "Work".
  const Row rows[] = {
      {"unchanged", {"Work", "Archive"}, std::nullopt, true},
      {"reordered", {"Archive", "Work"}, std::nullopt, true},
      {"a folder added", {"Archive", "Work", "Private"}, std::nullopt, false},
      {"a folder removed", {"Work"}, std::nullopt, false},
      {"another spelling", {"work", "Archive"}, std::nullopt, false},
      {"provider set", {"Work", "Archive"}, "openrouter", false},
  };
  for (const auto& r : rows) {
    PrefsView now;
    now.ai_excluded_folders = r.excluded;
    now.ai_provider = r.provider;
    EXPECT_EQ(stored.survives(now), r.survives) << r.name;
  }
  // The same check from the other side: a seed made under a provider survives that provider only,
  // not another one and not a return to none.
  PrefsView remote;
  remote.ai_excluded_folders = base.ai_excluded_folders;
  remote.ai_provider = "openrouter";
  const auto with_provider = SeedControls::from_view(remote);
  EXPECT_TRUE(with_provider.survives(remote));
  remote.ai_provider = "ollama-cloud";
  EXPECT_FALSE(with_provider.survives(remote));
  remote.ai_provider.reset();
  EXPECT_FALSE(with_provider.survives(remote));
}

}  // namespace

}  // namespace agent_history_test
