// Readers of the record members whose values have codecs of their own: home
// cards, saved views, colour groups, paired extensions, and the view approvals
// and view order of the tail. Each finds its member, hands the value to the
// owning codec and turns the result into the record's terms.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/paired_extension.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace protocol::prefs::embedded {

struct SavedViews {
  std::vector<saved_view::SavedView> views;
  std::vector<saved_view::OpaqueSavedView> opaque;
};

struct ViewApprovalsAndOrder {
  std::map<std::string, std::uint64_t> view_approvals;
  std::vector<std::string> view_order;
};

// Search the key at the top level from the cursor; a missing member gives the
// empty value (no list for home cards) and leaves the cursor; a found one
// moves it past the array's closing bracket. Any codec failure is a failure.
kelo::Result<std::optional<std::vector<home_layout::HomeCard>>, DecodeError> parse_home_cards(
    std::string_view text, std::size_t& cursor);
kelo::Result<SavedViews, DecodeError> parse_saved_views(std::string_view text,
                                                        std::size_t& cursor);
kelo::Result<std::vector<color_group::ColorGroup>, DecodeError> parse_color_groups(
    std::string_view text, std::size_t& cursor);
kelo::Result<std::vector<paired_extension::PairedExtension>, DecodeError> parse_paired_extensions(
    std::string_view text, std::size_t& cursor);

// Over the bytes after the landmark. Unreadable approvals are dropped (empty
// map, not a failure); an unreadable view order fails.
kelo::Result<ViewApprovalsAndOrder, DecodeError> parse_view_approvals_and_order(
    std::string_view tail);

}  // namespace protocol::prefs::embedded
