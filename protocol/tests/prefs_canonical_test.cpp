// The canonical preference text: exact bytes of the writer, the scanner's
// rules and refusals, and round trips of whole records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include <unistd.h>

#include "prefs_test_gen.hpp"
#include "prefs_test_records.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/codec.hpp"
#include "testkit/temp_dir.hpp"

namespace prefs_canonical_test {

namespace {

using protocol::prefs::canonical_json_decode;
using protocol::prefs::canonical_json_encode;
using protocol::prefs::PrefsView;
using protocol::prefs::ThemeChoice;
using protocol::prefs::view_of;

// Checks the canonical preference text from both sides. Writer tests set fields on a default
// PrefsView and compare the whole encoded string, while scanner tests feed hand-written texts to
// canonical_json_decode and look at the record or the refusal. Random records then tie the two
// together by round trip, and a Python script judges the same writer from outside. The computed
// lengths in the codec are held to the real size of the text throughout.
std::string encode(const PrefsView& v) { return std::string(view_of(canonical_json_encode(v))); }

std::string read_data(const std::string& name) {
  return testkit::read_text(std::string(KELO_TEST_DATA_DIR) + "/" + name);
}

// The whole text of a default record. Its one member is the landmark the scanner needs: members
// that sort before it are read ahead of it, and the tail members follow it.
const std::string kFresh = R"({"screen_capture_protection":true})";

TEST(PrefsCanonical, FreshRecordIsTheLandmarkAlone) {
  EXPECT_EQ(encode(PrefsView{}), kFresh);
  EXPECT_EQ(kFresh.size(), 34u);
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(PrefsView{}), 34u);
  PrefsView off;
  // The landmark is written for either value, unlike the flags that are left out at their default.
  // "false" is one letter longer than "true", hence 35 bytes against 34.
  off.screen_capture_protection = false;
  EXPECT_EQ(encode(off), R"({"screen_capture_protection":false})");
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(off), 35u);
  auto back = canonical_json_decode(kFresh);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PrefsView{});
}

// The golden text is Python's json.dumps(sort_keys=True, separators=(',',
// ':'), ensure_ascii=False) of the same values (tests/data/prefs_golden.py).
TEST(PrefsCanonical, KitchenSinkMatchesPythonSortedCompactJson) {
  const std::string golden = read_data("prefs_kitchen_sink.json");
  ASSERT_FALSE(golden.empty());
  const PrefsView sink = prefs_test::kitchen_sink();
  EXPECT_EQ(encode(sink), golden);
  // The length comes from its own function, so it has to follow each escaping, sorting and
  // composing rule of the writer to the byte.
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(sink), golden.size());
  EXPECT_EQ(encode(sink), encode(sink));

  auto back = canonical_json_decode(golden);
  ASSERT_TRUE(back);
  // Decoding loses nothing that the writer would put out: the record read from the golden text
  // encodes to that text again.
  EXPECT_EQ(encode(*back), golden);
  // What the scanner hands back is the stored form: normalised and sorted.
  EXPECT_EQ(back->ai_excluded_folders, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  EXPECT_EQ(back->editor_font_family, "Caf\xC3\xA9");
  EXPECT_EQ(back->item_colors.at("\xC3\xA9"), "blue");
  ASSERT_TRUE(back->ai_provider_key);
  EXPECT_EQ(back->ai_provider_key->view(), "sk-\"secret\"\\key");
  // An empty list that is present differs from no list at all, so the optional must hold a value
  // here.
  EXPECT_EQ(back->home_cards, std::optional<std::vector<protocol::prefs::HomeCard>>(
                                  std::vector<protocol::prefs::HomeCard>{}));
}

// One edit to a default record and the complete text it must give. Because the whole text is
// compared, a member written by mistake fails the row too.
struct WriterCase {
  const char* name;
  std::function<void(PrefsView&)> set;
  std::string expected;
};

