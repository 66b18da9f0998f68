// Reading helpers shared by the signed identity records (rosters, packages,
// device bindings, member names): a whole document into a tree, and members
// of an object looked up with duplicates refused. Every record re-encodes
// what it read and compares bytes, so these readers only check shapes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/result.hpp"
#include "protocol/json/json_tree.hpp"

namespace protocol::identity_json {

inline constexpr std::size_t kMaxDepth = 8;

// One JSON value filling the whole input (whitespace around it allowed).
inline std::optional<json_tree::JsonValue> parse_document(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  json_tree::JsonParser parser(text, kMaxDepth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::nullopt;
  return std::move(*value);
}

// True when no key of the object appears twice. Sorted views rather than
// pairwise comparison: anyone holding the group key can seal a map with
// hundreds of thousands of keys, and every reader must stay O(n log n).
inline bool keys_unique(const json_tree::JsonValue::Object& members) {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Exactly `chars` lowercase hex digits.
inline bool lower_hex_of(std::string_view text, std::size_t chars) {
  return text.size() == chars && kelo::hex::is_lower_hex(text);
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::optional<std::string> as_text(const json_tree::JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  return std::nullopt;
}

inline std::optional<std::uint64_t> as_u64(const json_tree::JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->as_integer();
  if (i == nullptr || (i->negative && i->magnitude != 0)) return std::nullopt;
  return i->magnitude;
}

inline std::optional<bool> as_bool(const json_tree::JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* b = v->as_bool()) return *b;
  return std::nullopt;
}

// Absent and null both read as "no value"; anything but a string fails.
// Returns false on a wrong type.
inline bool optional_text(const json_tree::JsonValue* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  const auto* s = v->as_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

inline std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A map record (device bindings, member names): an object of unique keys,
// each entry read by `read_entry`, the whole checked by `check_map` and
// accepted only when `write_map` gives back exactly the stored bytes.
template <class Map, class Err, class ReadEntry, class CheckMap, class WriteMap>
kelo::Result<Map, Err> parse_canonical_map(std::span<const std::uint8_t> bytes, Err invalid, Err not_canonical,
                                           ReadEntry read_entry, CheckMap check_map, WriteMap write_map) {
  const auto doc = parse_document(bytes);
  if (!doc) return kelo::err(invalid);
  const auto* obj = doc->as_object();
  if (obj == nullptr || !keys_unique(*obj)) return kelo::err(invalid);
  Map map;
  for (const auto& member : *obj) {
    auto entry = read_entry(member.value);
    if (!entry) return kelo::err(invalid);
    map.emplace(member.key, std::move(*entry));
  }
  if (auto ok = check_map(map); !ok) return kelo::err(ok.error());
  const std::string_view stored(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (write_map(map) != stored) return kelo::err(not_canonical);
  return map;
}

}  // namespace protocol::identity_json
