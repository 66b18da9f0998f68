// The canonical preference text: exact bytes of the writer, the scanner's
// rules and refusals, and round trips of whole records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "prefs_test_records.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/codec.hpp"

namespace {

using protocol::prefs::canonical_json_decode;
using protocol::prefs::canonical_json_encode;
using protocol::prefs::PrefsView;
using protocol::prefs::ThemeChoice;
using protocol::prefs::view_of;

std::string encode(const PrefsView& v) { return std::string(view_of(canonical_json_encode(v))); }

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KELO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kFresh = R"({"screen_capture_protection":true})";

TEST(PrefsCanonical, FreshRecordIsTheLandmarkAlone) {
  EXPECT_EQ(encode(PrefsView{}), kFresh);
  EXPECT_EQ(kFresh.size(), 34u);
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(PrefsView{}), 34u);
  PrefsView off;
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
  EXPECT_EQ(protocol::prefs::codec::canonical_plaintext_len(sink), golden.size());
  EXPECT_EQ(encode(sink), encode(sink));

  auto back = canonical_json_decode(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), golden);
  // What the scanner hands back is the stored form: normalised and sorted.
  EXPECT_EQ(back->ai_excluded_folders, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  EXPECT_EQ(back->editor_font_family, "Caf\xC3\xA9");
  EXPECT_EQ(back->item_colors.at("\xC3\xA9"), "blue");
  ASSERT_TRUE(back->ai_provider_key);
  EXPECT_EQ(back->ai_provider_key->view(), "sk-\"secret\"\\key");
  EXPECT_EQ(back->home_cards, std::optional<std::vector<protocol::prefs::HomeCard>>(
                                  std::vector<protocol::prefs::HomeCard>{}));
}

struct WriterCase {
  const char* name;
  std::function<void(PrefsView&)> set;
  std::string expected;
};

TEST(PrefsCanonical, WriterRules) {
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
         v.last_backup_at = 18446744073709551615ull;
         v.auto_lock_seconds = 0;
       },
       R"({"auto_lock_seconds":0,"last_backup_at":18446744073709551615,"screen_capture_protection":true})"},
      {"optional flags either way",
       [](PrefsView& v) {
         v.archive_disabled = false;
         v.spell_enabled = true;
       },
       R"({"archive_disabled":false,"screen_capture_protection":true,"spell_enabled":true})"},
      {"default-true flags written only when false",
       [](PrefsView& v) {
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

struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  std::function<void(const PrefsView&)> check;
};

void no_check(const PrefsView&) {}

TEST(PrefsCanonical, ScannerRules) {
  const std::string L = R"("screen_capture_protection":true)";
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
         EXPECT_FALSE(v.archive_disabled);
         EXPECT_TRUE(v.auto_tag_enabled);
       }},
      {"extra nested member among searched ones is passed over",
       "{\"auto_tag_enabled\":true,\"x\":{\"cli_enabled\":true,\"y\":[1,{\"a\":\"}\"}]},"
       "\"icon\":\"i\"," + L + "}",
       true,
       [](const PrefsView& v) {
         EXPECT_TRUE(v.auto_tag_enabled);
         EXPECT_FALSE(v.cli_enabled);
         EXPECT_EQ(v.icon, "i");
       }},
      {"out-of-order member reads as absent", "{\"label\":\"L\",\"icon\":\"I\"," + L + "}", true,
       [](const PrefsView& v) {
         EXPECT_EQ(v.icon, "I");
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
  v.view_approvals = {{"spell_languages", 1}, {"view_order", 2}, {"startup_open", 3}};
  v.view_order = {"spell_languages"};
  const std::string text = encode(v);
  auto back = canonical_json_decode(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, v);

  PrefsView only_approvals;
  only_approvals.view_approvals = {{"view_order", 2}};
  auto back2 = canonical_json_decode(encode(only_approvals));
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, only_approvals);
}

// ---- seeded random round trips -------------------------------------------

class Gen {
 public:
  Gen(std::uint64_t seed, bool stable) : rng_(seed), stable_(stable) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  std::uint64_t u64() { return rng_(); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }

  std::string text() {
    // Pieces chosen to exercise escaping, normalisation and the scanner's
    // marker search ("icon": inside a value must stay a value).
    static const std::vector<std::string> stable_pieces = {
        "a", "Z", "0", "/", " ", "\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9", "\xF0\x9F\x93\x81",
        "\"icon\":", "]", "}", "{", "[", ",", ":", "screen_capture_protection"};
    static const std::vector<std::string> unstable_pieces = {"e\xCC\x81", "A\xCC\x8A", "\xE2\x84\xAB"};
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 6)(rng_);
    for (int i = 0; i < n; ++i) {
      if (!stable_ && std::uniform_int_distribution<int>(0, 4)(rng_) == 0)
        s += unstable_pieces[rng_() % unstable_pieces.size()];
      else
        s += stable_pieces[rng_() % stable_pieces.size()];
    }
    return s;
  }
  std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::optional<bool> opt_bool() { return coin() ? std::optional(coin()) : std::nullopt; }
  std::vector<std::string> list() {
    std::vector<std::string> l(std::uniform_int_distribution<int>(0, 3)(rng_));
    for (auto& s : l) s = text();
    return l;
  }
  std::vector<std::string> set() {
    auto l = list();
    if (stable_) {
      std::sort(l.begin(), l.end());
      l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return l;
  }
  template <class F>
  auto map(F value) {
    std::map<std::string, decltype(value())> m;
    int n = std::uniform_int_distribution<int>(0, 3)(rng_);
    for (int i = 0; i < n; ++i) m[text()] = value();
    return m;
  }

  PrefsView record() {
    PrefsView v;
    v.screen_capture_protection = coin();
    v.show_note_timestamps = coin();
    v.reminders_enabled = coin();
    if (coin()) v.ribbon_items = list();
    v.ribbon_visible = coin();
    if (coin()) v.reminder_horizon_days = u32();
    v.reminder_show_text = coin();
    v.show_task_marker = coin();
    v.deliberate_folders = set();
    v.developer_mode = coin();
    v.device_names = map([&] { return text(); });
    if (coin()) v.auto_lock_seconds = u32();
    v.ai_provider = opt_text();
    v.ai_provider_consent = opt_text();
    if (coin()) v.ai_provider_key.emplace(text());
    v.ai_provider_model = opt_text();
    v.auto_tag_enabled = coin();
    v.custom_theme = opt_text();
    v.daily_date_format = opt_text();
    v.daily_folder = opt_text();
    v.daily_template = opt_text();
    v.date_format = opt_text();
    v.favorites = list();
    v.field_clocks = map([&] { return u64(); });
    v.item_order = map([&] { return list(); });
    v.active_workspace = opt_text();
    v.ai_enabled = coin();
    v.ai_excluded_folders = set();
    v.archive_disabled = opt_bool();
    v.archived_folders = set();
    v.deliberate_attachment_folders = set();
    v.attachment_compression_enabled = coin();
    v.attachment_ocr_enabled = coin();
    if (coin()) v.editor_layout = protocol::prefs::EditorLayout{u32(), u32(), coin(), coin()};
    v.editor_line_numbers = opt_bool();
    v.editor_slash_hidden = set();
    v.editor_slash_order = list();
    v.editor_toolbar_hidden = set();
    v.editor_toolbar_order = list();
    v.editor_content_width = opt_text();
    v.editor_default_view_mode = opt_text();
    v.editor_focus_dim_inactive = opt_bool();
    v.editor_focus_typewriter = opt_bool();
    v.editor_font_family = opt_text();
    v.editor_line_spacing = opt_text();
    v.editor_text_size = opt_text();
    v.editor_vim_mode = opt_bool();
    if (coin()) v.theme = static_cast<ThemeChoice>(rng_() % 3);
    v.time_format = opt_text();
    v.timezone = opt_text();
    v.transcription_enabled = coin();
    v.folder_icons = map([&] { return text(); });
    v.folder_notes_enabled = coin();
    v.hidden_bar_items = set();
    if (coin()) v.home_cards.emplace();
    v.home_open_on_start = coin();
    v.bar_items_order = list();
    v.calendar_settings = map([&] { return text(); });
    if (coin()) v.chat_history_budget = u32();
    v.cli_enabled = coin();
    v.cli_excluded_folders = set();
    v.cli_rate_limit_disabled = opt_bool();
    v.icon = opt_text();
    v.item_colors = map([&] { return text(); });
    v.keymap = map([&] { return set(); });
    v.label = opt_text();
    if (coin()) v.last_backup_at = u64();
    v.meeting_ai_prompt = opt_text();
    v.new_note_location = opt_text();
    v.new_note_location_folder = opt_text();
    v.spell_enabled = opt_bool();
    v.spell_languages = set();
    v.startup_open = opt_text();
    v.startup_open_note = opt_text();
    v.periodic_notes = map([&] { return text(); });
    v.right_panel_active_tab = opt_text();
    v.right_panel_hidden_tabs = set();
    v.right_panel_tab_order = list();
    v.view_approvals = map([&] { return u64(); });
    v.view_order = list();
    structured(v);
    return v;
  }

  // The embedded records. With `stable_` every list is generated in the order
  // and form the stored text keeps, so the round trip is exact.
  void structured(PrefsView& v) {
    namespace sv = protocol::saved_view;
    namespace mcp = protocol::prefs::mcp;
    const int n_views = pick(3);
    for (int i = 0; i < n_views; ++i) {
      sv::SavedView view;
      // The array is ordered by the ids as stored, so only composed ids give
      // the same order once read back.
      view.id = stable_ ? text() : stable_text();
      view.name = text();
      view.view_type = static_cast<sv::ViewType>(pick(3));
      view.filters = filter(3);
      if (coin()) view.sort = sv::ViewSort{text(), static_cast<sv::SortDirection>(pick(1))};
      view.group_by = opt_text();
      view.lanes = list();
      view.columns = list();
      if (coin()) view.card_size = u32();
      view.image = opt_text();
      view.image_aspect_ratio = opt_text();
      if (coin()) view.version = u32();
      view.write_fields = list();
      view.template_ = opt_text();
      v.saved_views.push_back(std::move(view));
    }
    const int n_opaque = pick(2);
    for (int i = 0; i < n_opaque; ++i) {
      // Ids of opaque entries are written back as stored: keep them composed.
      std::string id = stable_text();
      std::string raw = "{\"id\":";
      protocol::canonical_json::push_json_string(raw, id);
      raw += ",\"view_type\":\"later\"}";
      v.opaque_saved_views.push_back({id, raw});
    }
    if (stable_) {
      auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
      std::stable_sort(v.saved_views.begin(), v.saved_views.end(), by_id);
      std::stable_sort(v.opaque_saved_views.begin(), v.opaque_saved_views.end(), by_id);
    }

    const int n_groups = pick(3);
    for (int i = 0; i < n_groups; ++i)
      v.color_groups.push_back({text(), text(), text(), coin(), filter(2)});

    if (coin()) {
      v.home_cards.emplace();
      const int n_cards = pick(3);
      for (int i = 0; i < n_cards; ++i) {
        protocol::prefs::HomeCard card{stable_text(), stable_text(1), static_cast<std::uint8_t>(1 + pick(3)), {}};
        std::map<std::string, std::string> options;  // distinct keys, in key order
        const int n_options = pick(3);
        for (int k = 0; k < n_options; ++k) options[stable_text(1)] = text();
        for (auto& [key, value] : options) card.options.push_back({key, value});
        v.home_cards->push_back(std::move(card));
      }
    }

    const int n_grants = pick(2);
    for (int i = 0; i < n_grants; ++i) {
      mcp::McpConnectionGrant g;
      if (coin()) {
        g.model = mcp::McpScopeModel::Exclude;
        g.excluded_folders = set();
        g.write_folders = set();
        g.disabled_verbs = set();
      } else {
        g.folders = set();
      }
      g.approved_at = u64();
      if (coin()) g.last_used_at = u64();
      v.mcp_connections[text()] = std::move(g);
    }

    const int n_requests = pick(3);
    for (int i = 0; i < n_requests; ++i)
      v.mcp_write_requests.push_back({text(), text(), u64(), text(), stable_text(),
                                      coin() ? mcp::McpRequestKind::Read : mcp::McpRequestKind::Write});
    if (stable_) {
      auto& r = v.mcp_write_requests;
      std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
        return std::tie(a.connection, a.folder, a.verb, b.requested_at) <
               std::tie(b.connection, b.folder, b.verb, a.requested_at);
      });
      r.erase(std::unique(r.begin(), r.end(),
                          [](const auto& a, const auto& b) {
                            return std::tie(a.connection, a.folder, a.verb) ==
                                   std::tie(b.connection, b.folder, b.verb);
                          }),
              r.end());
    }

    const int n_ext = pick(2);
    for (int i = 0; i < n_ext; ++i) {
      protocol::paired_extension::PairedExtension e;
      // Ordered by the texts as stored, like the views.
      e.extension_id = stable_ ? text() : stable_text();
      e.token_value = kelo::SecretString(stable_ ? text() : stable_text());
      e.revoked = coin();
      if (coin()) e.paired_at = u64();
      v.paired_extensions.push_back(std::move(e));
    }
    if (stable_) {
      std::stable_sort(v.paired_extensions.begin(), v.paired_extensions.end(),
                       [](const auto& a, const auto& b) {
                         return std::pair(std::string_view(a.extension_id), a.token_value.view()) <
                                std::pair(std::string_view(b.extension_id), b.token_value.view());
                       });
    }
  }

  int pick(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }

  // Composed text of at most `pieces` pieces, never empty (home-card ids and
  // kinds, option keys, verbs, opaque ids).
  std::string stable_text(int pieces = 2) {
    static const std::vector<std::string> p = {"a", "Z", "0", "/", " ", "\"", "\\", "\n",
                                               "\x01", "\xC3\xA9", "\xF0\x9F\x93\x81", "}", "["};
    std::string s = p[rng_() % p.size()];
    for (int i = 1 + pick(pieces - 1); i > 1; --i) s += p[rng_() % p.size()];
    return s;
  }

  protocol::saved_view::FilterNode filter(int depth) {
    namespace f = protocol::saved_view::filter;
    using protocol::saved_view::FilterNode;
    const int kind = pick(depth > 0 ? 7 : 4) + (depth > 0 ? 0 : 3);
    switch (kind) {
      case 0:
      case 1: {
        std::vector<FilterNode> children(pick(2));
        for (auto& c : children) c = filter(depth - 1);
        if (kind == 0) return FilterNode{f::And{std::move(children)}};
        return FilterNode{f::Or{std::move(children)}};
      }
      case 2: return FilterNode{f::Not{filter(depth - 1)}};
      case 3: return FilterNode{f::HasTag{text()}};
      case 4: return FilterNode{f::InFolder{text()}};
      case 5: return FilterNode{f::Search{text()}};
      case 6:
        return FilterNode{f::Property{text(), static_cast<protocol::saved_view::PropertyOp>(pick(6)), text()}};
      default: return FilterNode{};
    }
  }

 private:
  std::mt19937_64 rng_;
  bool stable_;
};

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
    EXPECT_EQ(encode(*back), text) << "seed " << seed;
  }
}

