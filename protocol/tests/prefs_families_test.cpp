// The editor, layout and AI families of the preference record, read and
// written on their own and inside the whole record, and the device-scoped
// provider consent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/prefs/ai.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/editor.hpp"
#include "protocol/prefs/layout.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace prefs_families_test {

namespace {

using protocol::prefs::canonical_json_decode;
using protocol::prefs::canonical_json_encode;
using protocol::prefs::PrefsView;
using protocol::prefs::TextBuffer;
using protocol::prefs::view_of;

// Checks how the editor, layout and AI members of a preference record travel between a PrefsView
// and its canonical text. Some tests call a family's own writer or parser on a bare run of
// members, others go through canonical_json_encode and canonical_json_decode on a full object. The
// family writers leave defaults out and sort the lists that act as sets, while the readers keep a
// list as it stands in the text. A member placed out of order is passed over without an error,
// whereas a malformed value fails the parse.
std::string encode(const PrefsView& v) { return std::string(view_of(canonical_json_encode(v))); }
// Written even when the record is all defaults, so the expected text of an empty view is this one
// member in braces. It has no trailing comma, which lets it follow a family block, whose members
// each end in one.
const std::string L = R"("screen_capture_protection":true)";

// Runs the editor writer alone on an empty buffer. What comes back is a fragment, not JSON: no
// braces, and a comma after the last member too, so that another member can be put straight behind
// it.
std::string editor_block(const PrefsView& v) {
  TextBuffer out;
  protocol::prefs::editor::push_editor_family(out, v);
  return std::string(view_of(out));
}

TEST(PrefsEditorFamily, Writer) {
  EXPECT_EQ(editor_block(PrefsView{}), "");
  PrefsView v;
  v.editor_layout = protocol::prefs::EditorLayout{240, 300, false, true};
  EXPECT_EQ(editor_block(v),
            R"("editor_layout":{"left_collapsed":false,"left_width":240,"right_collapsed":true,"right_width":300},)");
  PrefsView s;
  // Same input for both lists to show the difference: the hidden list is a set and comes out as a,
  // b, while the order list keeps its positions and repeats.
  s.editor_slash_hidden = {"b", "a", "b"};
  s.editor_slash_order = {"b", "a", "b"};
  // An e followed by the combining acute U+0301 is written as the single code point U+00E9, bytes
  // C3 A9, so the writer composes text.
  s.editor_font_family = "Cafe\xCC\x81";
  EXPECT_EQ(editor_block(s), "\"editor_font_family\":\"Caf\xC3\xA9\",\"editor_slash_hidden\":[\"a\",\"b\"],"
                             "\"editor_slash_order\":[\"b\",\"a\",\"b\"],");
}

TEST(PrefsEditorFamily, Reader) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::function<void(const protocol::prefs::editor::EditorFamily&)> check;
  };
  auto none = [](const auto&) {};
  const std::vector<Case> cases = {
      {"widths at both ends",
       R"("editor_layout":{"left_collapsed":true,"left_width":0,"right_collapsed":false,"right_width":4294967295},)" + L,
       true,
       [](const auto& f) {
         ASSERT_TRUE(f.editor_layout);
         EXPECT_EQ(f.editor_layout->left_width, 0u);
         // 2^32 - 1 is the largest width a 32-bit field holds; the next case, one higher, has to
         // fail instead of wrapping to 0.
         EXPECT_EQ(f.editor_layout->right_width, 4294967295u);
         EXPECT_TRUE(f.editor_layout->left_collapsed);
       }},
      {"width of 2^32",
       R"("editor_layout":{"left_collapsed":true,"left_width":4294967296,"right_collapsed":false,"right_width":1},)" + L,
       false, none},
      {"width with leading zeros",
       R"("editor_layout":{"left_collapsed":true,"left_width":007,"right_collapsed":false,"right_width":1},)" + L,
       true, [](const auto& f) { EXPECT_EQ(f.editor_layout->left_width, 7u); }},
      {"layout members in record-form order",
       R"("editor_layout":{"left_width":1,"right_width":1,"left_collapsed":true,"right_collapsed":false},)" + L,
       false, none},
      {"layout with an extra member",
       R"("editor_layout":{"left_collapsed":true,"left_width":1,"right_collapsed":false,"right_width":1,"x":1},)" + L,
       false, none},
      {"vim mode followed by a space", R"("editor_vim_mode":true ,)" + L, false, none},
      {"out of order: vim mode before content width",
       R"("editor_vim_mode":true,"editor_content_width":"w",)" + L, true,
       [](const auto& f) {
         // The reader looks for content width first and finds it behind vim mode; the cursor is
         // then past vim mode, which stays absent although the text holds it.
         EXPECT_EQ(f.editor_content_width, "w");
         EXPECT_FALSE(f.editor_vim_mode);
       }},
      {"key only inside another value",
       R"("x":{"editor_vim_mode":true},"y":"\"editor_vim_mode\":true,",)" + L, true,
       [](const auto& f) { EXPECT_FALSE(f.editor_vim_mode); }},
      {"hidden list read as written, empty order list",
       R"("editor_slash_hidden":["b","a","b"],"editor_slash_order":[],)" + L, true,
       [](const auto& f) {
         EXPECT_EQ(f.editor_slash_hidden, (std::vector<std::string>{"b", "a", "b"}));
         EXPECT_TRUE(f.editor_slash_order.empty());
       }},
      {"list with whitespace", R"("editor_toolbar_order":["a", "b"],)" + L, false, none},
  };
  for (const auto& c : cases) {
    std::size_t cursor = 0;
    auto r = protocol::prefs::editor::parse_editor_family(c.content, cursor);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) c.check(*r);
  }
  std::size_t cursor = 0;
  // With no editor member in the text the parse still succeeds, and the cursor must stay at 0 so
  // that the next family can search from where this one began.
  ASSERT_TRUE(protocol::prefs::editor::parse_editor_family(L, cursor));
  EXPECT_EQ(cursor, 0u);
}

