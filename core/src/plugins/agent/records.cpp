/*
 * Writes proposals, scope requests and loop ends as ordered JSON, and reads settings and edits
 * back from a parsed tree. The writers nest: a proposal is assembled from its edits, notes and
 * settings, and an end that awaits scope carries its request. Absent optional text is written as
 * null instead of being left out. The readers take a record either as an array in fixed order or
 * as an object with the writers' key names, and return the first problem they meet as an error
 * code.
 */
#include "kelo_core/plugins/agent/records.hpp"

#include <nlohmann/json.hpp>

#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::agent {

namespace {

using json = nlohmann::ordered_json;
namespace jt = protocol::json_tree;

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Joins several lambdas into one callable for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new kind cannot be forgotten in the writers below.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} be written without naming the lambda types.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// These names must stay equal to the ones read_edit_kind matches, or written edits could not be
// read back.
std::string_view to_string(EditKind k) noexcept {
  switch (k) {
    case EditKind::Append:
      return "append";
    case EditKind::Move:
      return "move";
    // Leaves the switch for the final return, which also gives a value outside the enum a name.
    case EditKind::Replace:
      break;
  }
  return "replace";
}

// The insertion order of the keys is kept, and it is also the order that read_proposed_edit
// expects in its array form.
json to_json_value(const ProposedEdit& e) {
  json j = json::object();
  j["noteId"] = e.note_id;
  j["kind"] = to_string(e.kind);
  j["anchor"] = e.anchor;
  j["replacement"] = e.replacement;
  return j;
}

json to_json_value(const ProposedNote& n) {
  json j = json::object();
  j["title"] = n.title;
  j["body"] = n.body;
  j["folder"] = text_or_null(n.folder);
  return j;
}

json to_json_value(const ProposedSetting& s) {
  json j = json::object();
  j["intentId"] = s.intent_id;
  j["value"] = text_or_null(s.value);
  j["folder"] = text_or_null(s.folder);
  return j;
}

json to_json_value(const Proposal& p) {
  json edits = json::array();
  for (const auto& e : p.edits) edits.push_back(to_json_value(e));
  json notes = json::array();
  for (const auto& n : p.new_notes) notes.push_back(to_json_value(n));
  json settings = json::array();
  for (const auto& s : p.settings) settings.push_back(to_json_value(s));
  json j = json::object();
  j["edits"] = std::move(edits);
  j["newNotes"] = std::move(notes);
  j["settings"] = std::move(settings);
  j["summary"] = p.summary;
  return j;
}

// `kind` tells a reader which other keys to expect: `folder` for a folder, `id` and `title` for a
// template, none for all templates.
json to_json_value(const ScopeRequest& r) {
  json j = json::object();
  std::visit(Overload{[&](const scope_request::Folder& f) {
                        j["kind"] = "folder";
                        j["folder"] = f.folder;
                      },
                      [&](const scope_request::Template& t) {
                        j["kind"] = "template";
                        j["id"] = t.id;
                        j["title"] = text_or_null(t.title);
                      },
                      [&](const scope_request::AllTemplates&) { j["kind"] = "allTemplates"; }},
             r);
  return j;
}

json to_json_value(const LoopEnd& e) {
  json j = json::object();
  std::visit(Overload{[&](const loop_end::Finished&) { j["kind"] = "finished"; },
                      [&](const loop_end::AwaitingScope& a) {
                        j["kind"] = "awaitingScope";
                        j["request"] = to_json_value(a.request);
                        j["reason"] = a.reason;
                      },
                      [&](const loop_end::Cancelled&) { j["kind"] = "cancelled"; },
                      [&](const loop_end::ExhaustedIterations&) { j["kind"] = "exhaustedIterations"; },
                      [&](const loop_end::Stalled& s) {
                        j["kind"] = "stalled";
                        j["barrenIterations"] = s.barren_iterations;
                      }},
             e);
  return j;
}