TEST(PrefsCanonical, WriterRules) {
  // In the folder_icons row both keys compose to the same é, so only one member can remain, and
  // the value of the later key is kept in composed form. In the item_colors row the order is by
  // byte: B is 0x42 and comes before a, 0x61.
  const std::vector<WriterCase> cases = {
      {"set sorted and deduplicated", [](PrefsView& v) { v.archived_folders = {"b", "a", "b"}; },
       R"({"archived_folders":["a","b"],"screen_capture_protection":true})"},
      {"ordered list keeps order and repeats", [](PrefsView& v) { v.favorites = {"b", "a", "b"}; },
       R"({"favorites":["b","a","b"],"screen_capture_protection":true})"},
      {"set elements differing only in normalisation collapse",
       [](PrefsView& v) { v.spell_languages = {"e\xCC\x81", "\xC3\xA9"}; },
       "{\"screen_capture_protection\":true,\"spell_languages\":[\"\xC3\xA9\"]}"},
      {"empty set left out", [](PrefsView& v) { v.deliberate_folders = {}; }, kFresh},
      {"map keys and values composed; later stored key wins",
       [](PrefsView& v) { v.folder_icons = {{"e\xCC\x81", "x"}, {"\xC3\xA9", "y\xCC\x81"}}; },
       "{\"folder_icons\":{\"\xC3\xA9\":\"\xC3\xBD\"},\"screen_capture_protection\":true}"},
      {"map members in byte order (B, a, b)",
       [](PrefsView& v) { v.item_colors = {{"b", "1"}, {"a", "2"}, {"B", "3"}}; },
       R"({"item_colors":{"B":"3","a":"2","b":"1"},"screen_capture_protection":true})"},
      {"list map keeps empty lists, set map sorts values",
       [](PrefsView& v) {
         // Inside a map an empty list is kept, as dropping it would lose the key; an empty set
         // that is a member of its own is left out. The value of "k" is a set, so y, x, y becomes
         // x, y.
         v.item_order = {{"f", {}}};
         v.keymap = {{"k", {"y", "x", "y"}}, {"e", {}}};
       },
       R"({"item_order":{"f":[]},"keymap":{"e":[],"k":["x","y"]},"screen_capture_protection":true})"},
      {"empty home-card list is written", [](PrefsView& v) { v.home_cards.emplace(); },
       R"({"home_cards":[],"screen_capture_protection":true})"},
      {"theme", [](PrefsView& v) { v.theme = ThemeChoice::Dark; },
       R"({"screen_capture_protection":true,"theme":"dark"})"},
      {"escapes: quote, backslash, controls; slash and non-ASCII as they are",
       [](PrefsView& v) { v.label = "q\"b\\s/\x01\x1f\b\t\n\f\r\x7F\xC3\xBC"; },
       "{\"label\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7F\xC3\xBC\","
       "\"screen_capture_protection\":true}"},
      {"u64 max and u32 zero",
       [](PrefsView& v) {
         // The largest u64 must appear digit for digit, which a detour through a double would
         // round. Zero seconds is a value of its own and is written, while an unset field is not.
         v.last_backup_at = 18446744073709551615ull;
         v.auto_lock_seconds = 0;
       },
       R"({"auto_lock_seconds":0,"last_backup_at":18446744073709551615,"screen_capture_protection":true})"},
      {"optional flags either way",
       [](PrefsView& v) {
         // These flags have three states. False is written like true, and only an unset flag is
         // left out.
         v.archive_disabled = false;
         v.spell_enabled = true;
       },
       R"({"archive_disabled":false,"screen_capture_protection":true,"spell_enabled":true})"},
      {"default-true flags written only when false",
       [](PrefsView& v) {
         // For these flags absence stands for true, so the writer only needs to record false.
         v.show_note_timestamps = false;
         v.transcription_enabled = false;
         v.reminders_enabled = false;
       },
       R"({"reminders_enabled":false,"screen_capture_protection":true,"show_note_timestamps":false,"transcription_enabled":false})"},
  };
  for (const auto& c : cases) {
    PrefsView v;
    c.set(v);
    EXPECT_EQ(encode(v), c.expected) << c.name;
  }
}

// The check runs only for texts that are expected to decode and do. Rows with ok set to false
// still need a callable, and no_check fills that place.
struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  std::function<void(const PrefsView&)> check;
};

void no_check(const PrefsView&) {}

