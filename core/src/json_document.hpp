// One JSON document read from outside: the whole input is one value with
// only JSON white space around it, nesting bounded.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "kelo/zeroizing.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::sync::json_document {

inline std::optional<protocol::json_tree::JsonValue> parse_whole(std::span<const std::uint8_t> bytes,
                                                                 std::size_t max_depth) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  protocol::json_tree::JsonParser parser(text, max_depth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::nullopt;
  return std::move(*value);
}

// An object's members by key; none for anything but an object, or when a
// key repeats.
inline std::optional<std::map<std::string_view, const protocol::json_tree::JsonValue*>> members_of(
    const protocol::json_tree::JsonValue& v) {
  const auto* obj = v.as_object();
  if (obj == nullptr) return std::nullopt;
  std::map<std::string_view, const protocol::json_tree::JsonValue*> out;
  for (const auto& m : *obj)
    if (!out.emplace(m.key, &m.value).second) return std::nullopt;
  return out;
}

inline const protocol::json_tree::JsonValue* member(
    const std::map<std::string_view, const protocol::json_tree::JsonValue*>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// Wipes every text of a parsed tree, for answers that carried a secret on
// their way into wiping strings.
inline void wipe_strings(protocol::json_tree::JsonValue& v) {
  using protocol::json_tree::JsonValue;
  if (auto* s = std::get_if<std::string>(&v.v)) kelo::wipe_string(*s);
  if (auto* a = std::get_if<JsonValue::Array>(&v.v))
    for (auto& e : *a) wipe_strings(e);
  if (auto* o = std::get_if<JsonValue::Object>(&v.v))
    for (auto& m : *o) wipe_strings(m.value);
}

}  // namespace kelo_core::plugins::sync::json_document
