#include "protocol/json_tree.hpp"

namespace protocol::json_tree {

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v == b.v; }
bool operator==(const JsonMember& a, const JsonMember& b) {
  return a.key == b.key && a.value == b.value;
}

JsonParser::JsonParser(std::string_view input, std::size_t max_depth, bool allow_wide_integers)
    : input_(input), max_depth_(max_depth), allow_wide_integers_(allow_wide_integers) {}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_value() {
  return kelo::err(JsonTreeError::Malformed);
}
kelo::Result<std::string, JsonTreeError> JsonParser::parse_string() {
  return kelo::err(JsonTreeError::Malformed);
}
kelo::Result<std::vector<SpannedElement>, JsonTreeError> JsonParser::parse_top_level_array_spanned() {
  return kelo::err(JsonTreeError::Malformed);
}
void JsonParser::skip_whitespace() noexcept {}
kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_integer() {
  return kelo::err(JsonTreeError::Malformed);
}
kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_array() {
  return kelo::err(JsonTreeError::Malformed);
}
kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_object() {
  return kelo::err(JsonTreeError::Malformed);
}
bool JsonParser::take_word(std::string_view) noexcept { return false; }

const JsonValue* find(const JsonValue::Object& members, std::string_view key) noexcept {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace protocol::json_tree