TEST(PrefsCanonical, ScannerRules) {
  // The landmark without braces, so that a row can put members on either side of it. The side
  // matters: "label" is read before the landmark and makes the decode fail after it.
  const std::string L = R"("screen_capture_protection":true)";
  // The scanner goes by position and does not parse general JSON. Anchored members must stand
  // exactly where the cursor is, searched ones are looked for further on, and tail members may
  // come in any order. What a bad value does depends on the field: a horizon of 5000000000 is
  // clamped to 4294967295, but an auto lock of 4294967296 fails the whole record.
  const std::vector<DecodeCase> cases = {
      {"empty object has no landmark", "{}", false, no_check},
      {"space before the brace", " " + kFresh, false, no_check},
      {"newline after the brace", kFresh + "\n", false, no_check},
      {"landmark false alone", R"({"screen_capture_protection":false})", true,
       [](const PrefsView& v) {
         PrefsView want;
         want.screen_capture_protection = false;
         EXPECT_EQ(v, want);
       }},
      {"landmark true followed by a non-comma", R"({"screen_capture_protection":truex})", false,
       no_check},
      {"extra member first hides anchored members, not searched ones",
       "{\"zzz\":1,\"archive_disabled\":true,\"auto_tag_enabled\":true," + L + "}", true,
       [](const PrefsView& v) {
         // "zzz" stands where the anchored member is expected, so archive_disabled is never
         // recognised. auto_tag_enabled is searched for and is found behind it.
         EXPECT_FALSE(v.archive_disabled);
         EXPECT_TRUE(v.auto_tag_enabled);
       }},
      {"extra nested member among searched ones is passed over",
       "{\"auto_tag_enabled\":true,\"x\":{\"cli_enabled\":true,\"y\":[1,{\"a\":\"}\"}]},"
       "\"icon\":\"i\"," + L + "}",
       true,
       [](const PrefsView& v) {
         EXPECT_TRUE(v.auto_tag_enabled);
         // The cli_enabled inside "x" belongs to the nested object and must not count. The "}" in
         // the string must not end that object early either, or the icon after it would be
         // misread.
         EXPECT_FALSE(v.cli_enabled);
         EXPECT_EQ(v.icon, "i");
       }},
      {"out-of-order member reads as absent", "{\"label\":\"L\",\"icon\":\"I\"," + L + "}", true,
       [](const PrefsView& v) {
         EXPECT_EQ(v.icon, "I");
         // "icon" is looked for first, and finding it moves the cursor past "label". The scanner
         // does not go back, so the label is lost without an error.
         EXPECT_FALSE(v.label);
       }},
      {"first of two members wins", "{\"icon\":\"1\",\"icon\":\"2\"," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.icon, "1"); }},
      {"middle flag of 1 fails", "{\"cli_enabled\":1," + L + "}", false, no_check},
      {"middle flag followed by a space fails", "{\"cli_enabled\":true ," + L + "}", false,
       no_check},
      {"tail flag of 1 reads as absent", "{" + L + ",\"show_task_marker\":1}", true,
       [](const PrefsView& v) { EXPECT_TRUE(v.show_task_marker); }},
      {"tail text holding a number reads as absent", "{" + L + ",\"time_format\":12}", true,
       [](const PrefsView& v) { EXPECT_FALSE(v.time_format); }},
      {"malformed spell_languages fails", "{" + L + ",\"spell_languages\":[1]}", false, no_check},
      {"tail members in any order",
       "{" + L + ",\"timezone\":\"UTC\",\"theme\":\"light\",\"show_note_timestamps\":false}", true,
       [](const PrefsView& v) {
         EXPECT_EQ(v.timezone, "UTC");
         EXPECT_EQ(v.theme, ThemeChoice::Light);
         // The three members stand in reverse of their sorted order, and all of them are still
         // read.
         EXPECT_FALSE(v.show_note_timestamps);
       }},
      {"unknown theme reads as absent", "{" + L + ",\"theme\":\"sepia\"}", true,
       [](const PrefsView& v) { EXPECT_FALSE(v.theme); }},
      {"middle member after the landmark fails", "{" + L + ",\"label\":\"x\"}", false, no_check},
      {"space between middle members is passed over",
       "{\"auto_tag_enabled\":true, \"cli_enabled\":true," + L + "}", true,
       [](const PrefsView& v) { EXPECT_TRUE(v.cli_enabled); }},
      {"space between colon and value fails", "{\"label\": \"x\"," + L + "}", false, no_check},
      {"space after the brace hides anchored members",
       "{ \"active_workspace\":\"w\",\"auto_tag_enabled\":true," + L + "}", true,
       [](const PrefsView& v) {
         // The space means that active_workspace no longer follows the brace directly, as an
         // anchored member must.
         EXPECT_FALSE(v.active_workspace);
         EXPECT_TRUE(v.auto_tag_enabled);
       }},
      {"horizon above u32 is clamped", "{\"reminder_horizon_days\":5000000000," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.reminder_horizon_days, 4294967295u); }},
      {"auto lock of 2^32 fails", "{\"auto_lock_seconds\":4294967296," + L + "}", false, no_check},
      {"chat budget of 2^32 fails", "{\"chat_history_budget\":4294967296," + L + "}", false,
       no_check},
      {"leading zeros", "{\"auto_lock_seconds\":007," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.auto_lock_seconds, 7u); }},
      {"signed number fails", "{\"last_backup_at\":-1," + L + "}", false, no_check},
      {"escaped slash and \\u escape", "{\"label\":\"a\\/b\\u00e9\\u00E9\"," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.label, "a/b\xC3\xA9\xC3\xA9"); }},
      {"surrogate escape fails", "{\"label\":\"\\ud83d\"," + L + "}", false, no_check},
      {"unknown escape fails", "{\"label\":\"\\x\"," + L + "}", false, no_check},
      {"invalid UTF-8 fails", "{\"label\":\"\xC3\"," + L + "}", false, no_check},
      {"raw control byte accepted", "{\"label\":\"a\x01z\"," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.label, "a\x01z"); }},
      {"unsorted set and decomposed text read as written",
       "{\"archived_folders\":[\"b\",\"a\",\"b\"],\"icon\":\"e\xCC\x81\"," + L + "}", true,
       [](const PrefsView& v) {
         // Sorting, removing repeats and composing are the writer's work. The scanner returns the
         // stored values untouched, so callers cannot assume that a decoded set is sorted.
         EXPECT_EQ(v.archived_folders, (std::vector<std::string>{"b", "a", "b"}));
         EXPECT_EQ(v.icon, "e\xCC\x81");
       }},
      {"repeated map key keeps the last value",
       "{\"device_names\":{\"a\":\"1\",\"a\":\"2\"}," + L + "}", true,
       [](const PrefsView& v) { EXPECT_EQ(v.device_names.at("a"), "2"); }},
      {"map with whitespace fails", "{\"device_names\":{\"a\": \"1\"}," + L + "}", false, no_check},
      {"ai_enabled is recognised only at the start",
       "{\"ai_provider\":\"p\",\"ai_enabled\":true," + L + "}", true,
       [](const PrefsView& v) {
         EXPECT_EQ(v.ai_provider, "p");
         // ai_enabled sorts before ai_provider, and once the cursor has passed its place it is
         // skipped like an unknown member.
         EXPECT_FALSE(v.ai_enabled);
       }},
      {"ai_enabled false is accepted", "{\"ai_enabled\":false," + L + "}", true,
       [](const PrefsView& v) { EXPECT_FALSE(v.ai_enabled); }},
      {"ai_enabled without its comma fails", "{\"ai_enabled\":true " + L + "}", false, no_check},
      {"anchored member with a bad value fails", "{\"archive_disabled\":1," + L + "}", false,
       no_check},
      {"unreadable approvals are dropped", "{" + L + ",\"view_approvals\":{\"v\":\"x\"}}", true,
       [](const PrefsView& v) { EXPECT_TRUE(v.view_approvals.empty()); }},
      {"view order that is not an array fails", "{" + L + ",\"view_order\":3}", false, no_check},
  };
  for (const auto& c : cases) {
    auto r = canonical_json_decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Tests c.ok as well, so a text that was wrongly accepted is reported once above and its
    // record is not inspected.
    if (r && c.ok) c.check(*r);
    if (!r) {
      EXPECT_EQ(r.error(), protocol::prefs::codec::PrefsBlobError::InvalidJson) << c.name;
    }
  }
}

