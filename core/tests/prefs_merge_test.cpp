// The clock rules, the set and per-key map merges, the merge of whole
// preference records and its agreement with the field registry.
// g++ 12 takes assignments to the optional members of a fresh PrefsView for
// reads of an unset payload; none happens.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelo_core/plugins/prefs/prefs_classification.hpp"
#include "plugins/sync/cycle/prefs_merge.hpp"
#include "prefs_copy.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/record_json.hpp"

namespace prefs_merge_test {

namespace {

namespace pm = kelo_core::plugins::sync::prefs_merge;
namespace reg = kelo_core::plugins::prefs::prefs_classification;
using pm::ClockMap;
using pm::PrefsView;
using pm::Side;
using pm::StringList;
using OptText = std::optional<std::string>;

// ---- clock rules ------------------------------------------------------------

TEST(ClockRules, SingleSided) {
  struct Case {
    std::uint64_t own, other;
    bool survives;
    std::optional<std::uint64_t> recorded;
  };
  const Case cases[] = {
      {0, 0, true, std::nullopt},  // nothing covers the item: it stays, nothing recorded
      {5, 5, true, 5},             // equal clocks keep the item
      {3, 7, false, 7},            // a newer removal wins and its clock stays
      {7, 3, true, 7},
      {0, 4, false, 4},
  };
  for (const Case& c : cases) {
    ClockMap merged;
    EXPECT_EQ(pm::single_sided_clock_rule("k", c.own, c.other, merged), c.survives) << c.own << "/" << c.other;
    if (c.recorded)
      EXPECT_EQ(merged, (ClockMap{{"k", *c.recorded}}));
    else
      EXPECT_TRUE(merged.empty());
  }
}

TEST(ClockRules, LastWriterWinsOnFlags) {
  struct Case {
    bool a;
    std::uint64_t ca;
    bool b;
    std::uint64_t cb;
    bool won;
  };
  const Case cases[] = {
      {false, 0, true, 0, true},   // tie: "true" > "false"
      {true, 0, false, 0, true},
      {false, 9, true, 3, false},  // the greater clock wins whatever the texts
      {false, 3, true, 9, true},
      {false, 4, false, 4, false},
  };
  for (const Case& c : cases) {
    ClockMap merged;
    EXPECT_EQ(pm::lww_field_keyed_with_winner("f", c.a, c.ca, c.b, c.cb, merged), c.won);
    const std::uint64_t max = std::max(c.ca, c.cb);
    EXPECT_EQ(merged.empty(), max == 0);
    if (max) {
      EXPECT_EQ(merged.at("f"), max);
    }
  }
}

TEST(ClockRules, LastWriterWinsOnOptionalTexts) {
  struct Case {
    OptText a;
    std::uint64_t ca;
    OptText b;
    std::uint64_t cb;
    Side side;
  };
  const Case cases[] = {
      {std::nullopt, 0, "", 0, Side::Second},          // a present empty text beats absent
      {"x", 0, std::nullopt, 0, Side::First},
      {"a", 0, "b", 0, Side::Second},
      {"b", 0, "a", 0, Side::First},
      {"same", 6, "same", 6, Side::First},             // equal values: the first, clock recorded
      {"z", 1, "a", 2, Side::Second},
      {"e\xCC\x81", 0, "\xC3\xA9", 0, Side::Second},   // compared as bytes, not normalised
  };
  for (const Case& c : cases) {
    ClockMap merged;
    auto won = pm::lww_field_keyed_with_winner("f", c.a, c.ca, c.b, c.cb, merged);
    EXPECT_EQ(won.side, c.side);
    EXPECT_EQ(won.value, c.side == Side::First ? c.a : c.b);
    if (std::max(c.ca, c.cb)) {
      EXPECT_EQ(merged.at("f"), std::max(c.ca, c.cb));
    }
  }
}

TEST(ClockRules, LastWriterWinsOnListsByTieText) {
  struct Case {
    StringList a, b;
    Side side;
  };
  const Case cases[] = {
      {{"b"}, {"a", "c"}, Side::First},      // first differing byte
      {{"a"}, {"a", "b"}, Side::First},      // "]" (0x5D) beats "," (0x2C)
      {{}, {"a"}, Side::First},              // "[]" beats '["'
      {{"a"}, {}, Side::Second},
      {{"x"}, {"x"}, Side::First},
  };
  for (const Case& c : cases) {
    ClockMap merged;
    auto won = pm::lww_field_keyed_with_winner("f", c.a, 0, c.b, 0, merged);
    EXPECT_EQ(won.side, c.side);
    EXPECT_TRUE(merged.empty());
  }
}

// ---- set and per-key map merges --------------------------------------------

PrefsView with_clocks(ClockMap clocks) {
  PrefsView v;
  v.field_clocks = std::move(clocks);
  return v;
}

TEST(SetMerge, Identities) {
  EXPECT_EQ(pm::set_by_identity(true, {"projects/work/", "Projects//Work", "Projects/Work"}),
            (std::map<std::string, std::string>{{"projects/work/", "Projects//Work"}}));
  EXPECT_EQ(pm::set_by_identity(false, {"b", "a", "b"}),
            (std::map<std::string, std::string>{{"a", "a"}, {"b", "b"}}));
  // No non-empty segment: the empty identity, clock key "<field>/".
  EXPECT_EQ(pm::set_by_identity(true, {"/", ""}), (std::map<std::string, std::string>{{"", ""}}));
}

TEST(SetMerge, Cases) {
  struct Case {
    const char* name;
    bool folded, propagate;
    ClockMap c1, c2;
    StringList a, b;
    StringList out;
    ClockMap clocks;
  };
  const Case cases[] = {
      {"folded spellings meet as one, smaller text kept", true, true, {}, {},
       {"Projects/Work"}, {"projects/work/"}, {"Projects/Work"}, {}},
      {"held by both survives a newer clock", false, true, {{"f/x", 3}}, {{"f/x", 9}},
       {"x"}, {"x"}, {"x"}, {{"f/x", 9}}},
      {"newer removal wins", false, true, {{"f/x", 20}}, {{"f/x", 10}},
       {}, {"x"}, {}, {{"f/x", 20}}},
      {"re-added after the removal", false, true, {{"f/x", 20}}, {{"f/x", 30}},
       {}, {"x"}, {"x"}, {{"f/x", 30}}},
      {"no clock: survives", false, true, {}, {}, {"x"}, {}, {"x"}, {}},
      {"removal clock of a gone element is carried", false, true, {}, {{"f/gone", 7}, {"g/other", 1}},
       {}, {}, {}, {{"f/gone", 7}}},
      {"no propagation: plain union, no clocks", true, false, {{"f/x/", 50}}, {{"f/y/", 50}},
       {"x"}, {"y"}, {"x", "y"}, {}},
      {"folded empty identity", true, true, {}, {{"f/", 4}}, {"/"}, {}, {}, {{"f/", 4}}},
      {"repeats collapse", false, true, {}, {}, {"a", "a"}, {"a"}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    ClockMap merged;
    StringList out = pm::merge_set_with_removals("f", c.folded, c.propagate, with_clocks(c.c1), with_clocks(c.c2),
                                                 c.a, c.b, merged);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(merged, c.clocks) << c.name;
  }
}

TEST(PerKeyMapMerge, Cases) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    ClockMap c1, c2;
    M a, b, out;
    ClockMap clocks;
  };
  const Case cases[] = {
      {"key only in the second, no clocks: added", {}, {}, {}, {{"k", "v"}}, {{"k", "v"}}, {}},
      {"key only in the first, newer removal", {{"m/k", 5}}, {{"m/k", 9}}, {{"k", "v"}}, {}, {}, {{"m/k", 9}}},
      {"both empty", {}, {}, {}, {}, {}, {}},
      {"both hold: greater clock", {{"m/k", 2}}, {{"m/k", 1}}, {{"k", "a"}}, {{"k", "b"}}, {{"k", "a"}},
       {{"m/k", 2}}},
      // In the tie texts the quotation mark becomes \" (0x5C) against # (0x23).
      {"tie by JSON literal", {}, {}, {{"k", "a#"}}, {{"k", "a\""}}, {{"k", "a\""}}, {}},
      // The removal clock of a key neither map holds is carried forward, so a
      // third copy that still holds the key cannot bring it back.
      {"removal clock of an absent key is kept", {{"m/gone", 8}}, {}, {}, {}, {}, {{"m/gone", 8}}},
  };
  for (const Case& c : cases) {
    ClockMap merged;
    EXPECT_EQ(pm::merge_per_key_map("m", c.c1, c.c2, c.a, c.b, merged), c.out) << c.name;
    EXPECT_EQ(merged, c.clocks) << c.name;
  }
}

// The fault the carried clocks close: a removal on one device, relayed
// through a copy that never held the key, must still beat a third copy.
TEST(PerKeyMapMerge, RemovalSurvivesARelayThatNeverHeldTheKey) {
  PrefsView a, b, c;
  a.device_names = {};
  a.field_clocks = {{"device_names/d1", 10}};  // removed at 10
  c.device_names = {{"d1", "Laptop"}};
  c.field_clocks = {{"device_names/d1", 5}};
  const PrefsView relayed = pm::merge_prefs(b, a);  // b holds nothing of d1
  EXPECT_EQ(relayed.field_clocks.at("device_names/d1"), 10u);
  const PrefsView out = pm::merge_prefs(c, relayed);
  EXPECT_FALSE(out.device_names.contains("d1"));
  // Associativity with the direct path.
  EXPECT_EQ(pm::shared_subset_hash(out), pm::shared_subset_hash(pm::merge_prefs(pm::merge_prefs(c, a), b)));
}

// ---- whole records ----------------------------------------------------------

TEST(MergePrefs, EdgeCases) {
  {  // equal records: only the shared rules' non-zero clocks survive
    PrefsView v;
    v.date_format = "x";
    v.theme = protocol::prefs::ThemeChoice::Dark;
    v.field_clocks = {{"date_format", 4}, {"theme", 9}, {"stray", 1}};
    const PrefsView m = pm::merge_prefs(v, v);
    EXPECT_EQ(m.field_clocks, (ClockMap{{"date_format", 4}}));
    PrefsView expect = prefs_copy::copy_of(v);
    expect.field_clocks = m.field_clocks;
    EXPECT_TRUE(m == expect);
  }
  {  // an absent value with a newer clock wins
    PrefsView l, p;
    l.date_format = "YYYY";
    p.field_clocks = {{"date_format", 2}};
    EXPECT_EQ(pm::merge_prefs(l, p).date_format, std::nullopt);
  }
  {  // never stamped: true wins, present wins, greater literal wins
    PrefsView l, p;
    l.auto_tag_enabled = false;
    p.auto_tag_enabled = true;
    p.label = "L";
    l.icon = "a";
    p.icon = "b";
    const PrefsView m = pm::merge_prefs(l, p);
    EXPECT_TRUE(m.auto_tag_enabled);
    EXPECT_EQ(m.label, "L");
    EXPECT_EQ(m.icon, "b");
    EXPECT_TRUE(m.field_clocks.empty());
  }
  {  // archive_disabled on equal clocks: true > false > absent
    PrefsView l, p;
    l.archive_disabled = false;
    p.archive_disabled = true;
    EXPECT_EQ(pm::merge_prefs(l, p).archive_disabled, true);
    l.archive_disabled = std::nullopt;
    p.archive_disabled = false;
    EXPECT_EQ(pm::merge_prefs(l, p).archive_disabled, false);
  }
  {  // device-local fields stay, their pulled clocks are dropped
    PrefsView l, p;
    l.theme = protocol::prefs::ThemeChoice::Light;
    p.theme = protocol::prefs::ThemeChoice::Amoled;
    p.ai_provider_consent = "openrouter@device";
    p.field_clocks = {{"theme", 99}, {"ai_provider_consent", 99}};
    const PrefsView m = pm::merge_prefs(l, p);
    EXPECT_EQ(m.theme, protocol::prefs::ThemeChoice::Light);
    EXPECT_EQ(m.ai_provider_consent, std::nullopt);
    EXPECT_TRUE(m.field_clocks.empty());
  }
  {  // home cards: the empty list beats the absent one on a tie
    PrefsView l, p;
    p.home_cards.emplace();
    EXPECT_TRUE(pm::merge_prefs(l, p).home_cards.has_value());
    EXPECT_TRUE(pm::merge_prefs(p, l).home_cards.has_value());
  }
  {  // saved views and opaque entries travel together, never mixed
    PrefsView l, p;
    l.saved_views.push_back({});
    l.saved_views.back().id = "a";
    l.saved_views.back().name = "Local";
    p.opaque_saved_views.push_back({"z", R"({"id":"z","view_type":"later"})"});
    const PrefsView m = pm::merge_prefs(l, p);
    const PrefsView m2 = pm::merge_prefs(p, l);
    EXPECT_EQ(m.saved_views, m2.saved_views);
    EXPECT_EQ(m.opaque_saved_views, m2.opaque_saved_views);
    EXPECT_TRUE((m.saved_views == l.saved_views && m.opaque_saved_views == l.opaque_saved_views) ||
                (m.saved_views == p.saved_views && m.opaque_saved_views == p.opaque_saved_views));
  }
}

// The provider API key belongs to the device that holds it: a pulled key is
// never adopted, whatever clocks say, and the local key is never replaced.
TEST(MergePrefs, ProviderKeyIsDeviceLocal) {
  struct Case {
    bool local_has, pulled_has;
    std::uint64_t pulled_clock;
  };
  for (const Case c : {Case{false, true, 0}, Case{false, true, 99}, Case{true, true, 99}, Case{true, false, 99}}) {
    PrefsView l, p;
    if (c.local_has) l.ai_provider_key.emplace("sk-local");
    if (c.pulled_has) p.ai_provider_key.emplace("sk-zzz-owner");
    p.field_clocks = {{"ai_provider_key", c.pulled_clock}};
    const PrefsView m = pm::merge_prefs(l, p);
    ASSERT_EQ(m.ai_provider_key.has_value(), c.local_has);
    if (c.local_has) {
      EXPECT_EQ(m.ai_provider_key->view(), "sk-local");
    }
    EXPECT_FALSE(m.field_clocks.contains("ai_provider_key"));
  }
  EXPECT_EQ(reg::class_of("ai_provider_key")->kind, reg::ClassKind::DeviceLocal);
}

// ---- registry ---------------------------------------------------------------

TEST(Registry, RowsAndLookup) {
  std::map<std::string, int> by_kind;
  std::set<std::string_view> names;
  for (const reg::Row& row : reg::CLASSIFICATION) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    by_kind[reg::to_string(row.cls)]++;
  }
  EXPECT_EQ(names.size(), 85u);
  EXPECT_EQ(by_kind["DeviceLocal"], 49);
  EXPECT_EQ(by_kind["MergeMetadata"], 1);
  EXPECT_EQ(by_kind["Shared(ScalarLww)"], 18);
  EXPECT_EQ(by_kind["Shared(SequenceLww)"], 3);
  EXPECT_EQ(by_kind["Shared(WholeValueLww)"], 2);
  EXPECT_EQ(by_kind["Shared(PerKeyMapMerge)"], 6);
  EXPECT_EQ(by_kind["Shared(SetUnion { folded: true, removals_propagate: false })"], 2);
  EXPECT_EQ(by_kind["Shared(SetUnion { folded: true, removals_propagate: true })"], 3);
  EXPECT_EQ(by_kind["Shared(SetUnion { folded: false, removals_propagate: true })"], 1);

