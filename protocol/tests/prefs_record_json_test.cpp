// The JSON form of the preference record (what the web UI receives and the
// sync merge hashes): member set and order, null against empty, and what it
// must never carry.
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "prefs_test_records.hpp"
#include "protocol/prefs/record_json.hpp"
#include "testkit/temp_dir.hpp"

namespace prefs_record_json_test {

namespace {

using protocol::prefs::prefs_json_text;
using protocol::prefs::prefs_json_value;
using protocol::prefs::PrefsView;

// Pins the JSON form of a preference record, both as text and as a tree. The text keeps
// declaration order and is held against a golden file, the tree sorts its keys, and both must
// carry the same data. Further tests set records against each other and check whether the JSON
// shows the difference: absent against empty does, a secret does not. The last two cover cloning
// and wiping, where the tree is used to look for text left behind.
std::string read_data(const std::string& name) {
  return testkit::read_text(std::string(KELO_TEST_DATA_DIR) + "/" + name);
}

// Golden text built by Python in declaration order (tests/data/prefs_golden.py).
TEST(PrefsRecordJson, DefaultRecordMatchesGolden) {
  const std::string golden = read_data("prefs_default_record.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(prefs_json_text(PrefsView{}), golden);
  // The default record already has all 84 members, with null for unset ones, and the kitchen-sink
  // record must give the same count, so a new member changes both numbers and the golden text.
  EXPECT_EQ(prefs_json_value(PrefsView{}).size(), 84u);
}

TEST(PrefsRecordJson, SecretsAndOpaqueViewsStayOut) {
  PrefsView a;
  PrefsView b;
  b.ai_provider_key.emplace("sk-live-secret");
  b.opaque_saved_views.push_back({"v9", R"({"id":"v9","view_type":"gallery"})"});
  protocol::prefs::PairedExtension ext;
  ext.extension_id = "ext";
  ext.token_value = kelo::SecretString("pairing-token");
  b.paired_extensions.push_back(ext.clone());
  a.paired_extensions.push_back(ext.clone());
  a.paired_extensions[0].token_value = kelo::SecretString("other-token");

  EXPECT_NE(a, b);
  const std::string ta = prefs_json_text(a);
  // The two records differ in key, opaque view and token and compare unequal, yet their text must
  // match byte for byte, so nothing in it can depend on those three.
  EXPECT_EQ(ta, prefs_json_text(b));
  EXPECT_EQ(ta.find("sk-live-secret"), std::string::npos);
  EXPECT_EQ(prefs_json_text(b).find("token"), std::string::npos);
  EXPECT_EQ(prefs_json_text(b).find("v9"), std::string::npos);
  EXPECT_FALSE(prefs_json_value(b).contains("ai_provider_key"));
  EXPECT_FALSE(prefs_json_value(b).contains("opaque_saved_views"));
}

TEST(PrefsRecordJson, AbsentDiffersFromEmptyAndFromZero) {
  PrefsView empty_ribbon;
  empty_ribbon.ribbon_items.emplace();
  PrefsView empty_cards;
  empty_cards.home_cards.emplace();
  PrefsView zero;
  zero.auto_lock_seconds = 0;
  const auto base = prefs_json_value(PrefsView{});
  EXPECT_NE(empty_ribbon, PrefsView{});
  // base is const, and reading a missing key from a const json object is undefined, so this relies
  // on unset members being present as null.
  EXPECT_TRUE(base["ribbon_items"].is_null());
  EXPECT_EQ(prefs_json_value(empty_ribbon)["ribbon_items"], nlohmann::json::array());
  EXPECT_NE(empty_cards, PrefsView{});
  EXPECT_EQ(prefs_json_value(empty_cards)["home_cards"], nlohmann::json::array());
  EXPECT_NE(zero, PrefsView{});
  EXPECT_EQ(prefs_json_value(zero)["auto_lock_seconds"], 0);
  EXPECT_TRUE(base["auto_lock_seconds"].is_null());
}

TEST(PrefsRecordJson, ListOrderMattersAndMapsAreByteOrdered) {
  PrefsView a;
  a.favorites = {"x", "y"};
  PrefsView b;
  b.favorites = {"y", "x"};
  EXPECT_NE(a, b);

  PrefsView m;
  // Capital B is hex 42 and small a is hex 61, so B comes first however the map was filled.
  m.item_colors = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
  const std::string text = prefs_json_text(m);
  EXPECT_NE(text.find(R"("item_colors":{"B":"3","a":"2","b":"1"})"), std::string::npos);
}

TEST(PrefsRecordJson, TextKeepsDeclarationOrderTreeSortsKeys) {
  const PrefsView sink = prefs_test::kitchen_sink();
  const std::string text = prefs_json_text(sink);
  // Declaration order: the landmark flag opens the object, view_order closes it.
  EXPECT_EQ(text.rfind("{\"screen_capture_protection\":false,\"show_note_timestamps\":false", 0), 0u);
  EXPECT_NE(text.find(R"("editor_layout":{"left_width":240,"right_width":300,"left_collapsed":false,"right_collapsed":true})"),
            std::string::npos);
  EXPECT_NE(text.find("\"theme\":\"amoled\""), std::string::npos);
  EXPECT_NE(text.find("\"device_names\":{\"00ff\":\"Laptop \xC3\xA9\",\"a1b2\":\"Desk\\ttop\\u0001\"}"),
            std::string::npos);
  // Stored values are shown as stored: no normalisation, no set sorting.
  EXPECT_NE(text.find("\"ai_excluded_folders\":[\"b\",\"a\",\"b\",\"e\xCC\x81\"]"), std::string::npos);

  const nlohmann::json tree = prefs_json_value(sink);
  EXPECT_EQ(tree.size(), 84u);
  EXPECT_EQ(tree.begin().key(), "active_workspace");
  EXPECT_EQ(tree["editor_layout"].begin().key(), "left_collapsed");
  EXPECT_EQ(nlohmann::json::parse(text), tree);
  const std::string sorted = protocol::prefs::compact_json_text(tree);
  EXPECT_EQ(sorted.rfind("{\"active_workspace\":\"Work Space\",\"ai_enabled\":true,", 0), 0u);
  EXPECT_NE(sorted.find(R"("editor_layout":{"left_collapsed":false,"left_width":240,"right_collapsed":true,"right_width":300})"),
            std::string::npos);
}

TEST(PrefsRecordJson, InvalidUtf8NeverThrows) {
  PrefsView v;
  v.label.emplace("bad\xC3");
  EXPECT_NE(prefs_json_text(v).find("\"label\":\"bad\xC3\""), std::string::npos);
  // A lone C3 opens a two-byte sequence that is never completed. The dump of nlohmann throws on
  // such text by default, so compact_json_text has to deal with it in another way.
  EXPECT_NO_THROW(protocol::prefs::compact_json_text(prefs_json_value(v)));
}

TEST(PrefsRecordJson, CopyIsDeepAndEqual) {
  PrefsView a = prefs_test::kitchen_sink();
  a.opaque_saved_views.push_back({"v9", "{}"});
  PrefsView b = a.clone();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.ai_provider_key);
  EXPECT_EQ(b.ai_provider_key->view(), a.ai_provider_key->view());
  // Equal content at different addresses: wiping or replacing the key in one record must not touch
  // the other.
  EXPECT_NE(b.ai_provider_key->data(), a.ai_provider_key->data());
  b.ai_provider_key.emplace("changed");
  EXPECT_NE(a, b);
  b = a.clone();
  b.opaque_saved_views.clear();
  EXPECT_NE(a, b);
}

// After the wipe no text of any kind is left: every text member, list and
// map is empty, whatever its nesting; only flags, numbers and the built-in
// theme's name stay.
TEST(PrefsRecordJson, WipeLeavesNoText) {
  PrefsView v = prefs_test::kitchen_sink();
  v.home_cards = {{"card", "notes", 2, {{"folder", "Inbox"}}}};
  v.paired_extensions.push_back({"ext-1", kelo::SecretString("token"), false, 7});
  // Without content here the emptiness checks after the wipe would pass while proving nothing.
  ASSERT_FALSE(v.saved_views.empty());
  ASSERT_FALSE(v.opaque_saved_views.empty());
  protocol::prefs::wipe_prefs_view(v);
  const auto json = prefs_json_value(v);
  for (const auto& [key, value] : json.items()) {
    if (value.is_string()) {
      EXPECT_EQ(key, "theme") << value;
    }
    // The editor layout is exempt because its widths and flags stay after a wipe; the branch below
    // checks that none of its members is text.
    if (value.is_array() || (value.is_object() && key != "editor_layout")) {
      EXPECT_TRUE(value.empty()) << key;
    }
    if (key == "editor_layout") {
      for (const auto& member : value) EXPECT_FALSE(member.is_string()) << key;
    }
  }
  // Checked on the record itself, as the JSON leaves out the key and the opaque views and could
  // not show what remains of them.
  EXPECT_FALSE(v.ai_provider_key);
  EXPECT_TRUE(v.opaque_saved_views.empty());
  EXPECT_TRUE(v.paired_extensions.empty());
}

}  // namespace

}  // namespace prefs_record_json_test
