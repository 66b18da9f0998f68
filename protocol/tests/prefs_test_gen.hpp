// A seeded generator of random preference records, shared by the tests of
// the canonical text and of the sealed blob.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/json/canonical_json.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace prefs_test {

// Builds random preference records from a seed, through one random engine that every draw shares.
// record() fills the plain members and ends with structured(), which adds views, groups, cards,
// grants, requests and extensions; both lean on the small generators for text, lists, maps and
// filters. With stable set, texts are already composed and lists are put in the order the stored
// form keeps, so writing and reading give the record back. Adding or moving a draw changes the
// rest of the record for the same seed.
class Gen {
 public:
  // `hostile` mixes in what the reader refuses: broken UTF-8 now and then,
  // folders-model MCP grants with write folders or disabled verbs, and
  // filters at the deepest nesting the stored reader takes and one beyond.
  Gen(std::uint64_t seed, bool stable, bool hostile = false)
      : rng_(seed), stable_(stable), hostile_(hostile) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  std::uint64_t u64() { return rng_(); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }

  std::string text() {
    // Pieces chosen to exercise escaping, normalisation and the scanner's
    // marker search ("icon": inside a value must stay a value).
    static const std::vector<std::string> stable_pieces = {
        "a", "Z", "0", "/", " ", "\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9", "\xF0\x9F\x93\x81",
        "\"icon\":", "]", "}", "{", "[", ",", ":", "screen_capture_protection"};
    // Each changes when composed: e with U+0301 becomes U+00E9, while A with U+030A and the sign
    // U+212B both become U+00C5, so two texts that differ here can be equal once stored.
    static const std::vector<std::string> unstable_pieces = {"e\xCC\x81", "A\xCC\x8A", "\xE2\x84\xAB"};
    // Truncated, stray, surrogate, overlong and past U+10FFFF.
    static const std::vector<std::string> broken_pieces = {"\xC3", "\xFF", "\xED\xA0\x80",
                                                           "\xC0\xAF", "\xF4\x90\x80\x80"};
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 6)(rng_);
    for (int i = 0; i < n; ++i) {
      // One piece in 1500 is broken, about one text in 500 at an average of three pieces. Higher
      // odds would leave few records readable, as a record holds many texts and one broken text is
      // enough for a refusal. With the flag off no number is drawn here, so the same seed gives
      // another record with it on.
      if (hostile_ && std::uniform_int_distribution<int>(0, 1499)(rng_) == 0)
        s += broken_pieces[rng_() % broken_pieces.size()];
      else if (!stable_ && std::uniform_int_distribution<int>(0, 4)(rng_) == 0)
        s += unstable_pieces[rng_() % unstable_pieces.size()];
      else
        s += stable_pieces[rng_() % stable_pieces.size()];
    }
    return s;
  }
  // A present text may still be empty, so absent and empty both come up.
  std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::optional<bool> opt_bool() { return coin() ? std::optional(coin()) : std::nullopt; }
  std::vector<std::string> list() {
    std::vector<std::string> l(std::uniform_int_distribution<int>(0, 3)(rng_));
    for (auto& s : l) s = text();
    return l;
  }
  std::vector<std::string> set() {
    auto l = list();
    // Matches what the writer does to a set: sort by bytes and drop repeats. Unsorted input would
    // come back changed and break the exact round trip. Without stable the repeats stay in, for
    // the writer to handle.
    if (stable_) {
      std::sort(l.begin(), l.end());
      l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return l;
  }
  // Calls value once per entry and takes the map's value type from its result. In m[text()] =
  // value() the right side runs first since C++17, so the value is drawn before its key. A
  // repeated key overwrites the earlier entry, which leaves fewer than n.
  template <class F>
  auto map(F value) {
    std::map<std::string, decltype(value())> m;
    int n = std::uniform_int_distribution<int>(0, 3)(rng_);
    for (int i = 0; i < n; ++i) m[text()] = value();
    return m;
  }

  protocol::prefs::PrefsView record() {
    protocol::prefs::PrefsView v;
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
    if (coin()) v.theme = static_cast<protocol::prefs::ThemeChoice>(rng_() % 3);
    v.time_format = opt_text();
    v.timezone = opt_text();
    v.transcription_enabled = coin();
    v.folder_icons = map([&] { return text(); });
    v.folder_notes_enabled = coin();
    v.hidden_bar_items = set();
    // structured() flips a second coin and may replace this list with a filled one. One record in
    // four ends up with no home cards at all, and a present but empty list occurs too.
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
  void structured(protocol::prefs::PrefsView& v) {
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
      // pick(5) has six outcomes, so about one view in six gets the deep filter, and half of those
      // go one level past the limit.
      if (hostile_ && pick(5) == 0) view.filters = deep_filter();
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
      // The id goes through the JSON escaper since its pieces include quotes, backslashes and
      // control bytes; the raw text then stays valid and names the same id as the entry.
      protocol::canonical_json::push_json_string(raw, id);
      raw += ",\"view_type\":\"later\"}";
      v.opaque_saved_views.push_back({id, raw});
    }
    // Ids can repeat, and a stable sort keeps such entries in the order they were drawn. The two
    // lists are sorted apart from each other.
    if (stable_) {
      auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
      std::stable_sort(v.saved_views.begin(), v.saved_views.end(), by_id);
      std::stable_sort(v.opaque_saved_views.begin(), v.opaque_saved_views.end(), by_id);
    }

    const int n_groups = pick(3);
    for (int i = 0; i < n_groups; ++i)
      v.color_groups.push_back(
          {text(), text(), text(), coin(), hostile_ && pick(7) == 0 ? deep_filter() : filter(2)});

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
        // This branch leaves the model at its default and fills the plain folder list. In hostile
        // mode either of the two lines below, at one in eight each, is enough to make this a grant
        // the reader refuses.
        g.folders = set();
        if (hostile_ && pick(7) == 0) g.write_folders = {stable_text()};
        if (hostile_ && pick(7) == 0) g.disabled_verbs = {stable_text()};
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
        // requested_at is compared the other way round, b against a, so among requests with the
        // same connection, folder and verb the newest comes first. With times 5 and 9 the 9 leads,
        // and the unique step below keeps it and drops the 5.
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
                         // Comparing views orders by bytes, id first and then token, without
                         // copying the token into a plain string during the sort.
                         return std::pair(std::string_view(a.extension_id), a.token_value.view()) <
                                std::pair(std::string_view(b.extension_id), b.token_value.view());
                       });
    }
  }

  // Both ends count: pick(3) gives 0 to 3. max must not be negative.
  int pick(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }

  // Composed text of at most `pieces` pieces, never empty (home-card ids and
  // kinds, option keys, verbs, opaque ids).
  std::string stable_text(int pieces = 2) {
    static const std::vector<std::string> p = {"a", "Z", "0", "/", " ", "\"", "\\", "\n",
                                               "\x01", "\xC3\xA9", "\xF0\x9F\x93\x81", "}", "["};
    std::string s = p[rng_() % p.size()];
    // Adds pick(pieces - 1) further pieces to the first: none or one for 2, none for 1. pieces
    // must be at least 1, or pick gets a negative bound.
    for (int i = 1 + pick(pieces - 1); i > 1; --i) s += p[rng_() % p.size()];
    return s;
  }

  // A chain of "not" nodes as deep as the stored reader takes, or one deeper.
  protocol::saved_view::FilterNode deep_filter() {
    namespace sv = protocol::saved_view;
    const std::size_t nesting = sv::kMaxFilterNesting + static_cast<std::size_t>(pick(1));
    sv::FilterNode f;
    // The bare node counts as level one, so the loop starts at 1 and wraps it nesting - 1 times: a
    // nesting of 3 gives two Not nodes around the leaf.
    for (std::size_t i = 1; i < nesting; ++i) f = sv::FilterNode{sv::filter::Not{std::move(f)}};
    return f;
  }

  protocol::saved_view::FilterNode filter(int depth) {
    namespace f = protocol::saved_view::filter;
    using protocol::saved_view::FilterNode;
    // Above depth 0 all eight kinds are open. At 0 the draw is 0 to 4 plus 3, so 3 to 7, which are
    // the kinds without children, and this ends the recursion. filter(3) is thus at most four
    // nodes deep.
    const int kind = pick(depth > 0 ? 7 : 4) + (depth > 0 ? 0 : 3);
    switch (kind) {
      case 0:
      case 1: {
        // The count may be 0, so And and Or nodes without children occur as well.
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
  // When false, uncomposed pieces and unsorted sets appear, so a record read back may differ from
  // the one written.
  bool stable_;
  bool hostile_;
};

}  // namespace prefs_test