  EXPECT_EQ(reg::class_of("ai_enabled")->kind, reg::ClassKind::DeviceLocal);
  EXPECT_FALSE(reg::class_of("AI_ENABLED"));
  EXPECT_FALSE(reg::class_of("ai_enabled "));
  EXPECT_EQ(reg::class_of("field_clocks")->kind, reg::ClassKind::MergeMetadata);

  // Every field of the record's JSON form has a row, and nothing else does.
  const nlohmann::json form = protocol::prefs::prefs_json_value(PrefsView{});
  for (const auto& [key, value] : form.items()) EXPECT_TRUE(reg::class_of(key)) << key;
  EXPECT_EQ(form.size() + 1, reg::CLASSIFICATION.size());  // + ai_provider_key
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field's value in the record's JSON form; the provider key, which that
// form leaves out, as its text.
nlohmann::json value_of(const PrefsView& v, const std::string& field) {
  if (field == "ai_provider_key")
    return v.ai_provider_key ? nlohmann::json(std::string(v.ai_provider_key->view())) : nlohmann::json();
  return protocol::prefs::prefs_json_value(v).at(field);
}

// For every row: the pulled record differs from the local one in that field
// alone (a value of the kitchen-sink record), carries a newer whole-field
// clock and a removal clock under the field's prefix. What the merge keeps
// tells its rule, which must be the registry's.
TEST(Registry, MergeAgreesOnEveryRow) {
  const std::string sink_text =
      read_file(std::string(KELO_TEST_DATA_DIR) + "/../../../protocol/tests/data/prefs_kitchen_sink.json");
  const nlohmann::json sink = nlohmann::json::parse(sink_text);
  const auto default_text = protocol::prefs::canonical_json_encode(PrefsView{});
  auto local_view = protocol::prefs::canonical_json_decode(std::string_view(default_text));
  ASSERT_TRUE(local_view);
  const nlohmann::json local_text = nlohmann::json::parse(std::string_view(default_text));

  int checked = 0;
  for (const reg::Row& row : reg::CLASSIFICATION) {
    const std::string field(row.name);
    if (field == "field_clocks") {  // the clock map itself: what the other rows check
      EXPECT_EQ(row.cls.kind, reg::ClassKind::MergeMetadata);
      continue;
    }
    SCOPED_TRACE(field);
    nlohmann::json pulled_text = local_text;
    pulled_text[field] = sink.at(field);
    pulled_text["field_clocks"] = {{field, 100}, {field + "/zz-removed", 50}};
    auto pulled = protocol::prefs::canonical_json_decode(protocol::prefs::compact_json_text(pulled_text));
    ASSERT_TRUE(pulled);

    const PrefsView m = pm::merge_prefs(*local_view, *pulled);
    const nlohmann::json got = value_of(m, field);
    const nlohmann::json want_local = value_of(*local_view, field);
    const nlohmann::json want_pulled = value_of(*pulled, field);
    ASSERT_NE(want_local, want_pulled);
    const bool whole = m.field_clocks.contains(field);
    const bool prefix = m.field_clocks.contains(field + "/zz-removed");
    switch (row.cls.kind) {
      case reg::ClassKind::DeviceLocal:
        EXPECT_EQ(got, want_local);
        EXPECT_TRUE(m.field_clocks.empty());
        break;
      case reg::ClassKind::MergeMetadata:
        break;
      case reg::ClassKind::Shared:
        EXPECT_EQ(got, want_pulled);
        switch (row.cls.rule.kind) {
          case reg::RuleKind::ScalarLww:
          case reg::RuleKind::SequenceLww:
          case reg::RuleKind::WholeValueLww:
            EXPECT_TRUE(whole && !prefix);
            break;
          case reg::RuleKind::PerKeyMapMerge:
            EXPECT_TRUE(!whole && prefix);
            break;
          case reg::RuleKind::SetUnion:
            EXPECT_FALSE(whole);
            EXPECT_EQ(prefix, row.cls.rule.removals_propagate);
            break;
        }
        break;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 84);
}

}  // namespace

}  // namespace prefs_merge_test
