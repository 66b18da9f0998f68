// Seeded property test of the preference merge over two and three devices:
// small value pools and a narrow clock range make ties, removals and
// respellings common. The shared subset must not depend on the merge order
// (commutative, associative), merging again must change nothing, and devices
// that sync through one server must end with the same shared state.
// g++ 12 takes assignments to the optional members of a fresh PrefsView for
// reads of an unset payload; none happens.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <random>

#include <gtest/gtest.h>

#include "plugins/sync/cycle/prefs_merge.hpp"
#include "prefs_copy.hpp"

namespace prefs_convergence_test {

namespace {

namespace pm = kelo_core::plugins::sync::prefs_merge;
using pm::PrefsView;
using pm::StringList;

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }
  std::uint64_t clock() { return static_cast<std::uint64_t>(pick(4)); }  // 0 = none

  std::optional<std::string> opt_text() {
    static const char* pool[] = {"", "a", "b", "\"q", "\xC3\xA9"};
    const int i = pick(6);
    return i == 5 ? std::nullopt : std::optional<std::string>(pool[i]);
  }
  StringList subset(const std::vector<std::string>& pool) {
    StringList out;
    for (const auto& e : pool)
      if (pick(3) == 0) out.push_back(e);
    return out;
  }
  template <class V, class F>
  std::map<std::string, V> map(F value) {
    std::map<std::string, V> out;
    for (const char* k : {"k1", "k2", "k3"})
      if (coin()) out[k] = value();
    return out;
  }

  PrefsView record() {
    static const std::vector<std::string> folders = {"a", "A", "a/b", "A//b/", "c", "/"};
    static const std::vector<std::string> langs = {"en", "de", "fr"};
    PrefsView v;
    v.ai_provider = opt_text();
    v.date_format = opt_text();
    v.label = opt_text();
    v.icon = opt_text();
    if (coin()) v.archive_disabled = coin();
    v.auto_tag_enabled = coin();
    v.show_task_marker = coin();
    v.favorites = subset(langs);
    v.view_order = subset(folders);
    if (pick(3) == 0) {
      v.home_cards.emplace();
      if (coin()) v.home_cards->push_back({"c1", "notes", static_cast<std::uint8_t>(1 + pick(2)), {}});
    }
    if (coin()) {
      protocol::prefs::ColorGroup g;
      g.id = "g";
      g.name = coin() ? "x" : "y";
      g.color = "#fff";
      v.color_groups.push_back(g);
    }
    if (coin()) {
      protocol::prefs::SavedView view;
      view.id = "v1";
      view.name = coin() ? "A" : "B";
      v.saved_views.push_back(view);
    }
    if (pick(3) == 0) v.opaque_saved_views.push_back({"z", R"({"id":"z","view_type":"later"})"});
    v.device_names = map<std::string>([&] { return std::string(coin() ? "Laptop" : "Desk"); });
    v.item_colors = map<std::string>([&] { return opt_text().value_or("none"); });
    v.item_order = map<StringList>([&] { return subset(langs); });
    v.archived_folders = subset(folders);
    v.ai_excluded_folders = subset(folders);
    v.spell_languages = subset(langs);
    // Device-local values, which every merge takes from the first record.
    v.theme = static_cast<protocol::prefs::ThemeChoice>(pick(3));
    if (coin()) v.ai_provider_key.emplace(coin() ? "sk-1" : "sk-2");
    // Clocks, also for items the record does not hold (removal clocks).
    for (const char* k : {"ai_provider", "date_format", "label", "icon", "archive_disabled", "auto_tag_enabled",
                          "show_task_marker", "favorites", "view_order", "home_cards", "color_groups",
                          "saved_views", "theme"})
      if (const auto c = clock()) v.field_clocks[k] = c;
    for (const char* k : {"device_names/k1", "device_names/k2", "item_colors/k1", "item_colors/k3",
                          "item_order/k2", "archived_folders/a/", "archived_folders/c/", "archived_folders/a/b/",
                          "archived_folders/", "spell_languages/en", "spell_languages/fr"})
      if (const auto c = clock()) v.field_clocks[k] = c;
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

std::string h(const PrefsView& v) { return pm::shared_subset_hash(v); }

TEST(PrefsConvergence, TwoDevices) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Gen g(seed);
    const PrefsView a = g.record();
    const PrefsView b = g.record();
    const PrefsView ab = pm::merge_prefs(a, b);
    const PrefsView ba = pm::merge_prefs(b, a);
    ASSERT_EQ(h(ab), h(ba)) << "seed " << seed;
    // Merging again, with itself or with either input, changes nothing.
    EXPECT_TRUE(pm::merge_prefs(ab, ab) == ab) << "seed " << seed;
    EXPECT_TRUE(pm::merge_prefs(ab, a) == ab) << "seed " << seed;
    EXPECT_TRUE(pm::merge_prefs(ab, b) == ab) << "seed " << seed;
    EXPECT_EQ(h(pm::merge_prefs(a, ab)), h(ab)) << "seed " << seed;
    // The first record's device-local values, provider key included.
    EXPECT_EQ(ab.theme, a.theme);
    EXPECT_TRUE(ab.ai_provider_key == a.ai_provider_key);
  }
}

