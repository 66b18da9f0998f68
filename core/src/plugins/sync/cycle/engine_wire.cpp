/*
 * Parses a reply body into a JSON tree and refuses it whole unless it is exactly one object
 * without repeated keys; the accessors then read single members from that tree. They pass nullptr
 * or nothing along for a missing or mistyped member, so calls can be nested and checked once at
 * the end. Refusal bodies take a separate path through the shared error-body reader.
 */
#include "plugins/sync/cycle/engine_wire.hpp"

#include <algorithm>
#include <vector>

#include "protocol/sync/err_body.hpp"

namespace kelo_core::plugins::sync::engine::wire {

namespace {

using protocol::json_tree::JsonParser;

// Replies nest a few levels at most; deeper ones are not ours.
constexpr std::size_t kMaxDepth = 16;

// Sorting brings equal keys side by side: a, b, a becomes a, a, b, and the neighbours match. The
// recursion is bounded by the parser's depth limit.
bool no_duplicates(const JsonValue& v) {
  if (const auto* arr = v.as_array()) {
    return std::all_of(arr->begin(), arr->end(), no_duplicates);
  }
  const auto* obj = v.as_object();
  if (obj == nullptr) return true;
  std::vector<std::string_view> keys;
  keys.reserve(obj->size());
  for (const auto& m : *obj) {
    if (!no_duplicates(m.value)) return false;
    keys.push_back(m.key);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

std::optional<JsonValue> read_object(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  JsonParser parser(text, kMaxDepth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  // Trailing whitespace was skipped first, so "{} " passes while "{} x" does not.
  if (!parser.at_end() || value->as_object() == nullptr || !no_duplicates(*value)) return std::nullopt;
  return std::move(*value);
}

const JsonValue* member(const JsonValue& obj, std::string_view key) noexcept {
  const auto* members = obj.as_object();
  return members == nullptr ? nullptr : protocol::json_tree::find(*members, key);
}

std::optional<std::uint64_t> as_u64(const JsonValue* v) noexcept {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->as_integer();
  // Minus zero is accepted as 0; other negative numbers are refused.
  if (i == nullptr || (i->negative && i->magnitude != 0)) return std::nullopt;
  return i->magnitude;
}

const std::string* as_str(const JsonValue* v) noexcept { return v == nullptr ? nullptr : v->as_string(); }

std::string error_code(std::span<const std::uint8_t> body) {
  auto read = protocol::err_body::read_err_body(body);
  return read ? std::move(read->error_code) : std::string();
}

}  // namespace kelo_core::plugins::sync::engine::wire

namespace kelo_core::plugins::sync::engine {

// An unreadable body yields an empty code and so counts as not revoked.
bool is_device_revoked(std::span<const std::uint8_t> body) { return wire::error_code(body) == "device_revoked"; }

}  // namespace kelo_core::plugins::sync::engine