// Saved-view ids arrive through sync and become keys of "view_approvals". An
// id spelled like a tail member must not be taken for that member: the record
// would stop decoding and every preference write would be refused.
TEST(PrefsCanonical, ViewIdsSpelledLikeTailMembersAreNotMembers) {
  PrefsView v;
  // Each key here holds a number. If "spell_languages" or "view_order" were taken for the real
  // member, its value would not be an array and the whole decode would fail.
  v.view_approvals = {{"spell_languages", 1}, {"view_order", 2}, {"startup_open", 3}};
  v.view_order = {"spell_languages"};
  const std::string text = encode(v);
  auto back = canonical_json_decode(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, v);

  PrefsView only_approvals;
  // Now "view_order" is set only as an approval key, with no real list of that name to be found
  // first. A plain search of the text would stop at this key and refuse the 2 behind it.
  only_approvals.view_approvals = {{"view_order", 2}};
  auto back2 = canonical_json_decode(encode(only_approvals));
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, only_approvals);
}

// ---- seeded random round trips -------------------------------------------

using prefs_test::Gen;

// With texts that are already composed and sets already canonical, the
// stored text reads back as the very record: every family reader must leave
// the shared cursor exactly where the next one expects it.
TEST(PrefsCanonical, RandomRecordsRoundTripExactly) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Gen g(seed, /*stable=*/true);
    const PrefsView v = g.record();
    const std::string text = encode(v);
    auto back = canonical_json_decode(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << text;
    // The generated record is already in stored form, so the comparison can be made with v itself.
    // A reader that left the cursor one byte off would lose or spoil the members after it.
    EXPECT_TRUE(*back == v) << "seed " << seed << ": " << text;
    EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(v), text.size());
  }
}