// Which spelling of a folded folder represents it may depend on the order of
// three-way merges (a spelling from a copy whose element was dropped on one
// path meets the kept one on the other); the folders themselves may not.
std::string h_by_identity(PrefsView v) {
  for (StringList* set : {&v.ai_excluded_folders, &v.archived_folders}) {
    StringList ids;
    for (const auto& [id, rep] : pm::set_by_identity(true, *set)) ids.push_back(id);
    *set = ids;
  }
  return h(v);
}

TEST(PrefsConvergence, ThreeDevicesAssociate) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Gen g(seed * 7919);
    const PrefsView a = g.record();
    const PrefsView b = g.record();
    const PrefsView c = g.record();
    const std::string left = h_by_identity(pm::merge_prefs(pm::merge_prefs(a, b), c));
    ASSERT_EQ(left, h_by_identity(pm::merge_prefs(a, pm::merge_prefs(b, c)))) << "seed " << seed;
    ASSERT_EQ(left, h_by_identity(pm::merge_prefs(pm::merge_prefs(c, a), b))) << "seed " << seed;
    ASSERT_EQ(left, h_by_identity(pm::merge_prefs(b, pm::merge_prefs(c, a)))) << "seed " << seed;
  }
}

// Three devices edit and sync through one server copy in a random order; once
// each has synced twice with no edits in between, all hold the server's
// shared state.
TEST(PrefsConvergence, ThreeDevicesSyncThroughAServer) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    Gen g(seed * 104729);
    std::vector<PrefsView> device;
    for (int i = 0; i < 3; ++i) device.push_back(g.record());
    PrefsView server = g.record();
    std::uint64_t wall = 10;
    for (int step = 0; step < 12; ++step) {
      const int d = g.pick(3);
      if (g.coin()) {  // a local edit stamped by a clock that may run behind
        const PrefsView old = prefs_copy::copy_of(device[d]);
        const PrefsView edit = g.record();
        device[d].date_format = edit.date_format;
        device[d].device_names = edit.device_names;
        device[d].archived_folders = edit.archived_folders;
        device[d].favorites = edit.favorites;
        pm::stamp_changed_shared_fields(old, device[d], wall - static_cast<std::uint64_t>(g.pick(8)));
      } else {
        device[d] = pm::merge_prefs(device[d], server);
        server = prefs_copy::copy_of(device[d]);
      }
      wall += 3;
    }
    for (int round = 0; round < 2; ++round)
      for (auto& dev : device) {
        dev = pm::merge_prefs(dev, server);
        server = prefs_copy::copy_of(dev);
      }
    for (const auto& dev : device) EXPECT_EQ(h(dev), h(server)) << "seed " << seed;
  }
}

}  // namespace

}  // namespace prefs_convergence_test