// An independent reader checks the writer's output for random records: the
// text must be exactly Python's sorted compact dump of itself, with every
// string in NFC and every set canonical.
TEST(PrefsCanonical, RandomTextsAgreeWithPythonsSortedDump) {
  const std::string path = ::testing::TempDir() + "prefs_canonical_texts.txt";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
      Gen g(seed, /*stable=*/seed % 2 == 0);
      out << encode(g.record()) << "\n";
    }
    out << read_data("prefs_kitchen_sink.json") << "\n";
  }
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) +
                          "/prefs_canonical_check.py' '" + path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(path.c_str());
}

TEST(PrefsCanonical, SizeAccounting) {
  using protocol::prefs::codec::canonical_clock_member_cost;
  using protocol::prefs::codec::canonical_set_entry_cost;
  EXPECT_EQ(canonical_set_entry_cost("a"), 4u);
  EXPECT_EQ(canonical_set_entry_cost("\x01"), 9u);
  EXPECT_EQ(canonical_set_entry_cost("e\xCC\x81"), canonical_set_entry_cost("\xC3\xA9"));
  EXPECT_EQ(canonical_clock_member_cost("abcdefghijkl", 13), 29u);

  PrefsView v;
  v.archived_folders = {"x"};
  v.field_clocks = {{"k", 5}};
  const auto before = protocol::prefs::codec::canonical_plaintext_len(v);
  v.archived_folders.push_back("new\x01");
  v.field_clocks["archived_folders/new"] = 1700000000000ull;
  const auto after = protocol::prefs::codec::canonical_plaintext_len(v);
  EXPECT_EQ(after - before, canonical_set_entry_cost("new\x01") +
                                canonical_clock_member_cost("archived_folders/new", 13));
}

}  // namespace
