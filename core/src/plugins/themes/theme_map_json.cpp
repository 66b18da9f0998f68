/*
 * Converts the theme map to and from its JSON text. The writer emits members in one fixed order
 * without whitespace, so equal maps give equal text. The reader is all or nothing: a repeated
 * name, a wrong type or trailing text rejects the whole map, because a map with entries quietly
 * dropped would lose them for good at the next write. Unknown members of an entry are skipped when
 * reading and so are not written back.
 */
#include <set>
#include <string_view>

#include "kelo/utf8.hpp"
#include "kelo_core/themes.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"
#include "plugins/themes/library.hpp"

namespace kelo_core::plugins::themes {

namespace {

namespace jt = protocol::json_tree;

// The map, an entry and its palette take three levels; the rest leaves room
// for members a newer version may add, which are ignored.
constexpr std::size_t kThemeMapDepth = 16;

// The members of an object, or none when one repeats.
std::optional<std::map<std::string_view, const jt::JsonValue*>> theme_members_once(const jt::JsonValue::Object& o) {
  // The pointers lead into the parsed tree, so the result must not outlive it.
  std::map<std::string_view, const jt::JsonValue*> out;
  for (const auto& m : o) {
    if (!out.emplace(m.key, &m.value).second) return std::nullopt;
  }
  return out;
}

// A missing member and one of the wrong type both give nothing. Negative numbers are refused, but
// -0 passes as 0.
std::optional<std::uint64_t> theme_uint(const jt::JsonValue* v) {
  const auto* n = v ? v->as_integer() : nullptr;
  if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

std::optional<ThemeEntry> theme_entry_of(const jt::JsonValue& v) {
  const auto* o = v.as_object();
  if (!o) return std::nullopt;
  const auto members = theme_members_once(*o);
  if (!members) return std::nullopt;
  auto member = [&](std::string_view k) -> const jt::JsonValue* {
    auto it = members->find(k);
    return it == members->end() ? nullptr : it->second;
  };
  ThemeEntry e;
  const auto created = theme_uint(member("created_at"));
  const auto updated = theme_uint(member("updated_at"));
  const jt::JsonValue* palette = member("palette");
  if (!created || !updated || !palette || !palette->as_object()) return std::nullopt;
  e.created_at = *created;
  e.updated_at = *updated;
  // A null deleted_at means the same as none, so the entry stays live. Another value that is not
  // an unsigned integer rejects the entry.
  if (const auto* d = member("deleted_at"); d && !d->is_null()) {
    const auto at = theme_uint(d);
    if (!at) return std::nullopt;
    e.deleted_at = *at;
  }
  // The version is optional because the writer leaves out a zero; without it the entry keeps the
  // default of ThemeEntry.
  if (const auto* ver = member("version")) {
    const auto n = theme_uint(ver);
    if (!n) return std::nullopt;
    e.version = *n;
  }
  for (const auto& m : *palette->as_object()) {
    const auto* s = m.value.as_string();
    if (!s || !e.palette.emplace(m.key, *s).second) return std::nullopt;
  }
  return e;
}

}  // namespace

std::optional<std::string> serialize_themes_map(const ThemeMap& map) {
  std::string out = "{";
  out.reserve(128);
  bool first = true;
  for (const auto& [name, e] : map) {
    // Invalid UTF-8 fails the whole map, since JSON text cannot carry it unchanged.
    // encode_themes_map turns this into an Encode error.
    if (!kelo::utf8::is_valid(name)) return std::nullopt;
    if (!first) out += ',';
    first = false;
    protocol::canonical_json::push_json_string(out, name);
    // Members follow in alphabetical order. A live entry "a" created at 5, updated at 7, version
    // 1, with the pair k and v gives
    // {"a":{"created_at":5,"palette":{"k":"v"},"updated_at":7,"version":1}}.
    out += R"(:{"created_at":)";
    protocol::canonical_json::push_json_uint64(out, e.created_at);
    if (e.deleted_at) {
      out += R"(,"deleted_at":)";
      protocol::canonical_json::push_json_uint64(out, *e.deleted_at);
    }
    out += R"(,"palette":{)";
    bool first_pair = true;
    for (const auto& [k, v] : e.palette) {
      if (!kelo::utf8::is_valid(k) || !kelo::utf8::is_valid(v)) return std::nullopt;
      if (!first_pair) out += ',';
      first_pair = false;
      protocol::canonical_json::push_json_string(out, k);
      out += ':';
      protocol::canonical_json::push_json_string(out, v);
    }
    out += R"(},"updated_at":)";
    protocol::canonical_json::push_json_uint64(out, e.updated_at);
    if (e.version != 0) {
      out += R"(,"version":)";
      protocol::canonical_json::push_json_uint64(out, e.version);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::optional<ThemeMap> parse_themes_map(std::span<const std::uint8_t> plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  jt::JsonParser parser(text, kThemeMapDepth, true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  // Whitespace may follow the map, but a second value such as {} {} is refused.
  if (!parser.at_end()) return std::nullopt;
  const auto* o = value->as_object();
  if (!o) return std::nullopt;
  ThemeMap map;
  for (const auto& m : *o) {
    auto entry = theme_entry_of(m.value);
    if (!entry || !map.emplace(m.key, std::move(*entry)).second) return std::nullopt;
  }
  return map;
}

}  // namespace kelo_core::plugins::themes
