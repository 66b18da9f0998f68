// Placeholder codec of the saved-view array: reads and writes the empty array
// only, so a record holding views does not decode yet. The full view record,
// its filter tree and the opaque-entry handling replace this file.
#include "protocol/saved_view.hpp"

#include <nlohmann/json.hpp>

namespace protocol::saved_view {

kelo::Result<SavedViewsRead, SavedViewDecodeError> parse_saved_views_array_with_opaque(
    std::string_view text) {
  if (text.starts_with("[]")) return SavedViewsRead{{}, {}, 2};
  return kelo::err(SavedViewDecodeError::Malformed);
}

std::string canonical_encode_saved_views_with_opaque(const std::vector<SavedView>&,
                                                     const std::vector<OpaqueSavedView>&) {
  return "[]";
}

void to_json(nlohmann::ordered_json& j, const SavedView& view) {
  j = nlohmann::ordered_json::object();
  j["id"] = view.id;
}

}  // namespace protocol::saved_view