TEST(PrefsEditorFamily, RecordFormOfTheLayout) {
  nlohmann::ordered_json j;
  // The record form lists members in declaration order, unlike the sorted canonical block;
  // ordered_json keeps insertion order, where plain json would sort the names and hide a change.
  protocol::prefs::editor::to_json(j, protocol::prefs::EditorLayout{1, 2, true, false});
  EXPECT_EQ(j.dump(), R"({"left_width":1,"right_width":2,"left_collapsed":true,"right_collapsed":false})");
  auto back = protocol::prefs::editor::editor_layout_from_json(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (protocol::prefs::EditorLayout{1, 2, true, false}));
  auto missing = protocol::prefs::editor::editor_layout_from_json(
      nlohmann::json::parse(R"({"left_width":1,"right_width":2,"left_collapsed":true})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("struct EditorLayout"), std::string::npos);
  EXPECT_FALSE(protocol::prefs::editor::editor_layout_from_json(nlohmann::json::parse(
      R"({"left_width":4294967296,"right_width":2,"left_collapsed":true,"right_collapsed":false})")));
}

TEST(PrefsLayoutFamily, WritersAndReaders) {
  PrefsView v;
  EXPECT_EQ(encode(v), "{" + L + "}");
  // An engaged but empty list is not the default: it is written as [] and must come back engaged,
  // where an unset one leaves no member at all.
  v.ribbon_items.emplace();
  v.ribbon_visible = false;
  v.hidden_bar_items = {"c", "a", "c"};
  v.right_panel_tab_order = {"c", "a", "c"};
  v.calendar_settings = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(encode(v),
            R"({"calendar_settings":{"a":"1","b":"2"},"hidden_bar_items":["a","c"],"ribbon_items":[],"ribbon_visible":false,"right_panel_tab_order":["c","a","c"],)" +
                L + "}");
  auto back = canonical_json_decode(encode(v));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->ribbon_items);
  EXPECT_TRUE(back->ribbon_items->empty());

  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::function<void(const PrefsView&)> check;
  };
  const std::vector<Case> cases = {
      {"ribbon_visible true reads true", "{\"ribbon_visible\":true," + L + "}", true,
       [](const PrefsView& p) { EXPECT_TRUE(p.ribbon_visible); }},
      {"hidden items read as written", "{\"hidden_bar_items\":[\"c\",\"a\",\"c\"]," + L + "}", true,
       [](const PrefsView& p) { EXPECT_EQ(p.hidden_bar_items, (std::vector<std::string>{"c", "a", "c"})); }},
      {"second calendar value wins",
       "{\"calendar_settings\":{\"x\":\"1\",\"x\":\"2\"}," + L + "}", true,
       [](const PrefsView& p) { EXPECT_EQ(p.calendar_settings.at("x"), "2"); }},
      {"tab order before ribbon items is not read",
       "{\"right_panel_tab_order\":[\"t\"],\"ribbon_items\":[\"r\"]," + L + "}", true,
       [](const PrefsView& p) {
         // Ribbon items are sought first and lie behind the tab order, so reading them carries the
         // cursor past the tabs. The decode succeeds and the tab list stays empty.
         EXPECT_EQ(p.ribbon_items, (std::optional<std::vector<std::string>>{{"r"}}));
         EXPECT_TRUE(p.right_panel_tab_order.empty());
       }},
      {"ribbon_visible of 0 fails", "{\"ribbon_visible\":0," + L + "}", false, [](const PrefsView&) {}},
      {"calendar value that is not a string fails", "{\"calendar_settings\":{\"x\":1}," + L + "}",
       false, [](const PrefsView&) {}},
  };
  for (const auto& c : cases) {
    auto r = canonical_json_decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) c.check(*r);
  }
}

