// The layout settings family of the preference record: the bar's item order
// and hidden items, the calendar settings, the ribbon and the right panel with
// its tabs. The members fall into three places of the record text, so there
// is one writer and one reader per place.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs {
struct PrefsView;
}

namespace protocol::prefs::layout {

struct BarAndCalendar {
  std::vector<std::string> bar_items_order;
  std::map<std::string, std::string> calendar_settings;
};

struct RibbonAndRightPanel {
  std::optional<std::vector<std::string>> ribbon_items;
  bool ribbon_visible = true;
  std::optional<std::string> right_panel_active_tab;
  std::vector<std::string> right_panel_hidden_tabs;
  std::vector<std::string> right_panel_tab_order;
};

// Writers: append the members of their place, each followed by a comma.
void push_bar_and_calendar(TextBuffer& out, const PrefsView& view);
void push_hidden_bar_items(TextBuffer& out, const PrefsView& view);
void push_ribbon_and_right_panel(TextBuffer& out, const PrefsView& view);

// Readers: search each member at the top level from the shared cursor; the
// cursor ends after the last member found.
kelo::Result<BarAndCalendar, DecodeError> parse_bar_and_calendar(std::string_view text,
                                                                 std::size_t& cursor);
kelo::Result<std::vector<std::string>, DecodeError> parse_hidden_bar_items(std::string_view text,
                                                                           std::size_t& cursor);
kelo::Result<RibbonAndRightPanel, DecodeError> parse_ribbon_and_right_panel(std::string_view text,
                                                                            std::size_t& cursor);

}  // namespace protocol::prefs::layout
