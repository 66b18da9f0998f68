/*
 * Merges two preference records into a new one, guided by the clocks each record keeps for its
 * fields. Shared fields go one of three ways: the last writer wins on the whole value, the same
 * rule is applied key by key, or two sets are united with regard to removals. Device-local fields
 * come from the local record alone. The shared paths write the clocks to keep into a single
 * ClockMap, under "field" or "field/key", and that map becomes the result's field_clocks at the
 * very end. Equal clocks are settled by comparing the values as text, so that two devices can
 * reach the same answer.
 */
#include "plugins/sync/cycle/prefs_merge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "kelo_core/plugins/prefs/prefs_classification.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/record_json.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace kelo_core::plugins::sync::prefs_merge {
namespace {

namespace reg = kelo_core::plugins::prefs::prefs_classification;

[[noreturn]] void internal_error(const std::string& what) {
  std::fprintf(stderr, "internal error: %s\n", what.c_str());
  std::abort();
}

// A missing clock reads as 0, the same as a value that was never stamped, so any real clock beats
// it.
std::uint64_t clock_of(const ClockMap& clocks, std::string_view key) {
  auto it = clocks.find(std::string(key));
  return it == clocks.end() ? 0 : it->second;
}

// Zero is not stored, since clock_of reads a missing entry as 0 anyway. An entry can only rise:
// with 5 recorded, a 3 changes nothing and an 8 replaces it, so the order of the calls does not
// matter.
void record_max(ClockMap& merged, const std::string& key, std::uint64_t clock) {
  if (clock == 0) return;
  auto [it, inserted] = merged.try_emplace(key, clock);
  if (!inserted && it->second < clock) it->second = clock;
}

// Every clock under `prefix` of either side, kept at the larger value: what
// lets a removal outlive a merge of two copies that both lack the item.
void carry_prefix_clocks(const ClockMap& first, const ClockMap& second, const std::string& prefix,
                         ClockMap& merged) {
  // Keys with a common prefix lie next to each other in the sorted map, so the walk starts at
  // lower_bound and may stop at the first key without it.
  for (const ClockMap* side : {&first, &second})
    for (auto it = side->lower_bound(prefix); it != side->end() && it->first.starts_with(prefix); ++it)
      record_max(merged, it->first, it->second);
}

std::string literal(std::string_view text) {
  std::string out;
  protocol::canonical_json::push_json_string(out, text);
  return out;
}

// Used only to order two different values. "true" sorts after "false", so true wins a tie
// whichever side holds it.
std::string tie_text(bool flag) { return flag ? "true" : "false"; }
// An absent flag gives empty text, which sorts before both words, so on a tie a set flag beats an
// unset one.
std::string tie_text(const std::optional<bool>& flag) { return flag ? tie_text(*flag) : std::string(); }
std::string tie_text(const std::string& text) { return literal(text); }
// The quotes keep an empty string apart from an absent one: the first gives two quote characters,
// the second nothing, so on a tie the present string wins.
std::string tie_text(const std::optional<std::string>& text) { return text ? literal(*text) : std::string(); }
// Written as a compact JSON array, so the order of the elements counts. The comparison is by
// characters and not by length: ["a"] beats ["a","b"], because "]" sorts after ",", and for the
// same reason an empty list beats a filled one.
std::string tie_text(const StringList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    protocol::canonical_json::push_json_string(out, list[i]);
  }
  return out + "]";
}
std::string tie_text(const std::optional<std::vector<protocol::prefs::HomeCard>>& cards) {
  if (!cards) return {};
  // The ordered type keeps members in the order to_json writes them. The plain json type would
  // sort them by name and change the text that decides a tie.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& card : *cards) {
    nlohmann::ordered_json j;
    protocol::home_layout::to_json(j, card);
    arr.push_back(std::move(j));
  }
  return protocol::prefs::compact_json_text(arr);
}
std::string tie_text(const std::vector<protocol::prefs::ColorGroup>& groups) {
  return protocol::color_group::canonical_encode_color_groups(groups);
}

