/*
 * Reads the preference members whose values have codecs of their own: home cards, saved views,
 * color groups and paired extensions, then the view approvals and view order at the tail. The
 * first four go through read_array_member, which finds the marker, runs the codec and moves the
 * caller's cursor past the value. The tail function works on its own slice with a local cursor and
 * reports no position back.
 */
#include "protocol/prefs/embedded.hpp"

#include "protocol/prefs/scan.hpp"

namespace protocol::prefs::embedded {
namespace {

// Finds `marker` at the top level from the cursor and hands the rest of the
// content to `codec`, which returns its value and consumed length or fails.
template <class Codec>
auto read_array_member(std::string_view text, std::size_t& cursor, std::string_view marker,
                       Codec codec) -> std::optional<std::optional<decltype(codec(text)->first)>> {
  using Value = decltype(codec(text)->first);
  auto off = find_top_level_marker(text, cursor, marker);
  // The two optional layers mean different things: an empty inner one says the member is absent,
  // an empty outer one says the codec refused it. Absence leaves the cursor where it was.
  if (!off) return std::optional<Value>{};
  std::size_t at = cursor + *off + marker.size();
  auto r = codec(text.substr(at));
  if (!r) return std::nullopt;
  // Moved only once the codec has succeeded. With cursor 20, offset 4 and a 13-byte marker the
  // value starts at 37, and 10 consumed bytes put the cursor at 47.
  cursor = at + r->second;
  return std::optional<Value>{std::move(r->first)};
}

}  // namespace

// Keeps the inner optional, so a caller can tell a missing member from an empty array; the three
// readers after it fold both into an empty result.
kelo::Result<std::optional<std::vector<home_layout::HomeCard>>, DecodeError> parse_home_cards(
    std::string_view text, std::size_t& cursor) {
  // The lambda repacks the codec's named fields into a pair, because read_array_member takes the
  // value from first and the length from second.
  auto r = read_array_member(text, cursor, "\"home_cards\":", [](std::string_view t) {
    auto c = home_layout::parse_home_cards_array(t);
    using P = std::pair<std::vector<home_layout::HomeCard>, std::size_t>;
    if (!c) return std::optional<P>{};
    return std::optional<P>{P{std::move(c->cards), c->consumed}};
  });
  if (!r) return kelo::err(DecodeError{});
  return std::move(*r);
}

kelo::Result<SavedViews, DecodeError> parse_saved_views(std::string_view text,
                                                        std::size_t& cursor) {
  auto r = read_array_member(text, cursor, "\"saved_views\":", [](std::string_view t) {
    auto c = saved_view::parse_saved_views_array_with_opaque(t);
    using P = std::pair<SavedViews, std::size_t>;
    if (!c) return std::optional<P>{};
    // The opaque part travels beside the views, so both come from the same pass over the array.
    return std::optional<P>{P{SavedViews{std::move(c->views), std::move(c->opaque)}, c->consumed}};
  });
  if (!r) return kelo::err(DecodeError{});
  return r->value_or(SavedViews{});
}

kelo::Result<std::vector<color_group::ColorGroup>, DecodeError> parse_color_groups(
    std::string_view text, std::size_t& cursor) {
  auto r = read_array_member(text, cursor, "\"color_groups\":", [](std::string_view t) {
    auto c = color_group::parse_color_groups_array(t);
    using P = std::pair<std::vector<color_group::ColorGroup>, std::size_t>;
    if (!c) return std::optional<P>{};
    return std::optional<P>{P{std::move(c->groups), c->consumed}};
  });
  if (!r) return kelo::err(DecodeError{});
  return r->value_or(std::vector<color_group::ColorGroup>{});
}

kelo::Result<std::vector<paired_extension::PairedExtension>, DecodeError> parse_paired_extensions(
    std::string_view text, std::size_t& cursor) {
  auto r = read_array_member(text, cursor, "\"paired_extensions\":", [](std::string_view t) {
    auto c = paired_extension::parse_paired_extensions_array(t);
    using P = std::pair<std::vector<paired_extension::PairedExtension>, std::size_t>;
    if (!c) return std::optional<P>{};
    return std::optional<P>{P{std::move(c->extensions), c->consumed}};
  });
  if (!r) return kelo::err(DecodeError{});
  return std::move(*r).value_or(std::vector<paired_extension::PairedExtension>{});
}

kelo::Result<ViewApprovalsAndOrder, DecodeError> parse_view_approvals_and_order(
    std::string_view tail) {
  ViewApprovalsAndOrder out;
  std::size_t cursor = 0;
  // Approvals that cannot be parsed do not fail the call: view_approvals keeps its initial value
  // and the order is still read. A malformed view_order does fail it.
  if (auto approvals = parse_optional_u64_map_field(tail, cursor, "\"view_approvals\":"))
    out.view_approvals = std::move(*approvals);
  // "view_order" is located at the top level like every tail member: a view
  // id that arrives through sync and happens to read "view_order" sits inside
  // the approvals object and must not be taken for the member.
  constexpr std::string_view kOrder = "\"view_order\":";
  // Searches from 0, not from the cursor, so the result does not depend on how far the approvals
  // read got.
  if (auto off = find_top_level_marker(tail, 0, kOrder)) {
    auto a = parse_json_string_array(tail.substr(*off + kOrder.size()));
    if (!a) return kelo::err(DecodeError{});
    out.view_order = std::move(a->value);
  }
  return out;
}

}  // namespace protocol::prefs::embedded
