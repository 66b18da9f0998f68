// Reading helpers shared by the plain JSON files of the sync bookkeeping
// (sync-state.json, sync-config.json, vault.content-epoch).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/json/json_tree.hpp"

namespace kelo_format::plain_json {

// One JSON value filling the whole input, whitespace around it allowed;
// numbers up to 2^64 - 1; nesting bounded by `max_depth`.
inline std::optional<protocol::json_tree::JsonValue> parse_document(std::span<const std::uint8_t> bytes,
                                                                    std::size_t max_depth) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  protocol::json_tree::JsonParser parser(text, max_depth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::nullopt;
  return std::move(*value);
}

// No key twice. Sorted views, not pairwise comparison: a record with many
// unlisted keys still reads in O(n log n).
inline bool keys_unique(const protocol::json_tree::JsonValue::Object& members) {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// A non-negative integer ("-0" is refused: it still carries a sign).
inline std::optional<std::uint64_t> as_u64(const protocol::json_tree::JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->as_integer();
  if (i == nullptr || i->negative) return std::nullopt;
  return i->magnitude;
}

}  // namespace kelo_format::plain_json