// The side that last-writer-wins picks; tie texts are built only on a tie
// between different values.
template <class TieFirst, class TieSecond>
Side lww_side(const std::string& key, std::uint64_t c1, std::uint64_t c2, bool values_equal,
              TieFirst tie_first, TieSecond tie_second, ClockMap& merged) {
  // A larger clock wins outright. With equal clocks the larger text wins: at 7 against 7, "true"
  // beats "false" from either side. Equal values need no text and count as the first side's.
  Side side;
  if (c2 > c1)
    side = Side::Second;
  else if (c1 > c2 || values_equal)
    side = Side::First;
  else
    side = tie_second() > tie_first() ? Side::Second : Side::First;
  // The winner's clock is also the larger of the two, or equal to both on a tie, so storing it
  // cannot lower a clock that carry_prefix_clocks put there before.
  const std::uint64_t won = side == Side::First ? c1 : c2;
  if (won != 0) merged[key] = won;
  return side;
}

template <class T>
Side lww_value_side(const std::string& key, const T& a, std::uint64_t c1, const T& b, std::uint64_t c2,
                    ClockMap& merged) {
  // The texts are passed as lambdas so that long lists or layouts are not encoded when the clocks
  // or plain equality already settle the matter.
  return lww_side(key, c1, c2, a == b, [&] { return tie_text(a); }, [&] { return tie_text(b); }, merged);
}

// A whole field by its JSON key, taking the clocks from both records.
template <class T>
const T& lww_field(const char* key, const PrefsView& local, const T& a, const PrefsView& pulled, const T& b,
                   ClockMap& merged) {
  // The key must be spelled exactly as in field_clocks. A name found in neither record reads as 0
  // on both sides and leaves the choice to the tie rule. The function returns a reference to one
  // of its arguments, so both must outlive the use of the result.
  const std::string k(key);
  return lww_value_side(k, a, clock_of(local.field_clocks, k), b, clock_of(pulled.field_clocks, k), merged) ==
                 Side::First
             ? a
             : b;
}

template <class V>
std::map<std::string, V> merge_map(std::string_view field, const ClockMap& c1, const ClockMap& c2,
                                   const std::map<std::string, V>& m1, const std::map<std::string, V>& m2,
                                   ClockMap& merged) {
  // The slash keeps the entries of a map apart from a clock stored under the bare field name, and
  // from fields whose names merely begin alike.
  const std::string prefix = std::string(field) + "/";
  // Carried before the walk, because the walk visits only keys that still have a value on some
  // side. A key removed on both sides would otherwise lose its clock.
  carry_prefix_clocks(c1, c2, prefix, merged);
  std::map<std::string, V> out;
  auto i1 = m1.begin();
  auto i2 = m2.begin();
  while (i1 != m1.end() || i2 != m2.end()) {
    // Steps through two sorted maps together; both flags are true only when the keys are equal.
    // Keys a, c against b, c give a from the first, b from the second, then c from both. The loop
    // condition ensures that at least one flag is set.
    const bool take1 = i1 != m1.end() && (i2 == m2.end() || i1->first <= i2->first);
    const bool take2 = i2 != m2.end() && (i1 == m1.end() || i2->first <= i1->first);
    const std::string& map_key = take1 ? i1->first : i2->first;
    const std::string key = prefix + map_key;
    const std::uint64_t k1 = clock_of(c1, key);
    const std::uint64_t k2 = clock_of(c2, key);
    if (take1 && take2) {
      const Side s = lww_value_side(key, i1->second, k1, i2->second, k2, merged);
      out.emplace(map_key, s == Side::First ? i1->second : i2->second);
    } else if (take1) {
      // One side lacks this key, either because it never had it or because it removed it, and the
      // clocks decide which. The holder's clock goes first and the other's second, hence the
      // swapped arguments in the branch below.
      if (single_sided_clock_rule(key, k1, k2, merged)) out.emplace(map_key, i1->second);
    } else {
      if (single_sided_clock_rule(key, k2, k1, merged)) out.emplace(map_key, i2->second);
    }
    if (take1) ++i1;
    if (take2) ++i2;
  }
  return out;
}

