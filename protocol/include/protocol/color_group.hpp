// Colour groups of the preference record, in the user's order.
//
// Still minimal here: the filter tree of a group is not carried yet, and the
// array codec reads and writes only the empty list (see color_group.cpp).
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

namespace protocol::color_group {

struct ColorGroup {
  std::string id;
  std::string name;
  std::string color;
  bool enabled = false;
  friend bool operator==(const ColorGroup&, const ColorGroup&) = default;
};

struct ColorGroupError {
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

// Record form.
void to_json(nlohmann::ordered_json& j, const ColorGroup& group);

}  // namespace protocol::color_group