// With decomposed texts and raw sets the first encode canonicalises; from
// then on the text is a fixed point.
TEST(PrefsCanonical, RandomRecordsReachAFixedPoint) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    Gen g(seed, /*stable=*/false);
    const std::string text = encode(g.record());
    auto back = canonical_json_decode(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << text;
    // Texts are compared, not records: the generated record may hold a decomposed é or an unsorted
    // set, which the decoded one no longer does.
    EXPECT_EQ(encode(*back), text) << "seed " << seed;
  }
}

// An independent reader checks the writer's output for random records: the
// text must be exactly Python's sorted compact dump of itself, with every
// string in NFC and every set canonical.
TEST(PrefsCanonical, RandomTextsAgreeWithPythonsSortedDump) {
  // Per-process name: two test runs on one machine must not share the file.
  const std::string path = ::testing::TempDir() + "prefs_canonical_texts." +
                           std::to_string(::getpid()) + ".txt";
  {
    // The inner block closes the stream, so all the text is on disk before Python opens the file.
    // Binary mode keeps the line ends as written.
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
      // Even seeds give stable records and odd seeds raw ones, so the script sees text that needed
      // canonicalising as well as text that did not.
      Gen g(seed, /*stable=*/seed % 2 == 0);
      // One text per line works because the writer escapes a newline inside a string as \n, so no
      // raw one can split a record.
      out << encode(g.record()) << "\n";
    }
    out << read_data("prefs_kitchen_sink.json") << "\n";
  }
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) +
                          "/prefs_canonical_check.py' '" + path + "'";
  // The result is also non-zero when python3 cannot be run, so the test needs it on the path.
  // EXPECT lets the function go on to remove the file after a failure.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(path.c_str());
}

TEST(PrefsCanonical, SizeAccounting) {
  using protocol::prefs::codec::canonical_clock_member_cost;
  using protocol::prefs::codec::canonical_set_entry_cost;
  EXPECT_EQ(canonical_set_entry_cost("a"), 4u);
  EXPECT_EQ(canonical_set_entry_cost("\x01"), 9u);
  // The cost is taken after composing: the three-byte spelling counts as the two bytes of é.
  EXPECT_EQ(canonical_set_entry_cost("e\xCC\x81"), canonical_set_entry_cost("\xC3\xA9"));
  // 12 for the key, 2 quotes, a colon, 13 digits and a comma: 29. The second argument is the
  // number of digits, not the clock value.
  EXPECT_EQ(canonical_clock_member_cost("abcdefghijkl", 13), 29u);

  PrefsView v;
  // Both containers start with an entry, so the additions below cost only themselves and a comma.
  // A first entry would also bring in the member's name and brackets.
  v.archived_folders = {"x"};
  v.field_clocks = {{"k", 5}};
  const auto before = protocol::prefs::codec::canonical_plaintext_len(v);
  v.archived_folders.push_back("new\x01");
  v.field_clocks["archived_folders/new"] = 1700000000000ull;
  const auto after = protocol::prefs::codec::canonical_plaintext_len(v);
  // The folder costs 3 + 6 + 3 = 12 and the clock 20 + 2 + 1 + 13 + 1 = 37, so the text must grow
  // by exactly 49 bytes.
  EXPECT_EQ(after - before, canonical_set_entry_cost("new\x01") +
                                canonical_clock_member_cost("archived_folders/new", 13));
}

}  // namespace

}  // namespace prefs_canonical_test
