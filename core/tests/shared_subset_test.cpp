// Clock stamps of a local preference write and the shared-subset digest.
// g++ 12 takes assignments to the optional members of a fresh PrefsView for
// reads of an unset payload; none happens.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../protocol/tests/prefs_test_gen.hpp"
#include "plugins/sync/cycle/prefs_merge.hpp"
#include "prefs_copy.hpp"
#include "protocol/prefs/record_json.hpp"

namespace shared_subset_test {

namespace {

namespace pm = kelo_core::plugins::sync::prefs_merge;
using pm::ClockMap;
using pm::PrefsView;

constexpr std::uint64_t kNow = 1'000;

struct StampCase {
  const char* name;
  std::function<void(PrefsView&)> before;  // shapes the old record
  std::function<void(PrefsView&)> change;  // the write
  ClockMap stamped;                        // clocks the write adds or replaces
  bool digest_changes;
};

TEST(StampAndDigest, Cases) {
  auto none = [](PrefsView&) {};
  const StampCase cases[] = {
      {"device-local only", none, [](PrefsView& v) { v.theme = protocol::prefs::ThemeChoice::Dark; }, {}, false},
      {"scalar", none, [](PrefsView& v) { v.date_format = "DD"; }, {{"date_format", kNow}}, true},
      {"scalar cleared", [](PrefsView& v) { v.date_format = "DD"; }, [](PrefsView& v) { v.date_format.reset(); },
       {{"date_format", kNow}}, true},
      {"sequence reordered", [](PrefsView& v) { v.favorites = {"a", "b"}; },
       [](PrefsView& v) { v.favorites = {"b", "a"}; }, {{"favorites", kNow}}, true},
      {"set element added", none, [](PrefsView& v) { v.spell_languages = {"en-GB"}; },
       {{"spell_languages/en-GB", kNow}}, true},
      {"set element removed", [](PrefsView& v) { v.spell_languages = {"en-GB"}; },
       [](PrefsView& v) { v.spell_languages.clear(); }, {{"spell_languages/en-GB", kNow}}, true},
      {"folded respelling", [](PrefsView& v) { v.archived_folders = {"Projects/Work"}; },
       [](PrefsView& v) { v.archived_folders = {"Projects/Work", "projects//work/"}; }, {}, true},
      {"folded removal", [](PrefsView& v) { v.deliberate_folders = {"Projects/Work"}; },
       [](PrefsView& v) { v.deliberate_folders.clear(); }, {{"deliberate_folders/projects/work/", kNow}}, true},
      {"exclusion list: no clock", none, [](PrefsView& v) { v.ai_excluded_folders = {"x"}; }, {}, true},
      {"map key changed", [](PrefsView& v) { v.device_names = {{"a", "1"}, {"b", "2"}}; },
       [](PrefsView& v) { v.device_names["a"] = "9"; }, {{"device_names/a", kNow}}, true},
      {"map key added and removed", [](PrefsView& v) { v.item_colors = {{"a", "red"}}; },
       [](PrefsView& v) { v.item_colors = {{"b", "red"}}; }, {{"item_colors/a", kNow}, {"item_colors/b", kNow}},
       true},
      {"list map value", none, [](PrefsView& v) { v.item_order["f/"] = {"n1"}; }, {{"item_order/f/", kNow}}, true},
      {"provider key alone", none, [](PrefsView& v) { v.ai_provider_key.emplace("sk-new"); }, {}, false},
      {"clocks alone", none, [](PrefsView& v) { v.field_clocks["label"] = 3; }, {}, true},
      // A clock already ahead of the writer's wall clock: the new stamp goes
      // one past it, so this edit still beats the value it replaced.
      {"stamp never goes back", [](PrefsView& v) { v.field_clocks["label"] = 5'000; },
       [](PrefsView& v) { v.label = "L"; }, {{"label", 5'001}}, true},
  };
  for (const StampCase& c : cases) {
    PrefsView old;
    c.before(old);
    PrefsView updated = prefs_copy::copy_of(old);
    c.change(updated);
    const ClockMap clocks_before = updated.field_clocks;
    pm::stamp_changed_shared_fields(old, updated, kNow);
    ClockMap want = clocks_before;
    for (const auto& [k, v] : c.stamped) want[k] = v;
    EXPECT_EQ(updated.field_clocks, want) << c.name;
    EXPECT_EQ(pm::shared_subset_hash(old) != pm::shared_subset_hash(updated), c.digest_changes) << c.name;
  }
}

TEST(StampAndDigest, StampTime) {
  EXPECT_EQ(pm::stamp_time(100, 0), 100u);
  EXPECT_EQ(pm::stamp_time(100, 99), 100u);
  EXPECT_EQ(pm::stamp_time(100, 100), 101u);
  EXPECT_EQ(pm::stamp_time(100, 500), 501u);
  EXPECT_EQ(pm::stamp_time(0, UINT64_MAX), UINT64_MAX);
}

TEST(StampAndDigest, DigestOfTheDefaultRecord) {
  // Python's hashlib over the 37-member object of the default record (the
  // test below checks the same construction for random records). The
  // provider key never moves the digest.
  const std::string digest = pm::shared_subset_hash(PrefsView{});
  EXPECT_EQ(digest, "bedc43bc3b592a12ef66481c72a4e45b7f57536faa39bdfbb507bcd4fe6a88cb");
  PrefsView v;
  v.ai_provider_key.emplace("sk-anything");
  EXPECT_EQ(pm::shared_subset_hash(v), digest);
}

// Python's json and hashlib rebuild the hashed object from each record's JSON
// form and must reach the same digest.
TEST(StampAndDigest, DigestAgreesWithPython) {
  const std::string path = ::testing::TempDir() + "shared_subset_records." + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << protocol::prefs::prefs_json_text(PrefsView{}) << "\t" << pm::shared_subset_hash(PrefsView{}) << "\n";
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
      prefs_test::Gen g(seed, /*stable=*/true);
      const PrefsView v = g.record();
      out << protocol::prefs::prefs_json_text(v) << "\t" << pm::shared_subset_hash(v) << "\n";
    }
  }
  const std::string cmd =
      "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/shared_subset_hash.py' '" + path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(path.c_str());
}

}  // namespace

}  // namespace shared_subset_test
