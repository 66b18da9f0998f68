/*
 * Turns manifest bytes into a SavedView or a typed error, and writes such errors as JSON.
 * parse_view_manifest checks size, syntax, top-level keys, decoded fields, filter nesting, version
 * and write fields in that order, so input with several faults reports the earliest one.
 * is_view_approved then compares a view with a map from view id to approved version.
 */
#include "protocol/prefs/view_manifest.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"

namespace protocol::view_manifest {
namespace {

using Kind = ViewManifestError::Kind;
using json_tree::JsonValue;

// Matching is exact and case-sensitive, and a top-level key outside this list fails the parse, so
// a new view field must be added here before a manifest can carry it.
constexpr std::array<std::string_view, 14> kViewKeys = {
    "id",    "name",   "view_type",          "filters", "sort",         "group_by", "lanes",
    "columns", "card_size", "image", "image_aspect_ratio", "version", "write_fields", "template"};

ViewManifestError error(Kind k, std::string detail = {}) {
  return ViewManifestError{k, std::move(detail)};
}

Kind from_decode(saved_view::SavedViewDecodeError e) {
  switch (e) {
    case saved_view::SavedViewDecodeError::Malformed: return Kind::Malformed;
    case saved_view::SavedViewDecodeError::MissingField: return Kind::MissingField;
    case saved_view::SavedViewDecodeError::WrongType: return Kind::WrongType;
    case saved_view::SavedViewDecodeError::Unrepresentable: return Kind::Unrepresentable;
  }
  return Kind::Malformed;
}

// Both JSON writers ask here, so they agree on when the detail member appears.
bool has_detail(Kind k) { return k == Kind::UnknownKey || k == Kind::ReservedWriteField; }

}  // namespace

std::string_view to_string(Kind k) noexcept {
  return KELO_ENUM_NAMES(Kind, KELO_VIEW_MANIFEST_ERROR_KINDS).name(k, "Malformed");
}

void to_json(nlohmann::ordered_json& j, const ViewManifestError& e) {
  j = nlohmann::ordered_json::object();
  j["kind"] = std::string(to_string(e.kind));
  if (has_detail(e.kind)) j["detail"] = e.detail;
}

std::string error_json_text(const ViewManifestError& e) {
  std::string out = "{\"kind\":\"";
  out.append(to_string(e.kind));
  out.push_back('"');
  if (has_detail(e.kind)) {
    out.append(",\"detail\":");
    // Only the detail needs escaping, since it can hold a key taken from the input, while the kind
    // comes from a fixed name table.
    canonical_json::push_json_string(out, e.detail);
  }
  out.push_back('}');
  return out;
}

kelo::Result<saved_view::SavedView, ViewManifestError> parse_view_manifest(std::string_view bytes) {
  // Tested before parsing, so oversized input costs no parse work; exactly kMaxManifestBytes is
  // still accepted.
  if (bytes.size() > kMaxManifestBytes) return kelo::err(error(Kind::TooLarge));
  json_tree::JsonParser p(bytes, saved_view::kStoredJsonDepth, false);
  auto value = p.parse_value();
  if (!value) return kelo::err(error(Kind::Malformed));
  // One value has been read at this point, so a second value or stray text after it must be caught
  // here; trailing whitespace is allowed.
  p.skip_whitespace();
  if (!p.at_end()) return kelo::err(error(Kind::Malformed));
  const JsonValue::Object* m = value->as_object();
  if (!m) return kelo::err(error(Kind::WrongType));
  for (const auto& member : *m) {
    bool known = false;
    for (auto k : kViewKeys) known = known || member.key == k;
    if (!known) return kelo::err(error(Kind::UnknownKey, member.key));
  }
  auto view = saved_view::saved_view_from_json(*value);
  if (!view) return kelo::err(error(from_decode(view.error())));
  // The manifest object holds the filter one level higher than the stored
  // array does, so its parser lets through a tree the store cannot hold.
  if (saved_view::filter_nesting(view->filters) > saved_view::kMaxFilterNesting)
    return kelo::err(error(Kind::Unrepresentable));
  if (!json_tree::find(*m, "version")) return kelo::err(error(Kind::VersionRequired));
  if (auto r = saved_view::reserved_write_field(*view))
    return kelo::err(error(Kind::ReservedWriteField, std::string(*r)));
  return std::move(*view);
}

bool is_view_approved(const std::map<std::string, std::uint64_t>& approvals,
                      const saved_view::SavedView& view) noexcept {
  // A view without a version needs no approval. With approvals {a: 3}, version 3 of view a passes,
  // while version 4 of it, or a versioned view whose id is not in the map, does not.
  if (!view.version) return true;
  auto it = approvals.find(view.id);
  return it != approvals.end() && it->second == *view.version;
}

}  // namespace protocol::view_manifest
