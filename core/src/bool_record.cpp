/*
 * Reads a one-switch JSON record by parsing the whole text into a tree and then matching the array
 * or the object shape; the writer builds the object shape by plain concatenation.
 */
#include "bool_record.hpp"

#include "protocol/json/json_tree.hpp"

namespace kelo_core {

namespace {
// Unknown members may nest; deeper than this is not a record of ours.
constexpr std::size_t kMaxDepth = 64;
}  // namespace

std::optional<bool> read_bool_record(std::span<const std::uint8_t> bytes, std::string_view field) {
  namespace jt = protocol::json_tree;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  jt::JsonParser parser(text, kMaxDepth, true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::nullopt;
  if (const auto* array = value->as_array()) {
    if (array->size() != 1 || (*array)[0].as_bool() == nullptr) return std::nullopt;
    return *(*array)[0].as_bool();
  }
  const auto* object = value->as_object();
  if (object == nullptr) return std::nullopt;
  std::optional<bool> found;
  bool seen = false;
  for (const auto& member : *object) {
    if (member.key != field) continue;
    // A second occurrence fails even when both values agree, and a null or a number under the
    // field is an error, not a false.
    if (seen || member.value.as_bool() == nullptr) return std::nullopt;
    seen = true;
    found = *member.value.as_bool();
  }
  return found.value_or(false);
}

std::string write_bool_record(std::string_view field, bool value) {
  std::string out = "{\"";
  // The name is copied unescaped, so it must hold no quote, backslash or control character.
  out += field;
  out += value ? "\":true}" : "\":false}";
  return out;
}

}  // namespace kelo_core
