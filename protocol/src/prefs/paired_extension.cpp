/*
 * Reads and writes the stored JSON array of paired extensions, and builds a separate record form
 * of one extension that leaves the token out. Parsing builds a tree, turns its elements into
 * entries one by one, and overwrites the tree's strings on the way out; the first bad element
 * fails the whole read. Encoding sorts the entries and writes fixed members, so the input order of
 * distinct entries does not affect the bytes.
 */
#include "protocol/prefs/paired_extension.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/write.hpp"

namespace protocol::paired_extension {
namespace {

using json_tree::JsonValue;
using Reason = PairedExtensionError::Reason;

constexpr std::size_t kMaxDepth = 8;

PairedExtensionError fail(Reason r) { return PairedExtensionError{r}; }

// The parsed tree holds copies of the tokens; overwrite them before the tree
// is released.
void wipe_strings(JsonValue& v) {
  // Works on capacity rather than size, so bytes left behind by a longer earlier value are covered
  // too. Numbers, booleans and nulls fall through untouched.
  if (auto* s = std::get_if<std::string>(&v.v)) {
    kelo::secure_wipe(s->data(), s->capacity());
  } else if (auto* a = std::get_if<JsonValue::Array>(&v.v)) {
    for (auto& e : *a) wipe_strings(e);
  } else if (auto* o = std::get_if<JsonValue::Object>(&v.v)) {
    for (auto& m : *o) {
      kelo::secure_wipe(m.key.data(), m.key.capacity());
      wipe_strings(m.value);
    }
  }
}

// Checks run in the order extension_id, token_value, revoked, paired_at, and the first failure
// decides the reason. Members with other names are not looked at. Only paired_at may be absent.
kelo::Result<PairedExtension, PairedExtensionError> entry_from_json(const JsonValue& v) {
  const JsonValue::Object* m = v.as_object();
  if (!m) return kelo::err(fail(Reason::WrongType));
  if (m->empty()) return kelo::err(fail(Reason::MissingField));
  PairedExtension e;
  const JsonValue* id = json_tree::find(*m, "extension_id");
  if (!id) return kelo::err(fail(Reason::MissingField));
  if (!id->as_string()) return kelo::err(fail(Reason::WrongType));
  const JsonValue* token = json_tree::find(*m, "token_value");
  if (!token) return kelo::err(fail(Reason::MissingField));
  if (!token->as_string()) return kelo::err(fail(Reason::WrongType));
  const JsonValue* revoked = json_tree::find(*m, "revoked");
  if (!revoked) return kelo::err(fail(Reason::MissingField));
  if (!revoked->as_bool()) return kelo::err(fail(Reason::WrongType));
  if (const JsonValue* at = json_tree::find(*m, "paired_at")) {
    const json_tree::JsonInteger* n = at->as_integer();
    // Our writer only ever writes unsigned times; a negative one is not ours.
    if (!n || (n->negative && n->magnitude != 0)) return kelo::err(fail(Reason::WrongType));
    e.paired_at = n->magnitude;
  }
  e.extension_id = *id->as_string();
  // The tree still holds its own copy of the token after this; the guard in the caller overwrites
  // that one.
  e.token_value = kelo::SecretString(*token->as_string());
  e.revoked = *revoked->as_bool();
  return e;
}

}  // namespace

kelo::Result<PairedExtensionsRead, PairedExtensionError> parse_paired_extensions_array(
    std::string_view text) {
  json_tree::JsonParser p(text, kMaxDepth, /*allow_wide_integers=*/true);
  auto value = p.parse_value();
  if (!value) return kelo::err(fail(Reason::Malformed));
  // Declared after value, so it is destroyed first and the tree is still alive when its strings
  // are overwritten. It covers the early error returns below as well as success.
  struct Wipe {
    JsonValue& v;
    ~Wipe() { wipe_strings(v); }
  } wipe{*value};
  const JsonValue::Array* arr = value->as_array();
  if (!arr) return kelo::err(fail(Reason::WrongType));
  PairedExtensionsRead out;
  out.extensions.reserve(arr->size());
  for (const auto& elem : *arr) {
    auto e = entry_from_json(elem);
    if (!e) return kelo::err(e.error());
    out.extensions.push_back(std::move(*e));
  }
  // Text after the array is not rejected here; the caller gets the position where parsing stopped.
  out.consumed = p.position();
  return out;
}

prefs::TextBuffer canonical_encode_paired_extensions(const std::vector<PairedExtension>& list) {
  // Sorting pointers leaves the list as it is and makes no further copies of the tokens.
  std::vector<const PairedExtension*> order;
  order.reserve(list.size());
  for (const auto& e : list) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const PairedExtension* a,
                                                  const PairedExtension* b) {
    if (int c = a->extension_id.compare(b->extension_id); c != 0) return c < 0;
    return a->token_value.view() < b->token_value.view();
  });
  prefs::TextBuffer out;
  out.reserve(96 * std::max<std::size_t>(1, list.size()));
  out.push_back('[');
  for (std::size_t i = 0; i < order.size(); ++i) {
    const PairedExtension& e = *order[i];
    if (i) out.push_back(',');
    out.append("{\"extension_id\":");
    prefs::push_nfc_string(out, e.extension_id);
    // Tests presence, not value: a time of 0 is written, an unset one is left out.
    if (e.paired_at) {
      out.append(",\"paired_at\":");
      prefs::push_uint(out, *e.paired_at);
    }
    out.append(e.revoked ? ",\"revoked\":true" : ",\"revoked\":false");
    out.append(",\"token_value\":");
    prefs::push_nfc_string(out, e.token_value.view());
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Unlike the stored form, an unset paired_at appears as null, and token_value has no member at
// all.
void to_json(nlohmann::ordered_json& j, const PairedExtension& ext) {
  j = nlohmann::ordered_json::object();
  j["extension_id"] = ext.extension_id;
  j["revoked"] = ext.revoked;
  if (ext.paired_at) j["paired_at"] = *ext.paired_at;
  else j["paired_at"] = nullptr;
}

}  // namespace protocol::paired_extension
