// Colour groups of the preference record, in the user's order: a colour
// paired with a filter tree. Two forms: the record form (IPC, JSON form of the
// record, hashing) and the canonical stored array, whose bytes the sync merge
// compares, so the writer is deterministic and keeps the user's order.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "protocol/prefs/record_error.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace protocol::color_group {

struct ColorGroup {
  std::string id;
  std::string name;
  std::string color;
  bool enabled = false;
  saved_view::FilterNode filter;
  friend bool operator==(const ColorGroup&, const ColorGroup&) = default;
};

// The four kinds of the stored readers (Malformed, MissingField, WrongType,
// Unrepresentable).
struct ColorGroupError {
  saved_view::SavedViewDecodeError kind = saved_view::SavedViewDecodeError::Malformed;
  friend bool operator==(const ColorGroupError&, const ColorGroupError&) = default;
};

struct ColorGroupsRead {
  std::vector<ColorGroup> groups;
  std::size_t consumed = 0;  // bytes up to and including the closing bracket
};

// Reads the array that begins `text`.
kelo::Result<ColorGroupsRead, ColorGroupError> parse_color_groups_array(std::string_view text);

// The canonical array text.
std::string canonical_encode_color_groups(const std::vector<ColorGroup>& groups);

// Record form: id, name, color, enabled, filter in this order.
void to_json(nlohmann::ordered_json& j, const ColorGroup& group);

// Reads the record form (the `groups` argument of the web UI): an array of
// objects with all five members; other members are ignored. A filter tree the
// stored reader could not read back is refused.
kelo::Result<ColorGroup, prefs::RecordError> color_group_from_record(const nlohmann::json& j);
kelo::Result<std::vector<ColorGroup>, prefs::RecordError> color_groups_from_record(const nlohmann::json& j);

}  // namespace protocol::color_group