TEST(PrefsAiFamily, WriterAndAnchoredReader) {
  PrefsView on;
  on.ai_enabled = true;
  EXPECT_EQ(encode(on), "{\"ai_enabled\":true," + L + "}");
  PrefsView f;
  f.ai_excluded_folders = {"b", "a", "b"};
  EXPECT_EQ(encode(f), "{\"ai_excluded_folders\":[\"a\",\"b\"]," + L + "}");

  using protocol::prefs::ai::parse_ai_family;
  {
    auto r = parse_ai_family("\"ai_excluded_folders\":[\"b\",\"a\",\"b\"],\"ai_provider\":\"p\"," + L);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ai_excluded_folders, (std::vector<std::string>{"b", "a", "b"}));
    // Both offsets point just behind a comma. The folders member takes 21 characters for the
    // quoted name, 1 for the colon, 13 for the list and 1 for the comma, 36 in all. The provider
    // member adds 13 + 1 + 3 + 1 = 18, so the block ends at 54.
    EXPECT_EQ(r->resume_after_folders, 36u);
    EXPECT_EQ(r->resume_after_block, 36u + 18u);
  }
  {
    // The key stands where the sorted order has the consent. Unlike the editor reader, which went
    // on to the later member, this one takes the key at the front and leaves the consent absent.
    auto r = parse_ai_family("\"ai_provider_key\":\"k\",\"ai_provider_consent\":\"c\"," + L);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ai_provider_key);
    EXPECT_EQ(r->ai_provider_key->view(), "k");
    EXPECT_FALSE(r->ai_provider_consent);  // consent comes before the key or not at all
    EXPECT_EQ(r->resume_after_folders, 0u);
  }
  EXPECT_FALSE(parse_ai_family("\"ai_provider_key\":\"k\" ," + L));
  EXPECT_FALSE(parse_ai_family("\"ai_provider\":7," + L));
  auto shortt = parse_ai_family("\"x\":1");
  ASSERT_TRUE(shortt);
  EXPECT_EQ(shortt->resume_after_block, 0u);
}

TEST(PrefsAiFamily, DeviceScopedConsent) {
  using protocol::prefs::ai::consent_is_device_scoped;
  using protocol::prefs::ai::device_scoped_consent;
  EXPECT_EQ(device_scoped_consent("openrouter"), "openrouter@device");
  EXPECT_EQ(device_scoped_consent(""), "@device");
  const std::optional<std::string> scoped = device_scoped_consent("openrouter");
  EXPECT_TRUE(consent_is_device_scoped(scoped, "openrouter"));
  // The whole text has to match: another provider, the name without the suffix, one extra
  // character after it and an absent consent are each refused.
  EXPECT_FALSE(consent_is_device_scoped(scoped, "opencode-zen"));
  EXPECT_FALSE(consent_is_device_scoped(std::string("openrouter"), "openrouter"));
  EXPECT_FALSE(consent_is_device_scoped(std::string("openrouter@devicex"), "openrouter"));
  EXPECT_FALSE(consent_is_device_scoped(std::nullopt, "openrouter"));
  EXPECT_TRUE(consent_is_device_scoped(std::string("@device"), ""));
}

}  // namespace

namespace {

// Each family reader must leave the shared cursor right after its last
// member: the text holds an early copy of the member read next, before the
// family, which only a cursor left behind would find.
TEST(PrefsFamilies, ReadersShareOneForwardCursor) {
  // Three members appear twice. chat_history_budget is 1 before bar_items_order and 2 after
  // calendar_settings, favorites is early before the editor members and late after them, and the
  // landmark is false before ribbon_items and true after right_panel_tab_order. In each pair the
  // second value is the one expected.
  const std::string text =
      "{\"ai_enabled\":true,\"ai_provider\":\"p\",\"auto_lock_seconds\":5,"
      "\"chat_history_budget\":1,"
      "\"bar_items_order\":[\"b\"],\"calendar_settings\":{\"k\":\"v\"},"
      "\"chat_history_budget\":2,"
      "\"favorites\":[\"early\"],"
      "\"editor_font_family\":\"f\",\"editor_vim_mode\":true,"
      "\"favorites\":[\"late\"],"
      "\"screen_capture_protection\":false,"
      "\"ribbon_items\":[\"r\"],\"right_panel_tab_order\":[\"t\"],"
      "\"screen_capture_protection\":true,\"view_order\":[\"v\"]}";
  auto r = canonical_json_decode(text);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ai_enabled);
  EXPECT_EQ(r->ai_provider, "p");
  EXPECT_EQ(r->auto_lock_seconds, 5u);
  EXPECT_EQ(r->chat_history_budget, 2u);
  EXPECT_EQ(r->calendar_settings.at("k"), "v");
  EXPECT_EQ(r->favorites, (std::vector<std::string>{"late"}));
  EXPECT_EQ(r->editor_vim_mode, true);
  EXPECT_EQ(r->right_panel_tab_order, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(r->screen_capture_protection);
  EXPECT_EQ(r->view_order, (std::vector<std::string>{"v"}));
}

}  // namespace

}  // namespace prefs_families_test
