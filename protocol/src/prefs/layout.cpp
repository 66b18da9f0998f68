/*
 * Writes and reads the preferences for the bar, the calendar, the ribbon and the right panel as
 * compact text members. Each push function has a parse function that looks for the same keys in
 * the same order, moving the caller's cursor forward. The work is split into three groups, so a
 * caller can place other members between them. Values equal to their default are mostly left out
 * and restored on reading.
 */
#include "protocol/prefs/layout.hpp"

#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/scan.hpp"
#include "protocol/prefs/write.hpp"

namespace protocol::prefs::layout {
namespace {

void push_list_member(TextBuffer& out, std::string_view key, const std::vector<std::string>& list) {
  // Leaves no marker for an empty list, so callers that must record emptiness cannot use this
  // helper.
  if (list.empty()) return;
  push_marker(out, key);
  push_ordered_string_array(out, list);
  out.push_back(',');
}

}  // namespace

void push_bar_and_calendar(TextBuffer& out, const PrefsView& view) {
  push_list_member(out, "bar_items_order", view.bar_items_order);
  if (!view.calendar_settings.empty()) {
    push_marker(out, "calendar_settings");
    push_canonical_string_map(out, view.calendar_settings);
    out.push_back(',');
  }
}

void push_hidden_bar_items(TextBuffer& out, const PrefsView& view) {
  push_set_member(out, "hidden_bar_items", view.hidden_bar_items);
}

void push_ribbon_and_right_panel(TextBuffer& out, const PrefsView& view) {
  if (view.ribbon_items) {
    // Present even when empty: an empty ribbon differs from one never set.
    push_marker(out, "ribbon_items");
    push_ordered_string_array(out, *view.ribbon_items);
    out.push_back(',');
  }
  // Only false is written. The reader turns a missing member into true, so both defaults must
  // change together or stored texts would change meaning.
  if (!view.ribbon_visible) {
    push_marker(out, "ribbon_visible");
    out.append("false,");
  }
  // Tests whether a tab is set, not its length, so a set but empty name is written too.
  if (view.right_panel_active_tab) {
    push_marker(out, "right_panel_active_tab");
    push_nfc_string(out, *view.right_panel_active_tab);
    out.push_back(',');
  }
  push_set_member(out, "right_panel_hidden_tabs", view.right_panel_hidden_tabs);
  push_list_member(out, "right_panel_tab_order", view.right_panel_tab_order);
}

// The order of the two reads matters: the calendar search starts where the bar list ended. If the
// calendar is malformed, the call fails although the cursor may already have moved.
kelo::Result<BarAndCalendar, DecodeError> parse_bar_and_calendar(std::string_view text,
                                                                 std::size_t& cursor) {
  BarAndCalendar out;
  auto order = parse_optional_array_field(text, cursor, "\"bar_items_order\":");
  if (!order) return kelo::err(DecodeError{});
  out.bar_items_order = std::move(*order);
  auto cal = parse_optional_string_map_field(text, cursor, "\"calendar_settings\":");
  if (!cal) return kelo::err(DecodeError{});
  out.calendar_settings = std::move(*cal);
  return out;
}

kelo::Result<std::vector<std::string>, DecodeError> parse_hidden_bar_items(std::string_view text,
                                                                           std::size_t& cursor) {
  return parse_optional_array_field(text, cursor, "\"hidden_bar_items\":");
}

kelo::Result<RibbonAndRightPanel, DecodeError> parse_ribbon_and_right_panel(std::string_view text,
                                                                            std::size_t& cursor) {
  RibbonAndRightPanel out;
  constexpr std::string_view kRibbonItems = "\"ribbon_items\":";
  // Read by hand because parse_optional_array_field yields a plain list, which cannot tell a
  // missing member from an empty one. Without the marker, ribbon_items is left untouched.
  if (auto off = find_top_level_marker(text, cursor, kRibbonItems)) {
    std::size_t at = cursor + *off + kRibbonItems.size();
    auto a = parse_json_string_array(text.substr(at));
    if (!a) return kelo::err(DecodeError{});
    out.ribbon_items = std::move(a->value);
    // Moves only after the array has parsed. With cursor 40, offset 1 and the 15-byte marker, at
    // is 56, and the 9 bytes of ["a","b"] put the cursor at 65.
    cursor = at + a->consumed;
  }
  auto visible = parse_optional_bool_field(text, cursor, "\"ribbon_visible\":");
  if (!visible) return kelo::err(DecodeError{});
  // The counterpart of the writer, which leaves ribbon_visible out when it is true.
  out.ribbon_visible = visible->value_or(true);
  auto tab = parse_optional_string_field(text, cursor, "\"right_panel_active_tab\":");
  if (!tab) return kelo::err(DecodeError{});
  out.right_panel_active_tab = std::move(*tab);
  auto hidden = parse_optional_array_field(text, cursor, "\"right_panel_hidden_tabs\":");
  if (!hidden) return kelo::err(DecodeError{});
  out.right_panel_hidden_tabs = std::move(*hidden);
  auto order = parse_optional_array_field(text, cursor, "\"right_panel_tab_order\":");
  if (!order) return kelo::err(DecodeError{});
  out.right_panel_tab_order = std::move(*order);
  return out;
}

}  // namespace protocol::prefs::layout