// Takes both set flags from the registry, so callers cannot pass flags that contradict it. A field
// that is unknown, not shared or not a set union ends the process before anything is merged under
// the wrong rule.
StringList merge_set_field(const char* field, const PrefsView& local, const PrefsView& pulled,
                           const StringList& a, const StringList& b, ClockMap& merged) {
  const std::optional<reg::FieldClass> cls = reg::class_of(field);
  if (!cls || cls->kind != reg::ClassKind::Shared || cls->rule.kind != reg::RuleKind::SetUnion)
    internal_error(std::string(field) +
                   " is merged as a set-union but not classified as one; "
                   "`prefs_classification::CLASSIFICATION` is the single source of that");
  return merge_set_with_removals(field, cls->rule.folded, cls->rule.removals_propagate, local, pulled, a, b,
                                 merged);
}

}  // namespace

// Returns the value alone, unlike the overloads below, which also report the side that won.
bool lww_field_keyed_with_winner(std::string_view clock_key, bool first, std::uint64_t first_clock, bool second,
                                 std::uint64_t second_clock, ClockMap& merged) {
  return lww_value_side(std::string(clock_key), first, first_clock, second, second_clock, merged) == Side::First
             ? first
             : second;
}

// The side comes back with the value, so a caller can take further data from the same record
// without working out the winner again.
Won<StringList> lww_field_keyed_with_winner(std::string_view clock_key, const StringList& first,
                                            std::uint64_t first_clock, const StringList& second,
                                            std::uint64_t second_clock, ClockMap& merged) {
  const Side s = lww_value_side(std::string(clock_key), first, first_clock, second, second_clock, merged);
  return {s == Side::First ? first : second, s};
}

Won<std::optional<std::string>> lww_field_keyed_with_winner(std::string_view clock_key,
                                                            const std::optional<std::string>& first,
                                                            std::uint64_t first_clock,
                                                            const std::optional<std::string>& second,
                                                            std::uint64_t second_clock, ClockMap& merged) {
  const Side s = lww_value_side(std::string(clock_key), first, first_clock, second, second_clock, merged);
  return {s == Side::First ? first : second, s};
}

// Groups the elements by identity and keeps the spelling that sorts first, so the result does not
// depend on the order of the list. If "Work" and "work" share an identity, "Work" stays, since
// capitals sort before small letters.
std::map<std::string, std::string> set_by_identity(bool folded, const StringList& elements) {
  std::map<std::string, std::string> out;
  for (const std::string& e : elements) {
    std::string id = folded ? kelo_core::folder_key::canonical_folder(e) : e;
    auto [it, inserted] = out.try_emplace(std::move(id), e);
    if (!inserted && e < it->second) it->second = e;
  }
  return out;
}