// Both input forms fill one table of pointers, slot 0 for intentId, 1 for value and 2 for folder,
// so the checks after it are shared. The pointers refer into `v`; the result holds copies of the
// text.
kelo::Result<ProposedSetting, RecordReadError> read_proposed_setting(const jt::JsonValue& v) {
  using E = RecordReadError;
  const jt::JsonValue* fields[3] = {nullptr, nullptr, nullptr};
  if (const auto* arr = v.as_array()) {
    // The array form has no way to leave a field out: ["x", null, null] is accepted, ["x"] is not.
    if (arr->size() != 3) return kelo::err(E::WrongShape);
    for (std::size_t i = 0; i < 3; ++i) fields[i] = &(*arr)[i];
  } else if (const auto* obj = v.as_object()) {
    static constexpr std::string_view kKeys[] = {"intentId", "value", "folder"};
    for (const auto& m : *obj)
      for (std::size_t i = 0; i < 3; ++i)
        if (m.key == kKeys[i]) {
          // A filled slot means the key was seen before, even when its value was null. Keys
          // outside kKeys are ignored.
          if (fields[i]) return kelo::err(E::RepeatedField);
          fields[i] = &m.value;
        }
  } else {
    return kelo::err(E::WrongShape);
  }
  if (!fields[0]) return kelo::err(E::MissingField);
  const auto* id = fields[0]->as_string();
  if (!id) return kelo::err(E::WrongType);
  ProposedSetting s{*id, std::nullopt, std::nullopt};
  for (std::size_t i = 1; i < 3; ++i) {
    // Missing and null both leave the optional empty; an empty string is kept as a value.
    if (!fields[i] || fields[i]->is_null()) continue;
    const auto* t = fields[i]->as_string();
    if (!t) return kelo::err(E::WrongType);
    (i == 1 ? s.value : s.folder) = *t;
  }
  return s;
}

// The view points into `v`, which must outlive it. The name is not checked against any list here;
// that is left to the caller.
kelo::Result<std::string_view, RecordReadError> read_unit_variant(const jt::JsonValue& v) {
  using E = RecordReadError;
  const std::string* name = v.as_string();
  if (!name) {
    // The enum's map form: {"append": null}, the unit variant's name as the one key.
    const auto* obj = v.as_object();
    if (!obj) return kelo::err(E::WrongType);
    // Also rules out the empty object, so front() has an element to return.
    if (obj->size() != 1) return kelo::err(E::WrongShape);
    if (!obj->front().value.is_null()) return kelo::err(E::WrongType);
    name = &obj->front().key;
  }
  return std::string_view(*name);
}

kelo::Result<EditKind, RecordReadError> read_edit_kind(const jt::JsonValue& v) {
  auto name = read_unit_variant(v);
  if (!name) return kelo::err(name.error());
  if (*name == "replace") return EditKind::Replace;
  if (*name == "append") return EditKind::Append;
  if (*name == "move") return EditKind::Move;
  return kelo::err(RecordReadError::UnknownVariant);
}

// Works like read_proposed_setting, but no field is optional: a missing key gives MissingField,
// and a null text gives WrongType.
kelo::Result<ProposedEdit, RecordReadError> read_proposed_edit(const jt::JsonValue& v) {
  using E = RecordReadError;
  const jt::JsonValue* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  if (const auto* arr = v.as_array()) {
    if (arr->size() != 4) return kelo::err(E::WrongShape);
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &(*arr)[i];
  } else if (const auto* obj = v.as_object()) {
    static constexpr std::string_view kKeys[] = {"noteId", "kind", "anchor", "replacement"};
    for (const auto& m : *obj)
      for (std::size_t i = 0; i < 4; ++i)
        if (m.key == kKeys[i]) {
          if (fields[i]) return kelo::err(E::RepeatedField);
          fields[i] = &m.value;
        }
  } else {
    return kelo::err(E::WrongShape);
  }
  for (const auto* f : fields)
    if (!f) return kelo::err(E::MissingField);
  ProposedEdit e;
  // `texts` and `slots` run in parallel. Slot 1 is the kind, so the anchor, second in `texts`,
  // comes from slot 2. A change to kKeys must be carried into `slots`.
  std::string* texts[3] = {&e.note_id, &e.anchor, &e.replacement};
  const std::size_t slots[3] = {0, 2, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* t = fields[slots[i]]->as_string();
    if (!t) return kelo::err(E::WrongType);
    *texts[i] = *t;
  }
  // Read last, so a text of the wrong type is reported before an unknown kind.
  auto kind = read_edit_kind(*fields[1]);
  if (!kind) return kelo::err(kind.error());
  e.kind = *kind;
  return e;
}

}  // namespace kelo_core::plugins::agent
