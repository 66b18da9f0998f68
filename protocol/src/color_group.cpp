// Placeholder codec of the colour-group array: reads and writes the empty
// array only. The full codec with the filter tree replaces this file.
#include "protocol/color_group.hpp"

#include <nlohmann/json.hpp>

namespace protocol::color_group {

kelo::Result<ColorGroupsRead, ColorGroupError> parse_color_groups_array(std::string_view text) {
  if (text.starts_with("[]")) return ColorGroupsRead{{}, 2};
  return kelo::err(ColorGroupError{});
}

std::string canonical_encode_color_groups(const std::vector<ColorGroup>&) { return "[]"; }

void to_json(nlohmann::ordered_json& j, const ColorGroup& g) {
  j = nlohmann::ordered_json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["color"] = g.color;
  j["enabled"] = g.enabled;
}

}  // namespace protocol::color_group