// With removals_propagate off this is a plain union: an element on either side is kept, and no
// element clocks reach `merged`. With it on, an element held by one side only has to pass the
// clock rule, and the clocks of removed elements are carried along.
StringList merge_set_with_removals(std::string_view field, bool folded, bool removals_propagate,
                                   const PrefsView& first, const PrefsView& second,
                                   const StringList& first_elements, const StringList& second_elements,
                                   ClockMap& merged) {
  const auto m1 = set_by_identity(folded, first_elements);
  const auto m2 = set_by_identity(folded, second_elements);
  const std::string prefix = std::string(field) + "/";
  if (removals_propagate) carry_prefix_clocks(first.field_clocks, second.field_clocks, prefix, merged);

  StringList out;
  auto i1 = m1.begin();
  auto i2 = m2.begin();
  while (i1 != m1.end() || i2 != m2.end()) {
    const bool take1 = i1 != m1.end() && (i2 == m2.end() || i1->first <= i2->first);
    const bool take2 = i2 != m2.end() && (i1 == m1.end() || i2->first <= i1->first);
    const std::string key = prefix + (take1 ? i1->first : i2->first);
    if (take1 && take2) {
      if (removals_propagate)
        record_max(merged, key, std::max(clock_of(first.field_clocks, key), clock_of(second.field_clocks, key)));
      // The two sides may spell the same element differently. Taking the smaller spelling gives
      // one answer whichever record comes first.
      out.push_back(std::min(i1->second, i2->second));
    } else {
      // As in merge_map, the clock of the side that holds the element has to be the first one
      // given to the rule.
      const auto& own_side = take1 ? first : second;
      const auto& other_side = take1 ? second : first;
      // The short circuit keeps the clock rule, which is handed `merged`, from running for sets
      // that do not propagate removals.
      const bool survives = !removals_propagate ||
                            single_sided_clock_rule(key, clock_of(own_side.field_clocks, key),
                                                    clock_of(other_side.field_clocks, key), merged);
      if (survives) out.push_back(take1 ? i1->second : i2->second);
    }
    if (take1) ++i1;
    if (take2) ++i2;
  }
  // The walk yields elements by identity, which may differ from the order of their spellings: "a"
  // and "B", walked in that order under folded identities, end up as "B", "a". Sorting by the text
  // itself gives one fixed list for one set.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives other sources access to merge_map, which is local to this one. The overload below does the
// same for values that are lists, and there too a value is taken whole for each key.
std::map<std::string, std::string> merge_per_key_map(std::string_view field, const ClockMap& first_clocks,
                                                     const ClockMap& second_clocks,
                                                     const std::map<std::string, std::string>& first,
                                                     const std::map<std::string, std::string>& second,
                                                     ClockMap& merged) {
  return merge_map(field, first_clocks, second_clocks, first, second, merged);
}

std::map<std::string, StringList> merge_per_key_map(std::string_view field, const ClockMap& first_clocks,
                                                    const ClockMap& second_clocks,
                                                    const std::map<std::string, StringList>& first,
                                                    const std::map<std::string, StringList>& second,
                                                    ClockMap& merged) {
  return merge_map(field, first_clocks, second_clocks, first, second, merged);
}

// Neither input is changed. The result starts out as a default PrefsView and is filled by the
// assignments below, so a field added to PrefsView keeps its default here, and loses the user's
// value, until it gets a line in one of the groups.
PrefsView merge_prefs(const PrefsView& local, const PrefsView& pulled) {
  ClockMap clocks;
  PrefsView r;
  const PrefsView& l = local;
  const PrefsView& p = pulled;
  const ClockMap& lc = local.field_clocks;
  const ClockMap& pc = pulled.field_clocks;

  // Shared, last writer wins on the whole value.
  r.ai_provider = lww_field("ai_provider", l, l.ai_provider, p, p.ai_provider, clocks);
  // Every field is decided on its own clock, so related fields can come from different sides. With
  // provider clocks 5 against 3 and model clocks 2 against 4, the provider is the local one and
  // the model the pulled one.
  r.ai_provider_model = lww_field("ai_provider_model", l, l.ai_provider_model, p, p.ai_provider_model, clocks);
  r.archive_disabled = lww_field("archive_disabled", l, l.archive_disabled, p, p.archive_disabled, clocks);
  r.attachment_compression_enabled = lww_field("attachment_compression_enabled", l,
                                               l.attachment_compression_enabled, p,
                                               p.attachment_compression_enabled, clocks);
  r.auto_tag_enabled = lww_field("auto_tag_enabled", l, l.auto_tag_enabled, p, p.auto_tag_enabled, clocks);
  r.color_groups = lww_field("color_groups", l, l.color_groups, p, p.color_groups, clocks);
  r.daily_date_format = lww_field("daily_date_format", l, l.daily_date_format, p, p.daily_date_format, clocks);
  r.daily_folder = lww_field("daily_folder", l, l.daily_folder, p, p.daily_folder, clocks);
  r.daily_template = lww_field("daily_template", l, l.daily_template, p, p.daily_template, clocks);
  r.date_format = lww_field("date_format", l, l.date_format, p, p.date_format, clocks);
  // Taken as a whole list and not united: [a, b] at clock 5 against [a, c] at clock 6 gives [a,
  // c], without b.
  r.favorites = lww_field("favorites", l, l.favorites, p, p.favorites, clocks);
  r.folder_notes_enabled =
      lww_field("folder_notes_enabled", l, l.folder_notes_enabled, p, p.folder_notes_enabled, clocks);
  r.home_cards = lww_field("home_cards", l, l.home_cards, p, p.home_cards, clocks);
  r.icon = lww_field("icon", l, l.icon, p, p.icon, clocks);
  r.label = lww_field("label", l, l.label, p, p.label, clocks);
  r.meeting_ai_prompt = lww_field("meeting_ai_prompt", l, l.meeting_ai_prompt, p, p.meeting_ai_prompt, clocks);
  r.new_note_location = lww_field("new_note_location", l, l.new_note_location, p, p.new_note_location, clocks);
  r.new_note_location_folder = lww_field("new_note_location_folder", l, l.new_note_location_folder, p,
                                         p.new_note_location_folder, clocks);
  r.show_task_marker = lww_field("show_task_marker", l, l.show_task_marker, p, p.show_task_marker, clocks);
  r.time_format = lww_field("time_format", l, l.time_format, p, p.time_format, clocks);
  r.transcription_enabled =
      lww_field("transcription_enabled", l, l.transcription_enabled, p, p.transcription_enabled, clocks);
  r.view_order = lww_field("view_order", l, l.view_order, p, p.view_order, clocks);
  {
    // The views and the entries this build cannot read travel together.
    const std::string key = "saved_views";
    // Both parts count for equality and for the tie text, so two records that differ only in their
    // opaque entries still get a decision by content.
    const bool equal = l.saved_views == p.saved_views && l.opaque_saved_views == p.opaque_saved_views;
    const Side s = lww_side(
        key, clock_of(lc, key), clock_of(pc, key), equal,
        [&] { return protocol::saved_view::canonical_encode_saved_views_with_opaque(l.saved_views,
                                                                                   l.opaque_saved_views); },
        [&] { return protocol::saved_view::canonical_encode_saved_views_with_opaque(p.saved_views,
                                                                                   p.opaque_saved_views); },
        clocks);
    const PrefsView& w = s == Side::First ? l : p;
    r.saved_views = w.saved_views;
    r.opaque_saved_views = w.opaque_saved_views;
  }

  // Shared, key by key.
  r.calendar_settings = merge_per_key_map("calendar_settings", lc, pc, l.calendar_settings, p.calendar_settings,
                                          clocks);
  r.device_names = merge_per_key_map("device_names", lc, pc, l.device_names, p.device_names, clocks);
  r.folder_icons = merge_per_key_map("folder_icons", lc, pc, l.folder_icons, p.folder_icons, clocks);
  // Keys are settled separately, so if the colour of one item is newer here and that of another is
  // newer in the pulled copy, the result holds both newer colours.
  r.item_colors = merge_per_key_map("item_colors", lc, pc, l.item_colors, p.item_colors, clocks);
  r.item_order = merge_per_key_map("item_order", lc, pc, l.item_order, p.item_order, clocks);
  r.periodic_notes = merge_per_key_map("periodic_notes", lc, pc, l.periodic_notes, p.periodic_notes, clocks);

  // Shared sets; their flags come from the registry.
  r.ai_excluded_folders =
      merge_set_field("ai_excluded_folders", l, p, l.ai_excluded_folders, p.ai_excluded_folders, clocks);
  r.archived_folders = merge_set_field("archived_folders", l, p, l.archived_folders, p.archived_folders, clocks);
  r.cli_excluded_folders =
      merge_set_field("cli_excluded_folders", l, p, l.cli_excluded_folders, p.cli_excluded_folders, clocks);
  r.deliberate_attachment_folders =
      merge_set_field("deliberate_attachment_folders", l, p, l.deliberate_attachment_folders,
                      p.deliberate_attachment_folders, clocks);
  r.deliberate_folders =
      merge_set_field("deliberate_folders", l, p, l.deliberate_folders, p.deliberate_folders, clocks);
  r.spell_languages = merge_set_field("spell_languages", l, p, l.spell_languages, p.spell_languages, clocks);

  // Device-local: this device's value, whatever the pulled copy holds.
  r.active_workspace = l.active_workspace;
  r.ai_enabled = l.ai_enabled;
  // Consent stays with the device that gave it, although the provider it concerns is a shared
  // field and may change through the merge.
  r.ai_provider_consent = l.ai_provider_consent;
  // The secret is built anew from its view. Without a local key none is set, even if the pulled
  // copy has one.
  if (l.ai_provider_key) r.ai_provider_key.emplace(l.ai_provider_key->view());
  r.attachment_ocr_enabled = l.attachment_ocr_enabled;
  r.auto_lock_seconds = l.auto_lock_seconds;
  r.bar_items_order = l.bar_items_order;
  r.chat_history_budget = l.chat_history_budget;
  r.cli_enabled = l.cli_enabled;
  r.cli_rate_limit_disabled = l.cli_rate_limit_disabled;
  r.custom_theme = l.custom_theme;
  r.developer_mode = l.developer_mode;
  r.editor_content_width = l.editor_content_width;
  r.editor_default_view_mode = l.editor_default_view_mode;
  r.editor_focus_dim_inactive = l.editor_focus_dim_inactive;
  r.editor_focus_typewriter = l.editor_focus_typewriter;
  r.editor_font_family = l.editor_font_family;
  r.editor_layout = l.editor_layout;
  r.editor_line_numbers = l.editor_line_numbers;
  r.editor_line_spacing = l.editor_line_spacing;
  r.editor_slash_hidden = l.editor_slash_hidden;
  r.editor_slash_order = l.editor_slash_order;
  r.editor_text_size = l.editor_text_size;
  r.editor_toolbar_hidden = l.editor_toolbar_hidden;
  r.editor_toolbar_order = l.editor_toolbar_order;
  r.editor_vim_mode = l.editor_vim_mode;
  r.hidden_bar_items = l.hidden_bar_items;
  r.home_open_on_start = l.home_open_on_start;
  r.keymap = l.keymap;
  r.last_backup_at = l.last_backup_at;
  r.mcp_connections = l.mcp_connections;
  r.mcp_write_requests = l.mcp_write_requests;
  for (const auto& e : l.paired_extensions)  // the pairing tokens are copied by name, like the key
    r.paired_extensions.push_back({e.extension_id, kelo::SecretString(e.token_value.view()), e.revoked, e.paired_at});
  r.reminder_horizon_days = l.reminder_horizon_days;
  r.reminder_show_text = l.reminder_show_text;
  r.reminders_enabled = l.reminders_enabled;
  r.ribbon_items = l.ribbon_items;
  r.ribbon_visible = l.ribbon_visible;
  r.right_panel_active_tab = l.right_panel_active_tab;
  r.right_panel_hidden_tabs = l.right_panel_hidden_tabs;
  r.right_panel_tab_order = l.right_panel_tab_order;
  r.screen_capture_protection = l.screen_capture_protection;
  r.show_note_timestamps = l.show_note_timestamps;
  r.spell_enabled = l.spell_enabled;
  r.startup_open = l.startup_open;
  r.startup_open_note = l.startup_open_note;
  r.theme = l.theme;
  r.timezone = l.timezone;
  r.view_approvals = l.view_approvals;

  // Comes last because every shared step above writes into `clocks`. Only what those steps
  // recorded survives: a clock that either record holds for a device-local field, or for elements
  // of a set without propagated removals, is not in the result.
  r.field_clocks = std::move(clocks);
  return r;
}

}  // namespace kelo_core::plugins::sync::prefs_merge
