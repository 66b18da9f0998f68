/*
 * Converts color groups between their in-memory form and three outside ones: the canonical array
 * inside the preferences text, an ordered JSON object, and a parsed JSON record. Every reader
 * requires all five fields, ignores unknown keys and stops at the first fault without returning a
 * partial result. The filter inside a group is delegated to saved_view in each direction.
 */
#include "protocol/prefs/color_group.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::color_group {

using prefs::RecordError;
namespace {

using json_tree::JsonValue;
using saved_view::SavedViewDecodeError;

ColorGroupError fail(SavedViewDecodeError k) { return ColorGroupError{k}; }

void push_text(std::string& out, std::string_view s) {
  canonical_json::push_json_string(out, nfc(s));
}

}  // namespace

// Reads the array at the start of text; what follows it is left to the caller, who can use
// consumed to continue. Fields may come in any order because they are looked up by key.
kelo::Result<ColorGroupsRead, ColorGroupError> parse_color_groups_array(std::string_view text) {
  json_tree::JsonParser p(text, saved_view::kStoredJsonDepth, false);
  auto value = p.parse_value();
  if (!value) return kelo::err(fail(SavedViewDecodeError::Malformed));
  const JsonValue::Array* arr = value->as_array();
  if (!arr) return kelo::err(fail(SavedViewDecodeError::WrongType));
  ColorGroupsRead out;
  out.groups.reserve(arr->size());
  for (const auto& e : *arr) {
    const JsonValue::Object* m = e.as_object();
    if (!m) return kelo::err(fail(SavedViewDecodeError::WrongType));
    ColorGroup g;
    const JsonValue* id = json_tree::find(*m, "id");
    const JsonValue* name = json_tree::find(*m, "name");
    const JsonValue* color = json_tree::find(*m, "color");
    const JsonValue* enabled = json_tree::find(*m, "enabled");
    const JsonValue* filter = json_tree::find(*m, "filter");
    // Presence of all five is settled before any type is checked, so a group with a numeric id and
    // no filter is reported as MissingField, not WrongType.
    if (!id || !name || !color || !enabled || !filter)
      return kelo::err(fail(SavedViewDecodeError::MissingField));
    if (!id->as_string() || !name->as_string() || !color->as_string() || !enabled->as_bool())
      return kelo::err(fail(SavedViewDecodeError::WrongType));
    g.id = *id->as_string();
    g.name = *name->as_string();
    g.color = *color->as_string();
    g.enabled = *enabled->as_bool();
    auto f = saved_view::filter_from_json(*filter, 0);
    if (!f) return kelo::err(fail(f.error()));
    g.filter = std::move(*f);
    out.groups.push_back(std::move(g));
  }
  out.consumed = p.position();
  return out;
}

// Keys are written in ascending order, color first and name last, while the groups keep the order
// of the vector. No groups give [], though the preferences encoder leaves the member out in that
// case.
std::string canonical_encode_color_groups(const std::vector<ColorGroup>& groups) {
  std::string out;
  out.reserve(96 * std::max<std::size_t>(1, groups.size()));
  out.push_back('[');
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const ColorGroup& g = groups[i];
    if (i) out.push_back(',');
    out.append("{\"color\":");
    push_text(out, g.color);
    out.append(g.enabled ? ",\"enabled\":true" : ",\"enabled\":false");
    out.append(",\"filter\":");
    saved_view::encode_filter_into(out, g.filter);
    out.append(",\"id\":");
    push_text(out, g.id);
    out.append(",\"name\":");
    push_text(out, g.name);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Key order here is the order of assignment, since ordered_json keeps it; it differs from the
// sorted order of the canonical text.
void to_json(nlohmann::ordered_json& j, const ColorGroup& g) {
  j = nlohmann::ordered_json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["color"] = g.color;
  j["enabled"] = g.enabled;
  nlohmann::ordered_json f;
  saved_view::to_json(f, g.filter);
  j["filter"] = std::move(f);
}

kelo::Result<ColorGroup, RecordError> color_group_from_record(const nlohmann::json& j) {
  if (!j.is_object())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected struct ColorGroup"});
  ColorGroup g;
  // The text fields share one loop of key and destination, checked in this order, so a record
  // lacking both id and color reports id.
  for (auto [key, dst] : {std::pair{"id", &g.id}, {"name", &g.name}, {"color", &g.color}}) {
    auto it = j.find(key);
    if (it == j.end())
      return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `" + std::string(key) + "`"});
    if (!it->is_string())
      return kelo::err(RecordError{RecordError::Kind::InvalidType,
                                   "invalid type for `" + std::string(key) + "`: expected a string"});
    *dst = it->get<std::string>();
  }
  auto en = j.find("enabled");
  if (en == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `enabled`"});
  if (!en->is_boolean())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type for `enabled`: expected a boolean"});
  g.enabled = en->get<bool>();
  auto f = j.find("filter");
  if (f == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `filter`"});
  auto filter = saved_view::filter_from_record(*f);
  if (!filter) return kelo::err(std::move(filter.error()));
  // Nesting is measured on the finished filter, so TooDeep is reported only for one that converted
  // without another error. A depth equal to the limit is still accepted.
  if (saved_view::filter_nesting(*filter) > saved_view::kMaxFilterNesting)
    return kelo::err(RecordError{RecordError::Kind::TooDeep, "filter tree nested too deeply"});
  g.filter = std::move(*filter);
  return g;
}

// One bad group rejects the whole list with that group's error. An empty array is valid and gives
// an empty vector.
kelo::Result<std::vector<ColorGroup>, RecordError> color_groups_from_record(const nlohmann::json& j) {
  if (!j.is_array()) return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected a sequence"});
  std::vector<ColorGroup> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto g = color_group_from_record(e);
    if (!g) return kelo::err(std::move(g.error()));
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace protocol::color_group
