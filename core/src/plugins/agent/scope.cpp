/*
 * Turns a JSON grant into a ScopeGrant, resolves it against the note records and the user's
 * excluded folders into a set of note ids, and passes that set to the run table. preview_grant,
 * start_run and expand_run share one route, resolve_now, which refuses a grant that names nothing,
 * fetches the exclusions, takes the records, resolves and then wipes the records. Folders are
 * compared as byte prefixes of canonical keys, so both sides must have gone through folder_key
 * first. The empty key stands for the root: it is under no exclusion, and as a prefix it would
 * match everything, so the callers test for it.
 */
#include "kelo_core/plugins/agent/scope.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::agent {

namespace {

namespace jt = protocol::json_tree;
using json = nlohmann::ordered_json;

// Ends both the wrong-type and the wrong-length message of read_scope_grant, so the two name the
// same expectation.
constexpr std::string_view kExpectedGrant = "adjacently tagged enum ScopeGrant";
constexpr std::string_view kVariants = "`notes`, `folder`, `vault`, `templates`, `allTemplates`";

// An empty prefix matches every string. Callers therefore rule out an empty key before they ask.
bool key_has_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string grant_unexpected(const jt::JsonValue& v) {
  if (v.is_null()) return "unit value";
  if (const auto* b = v.as_bool()) return std::string("boolean `") + (*b ? "true" : "false") + "`";
  if (v.as_integer()) return "integer";
  if (const auto* s = v.as_string()) return "string \"" + *s + "\"";
  if (v.as_array()) return "sequence";
  return "map";
}

// A number where a list of ids belongs gives "invalid type: integer, expected a sequence".
kelo::Unexpected<std::string> grant_invalid_type(const jt::JsonValue& v, std::string_view expected) {
  return kelo::err("invalid type: " + grant_unexpected(v) + ", expected " + std::string(expected));
}

// All or nothing: the first element that is not a string fails the whole list, and the error
// describes that element. An empty array is accepted here and turned down later by is_root_grant.
// Duplicates are kept.
kelo::Result<std::vector<std::string>, std::string> grant_id_list(const jt::JsonValue& v) {
  const auto* arr = v.as_array();
  if (!arr) return grant_invalid_type(v, "a sequence");
  std::vector<std::string> ids;
  ids.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* s = e.as_string();
    if (!s) return grant_invalid_type(e, "a string");
    ids.push_back(*s);
  }
  return ids;
}

// The variant named by `kind`, its content read from `value` (null when the
// key was absent).
kelo::Result<ScopeGrant, std::string> grant_of(const jt::JsonValue& kind, const jt::JsonValue* value) {
  const auto* k = kind.as_string();
  if (!k) return grant_invalid_type(kind, "variant identifier");
  // For the two variants without content an explicit null counts as absent, so a `vault` with a
  // null value parses like one with no value.
  const bool has_value = value && !value->is_null();
  if (*k == "vault" || *k == "allTemplates") {
    if (has_value) return grant_invalid_type(*value, "unit variant");
    if (*k == "vault") return ScopeGrant{scope_grant::Vault{}};
    return ScopeGrant{scope_grant::AllTemplates{}};
  }
  const bool notes = *k == "notes";
  if (!notes && *k != "folder" && *k != "templates")
    return kelo::err("unknown variant `" + *k + "`, expected one of " + std::string(kVariants));
  // Only an absent key is a missing field. An explicit null goes on to the type checks below and
  // fails there as "unit value".
  if (!value) return kelo::err(std::string("missing field `value`"));
  if (*k == "folder") {
    const auto* s = value->as_string();
    if (!s) return grant_invalid_type(*value, "a string");
    return ScopeGrant{scope_grant::Folder{*s}};
  }
  auto ids = grant_id_list(*value);
  if (!ids) return kelo::err(std::move(ids.error()));
  if (notes) return ScopeGrant{scope_grant::Notes{std::move(*ids)}};
  return ScopeGrant{scope_grant::Templates{std::move(*ids)}};
}

// The canonical key of a record's folder; the root for a record without.
std::string record_folder_key(const NoteRecord& r) {
  return r.folder ? folder_key::canonical_folder(*r.folder) : std::string();
}

// The root is never excluded. An empty exclusion key is skipped because it is a prefix of every
// folder and would shut out the whole vault.
bool excluded_key(std::string_view key, std::span<const std::string> exclusion_keys) {
  if (key.empty()) return false;
  for (const auto& e : exclusion_keys)
    if (!e.empty() && key_has_prefix(key, e)) return true;
  return false;
}

// Entries whose canonical key is empty exclude nothing, so a list holding only those counts as no
// exclusions and spares the callers a key per note.
bool has_live_exclusion(std::span<const std::string> keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); });
}

std::vector<std::string> exclusion_keys_of(std::span<const std::string> entries) {
  return folder_key::canonical_excluded({entries.begin(), entries.end()});
}

// Serves both lists of ids. Of four ids, one without a record, one in an excluded folder, one not
// grantable and one plain note, the result is unknown 1, excluded 1 and one note. An id listed
// twice is granted once, as `out.notes` is a set, but the counters rise for each occurrence.
void listed_ids(const std::vector<std::string>& ids, bool templates_only, const RecordMap& records,
                std::span<const std::string> exclusion_keys, ResolvedGrant& out) {
  for (const auto& id : ids) {
    const auto it = records.find(id);
    if (it == records.end()) {
      ++out.unknown;
      continue;
    }
    const NoteRecord& r = it->second;
    // Dropped without being counted, so the three results need not add up to the length of the
    // list.
    if (!r.grantable || (templates_only && !r.template_)) continue;
    if (r.folder && excluded_key(record_folder_key(r), exclusion_keys)) {
      ++out.excluded;
      continue;
    }
    out.notes.insert(id);
  }
}

// Inherits the call operator of each lambda, so std::visit picks one by the alternative held. An
// alternative that no lambda accepts does not compile, which forces each visit to be extended
// along with the variant.
template <class... F>
struct GrantOverload : F... {
  using F::operator()...;
};
template <class... F>
GrantOverload(F...) -> GrantOverload<F...>;

}  // namespace

// Takes either a two-element array of kind and content, or an object with the keys `kind` and
// `value` in any order. The pointers gathered here point into `v`, and grant_of copies out what it
// needs before returning.
kelo::Result<ScopeGrant, std::string> read_scope_grant(const jt::JsonValue& v) {
  if (const auto* arr = v.as_array()) {
    if (arr->size() != 2) return kelo::err("invalid length " + std::to_string(arr->size()) + ", expected " +
                                           std::string(kExpectedGrant));
    // The array form always has a content element, so it cannot end in the missing `value` error;
    // an element that is null is judged by grant_of.
    return grant_of((*arr)[0], &(*arr)[1]);
  }
  const auto* obj = v.as_object();
  if (!obj) return grant_invalid_type(v, kExpectedGrant);
  const jt::JsonValue* kind = nullptr;
  const jt::JsonValue* value = nullptr;
  // The members are walked rather than looked up by key so that a second `kind` or `value` is
  // noticed and refused. Other keys are ignored.
  for (const auto& m : *obj) {
    const jt::JsonValue** slot = m.key == "kind" ? &kind : m.key == "value" ? &value : nullptr;
    if (!slot) continue;
    if (*slot) return kelo::err("duplicate field `" + m.key + "`");
    *slot = &m.value;
  }
  if (!kind) return kelo::err(std::string("missing field `kind`"));
  return grant_of(*kind, value);
}

// An ordered_json keeps insertion order, so the fields are written out in the order they are set
// here.
json to_json_value(const GrantPreview& p) {
  json j = json::object();
  j["noteCount"] = p.note_count;
  j["excludedCount"] = p.excluded_count;
  j["unknownCount"] = p.unknown_count;
  j["newTotal"] = p.new_total;
  return j;
}

// True for a grant that picks nothing out: an empty id list, or a folder path whose canonical key
// is empty. The whole vault and all templates are explicit choices and do not count as such.
bool is_root_grant(const ScopeGrant& grant) {
  return std::visit(GrantOverload{[](const scope_grant::Notes& n) { return n.ids.empty(); },
                             [](const scope_grant::Templates& t) { return t.ids.empty(); },
                             [](const scope_grant::Folder& f) { return folder_key::canonical_folder(f.path).empty(); },
                             [](const scope_grant::Vault&) { return false; },
                             [](const scope_grant::AllTemplates&) { return false; }},
                    grant);
}

// Adds to `excluded` and `out` without clearing them. A missing prefix and an empty one both mean
// no folder limit, so a caller holding a folder grant must not pass an empty key.
void grantable_records_in(const RecordMap& records, std::optional<std::string_view> prefix,
                          std::span<const std::string> exclusion_keys, std::uint64_t& excluded,
                          std::set<std::string>& out) {
  const bool exclusions = has_live_exclusion(exclusion_keys);
  const bool prefixed = prefix && !prefix->empty();
  for (const auto& [id, r] : records) {
    if (!r.grantable) continue;
    // The root is under every prefix-free grant and under no exclusion: only
    // a note with a folder needs its key.
    if (r.folder && (prefixed || exclusions)) {
      const std::string key = record_folder_key(r);
      // The prefix comes before the exclusions so that only notes inside the grant are counted.
      // With five grantable notes in the folder, two of them excluded, `excluded` grows by 2 and
      // `out` by 3, however many excluded notes lie elsewhere.
      if (prefixed && !key_has_prefix(key, *prefix)) continue;
      if (excluded_key(key, exclusion_keys)) {
        ++excluded;
        continue;
      }
    } else if (prefixed) {
      continue;
    }
    // The records are walked in ascending id order, so the end is the right insertion hint for a
    // set filled by this loop alone.
    out.insert(out.end(), id);
  }
}

ResolvedGrant resolve_grant(const ScopeGrant& grant, const RecordMap& records,
                            std::span<const std::string> excluded_entries) {
  const auto keys = exclusion_keys_of(excluded_entries);
  ResolvedGrant out;
  std::visit(GrantOverload{[&](const scope_grant::Notes& n) { listed_ids(n.ids, false, records, keys, out); },
                      [&](const scope_grant::Templates& t) { listed_ids(t.ids, true, records, keys, out); },
                      [&](const scope_grant::Folder& f) {
                        const std::string k = folder_key::canonical_folder(f.path);
                        // Without this test an empty key would be read as no limit and grant the
                        // whole vault. resolve_now refuses such a grant earlier, but a direct call
                        // of this function does not pass through there.
                        if (!k.empty()) grantable_records_in(records, k, keys, out.excluded, out.notes);
                      },
                      [&](const scope_grant::Vault&) {
                        grantable_records_in(records, std::nullopt, keys, out.excluded, out.notes);
                      },
                      [&](const scope_grant::AllTemplates&) {
                        const bool exclusions = has_live_exclusion(keys);
                        for (const auto& [id, r] : records) {
                          // Ordinary notes leave before the exclusion test, so the excluded count
                          // covers templates only.
                          if (!r.grantable || !r.template_) continue;
                          if (exclusions && r.folder && excluded_key(record_folder_key(r), keys)) {
                            ++out.excluded;
                            continue;
                          }
                          out.notes.insert(out.notes.end(), id);
                        }
                      }},
             grant);
  return out;
}

std::set<std::string> known_folders(const RecordMap& records, std::span<const std::string> extra_entries) {
  // The root is a known folder even when no record lies in it. The set folds different spellings
  // of one folder into a single key.
  std::set<std::string> out{std::string()};
  for (const auto& [id, r] : records)
    if (r.folder) out.insert(folder_key::canonical_folder(*r.folder));
  for (const auto& e : extra_entries) out.insert(folder_key::canonical_folder(e));
  return out;
}

// Only a vault or folder grant can cover a folder; note and template grants name notes, so the
// answer for them is false. The root is covered by a vault grant but by no folder grant, because
// an empty key cannot start with a non-empty one.
bool grant_covers_folder(const ScopeGrant& grant, std::string_view folder,
                         std::span<const std::string> excluded_entries) {
  const std::string key = folder_key::canonical_folder(folder);
  bool covered = false;
  if (std::holds_alternative<scope_grant::Vault>(grant)) {
    covered = true;
  } else if (const auto* f = std::get_if<scope_grant::Folder>(&grant)) {
    const std::string k = folder_key::canonical_folder(f->path);
    covered = !k.empty() && key_has_prefix(key, k);
  }
  return covered && !excluded_key(key, exclusion_keys_of(excluded_entries));
}

// The refusal of a root grant comes before the source is asked for anything, and a failed read of
// the exclusions ends the call, so no grant is resolved without them.
AgentResult<ResolvedGrant> resolve_now(const ScopeGrant& grant, ScopeSource& source) {
  if (is_root_grant(grant)) return agent_err(AgentErrorKind::RootGrant);
  auto excluded = source.excluded_folders();
  if (!excluded) return kelo::err(std::move(excluded.error()));
  RecordMap records = source.records();
  ResolvedGrant r = resolve_grant(grant, records, *excluded);
  // The records are needed only for the resolving. The result keeps ids and counts, so they can be
  // wiped before it is returned.
  vault_indices::wipe_records(records);
  return r;
}

AgentResult<GrantPreview> preview_grant(const ScopeGrant& grant, ScopeSource& source, const AgentRunState& runs,
                                        std::optional<std::string_view> run_id) {
  auto resolved = resolve_now(grant, source);
  if (!resolved) return kelo::err(std::move(resolved.error()));
  ResolvedGrant& r = *resolved;
  GrantPreview p{r.notes.size(), r.excluded, r.unknown, r.notes.size()};
  if (run_id) {
    auto scope = runs.scope(std::string(*run_id));
    if (!scope) return kelo::err(std::move(scope.error()));
    std::uint64_t extra = 0;
    for (const auto& id : r.notes) extra += scope->contains(id) ? 0 : 1;
    // The size of the union, as notes the run already holds are not counted twice. If the grant
    // gives 5 notes and the run has 10 with 3 in common, `extra` is 2 and the new total 12, while
    // the note count stays 5.
    p.new_total = scope->size() + extra;
  }
  return p;
}

AgentResult<CancelFlag> start_run(const ScopeGrant& grant, ScopeSource& source, AgentRunState& runs,
                                  const std::string& run_id) {
  auto resolved = resolve_now(grant, source);
  if (!resolved) return kelo::err(std::move(resolved.error()));
  ResolvedGrant& r = *resolved;
  // A grant that names something can still resolve to nothing, for instance when all its notes are
  // excluded. That gets its own error, apart from the root grant.
  if (r.notes.empty()) return agent_err(AgentErrorKind::EmptyGrant);
  return runs.start(run_id, std::move(r.notes));
}

// Unlike start_run, this does not refuse an empty result; the set goes to the run table as it is,
// together with `model_request`.
AgentResult<std::uint64_t> expand_run(const ScopeGrant& grant, ScopeSource& source, AgentRunState& runs,
                                      const std::string& run_id, bool model_request) {
  auto resolved = resolve_now(grant, source);
  if (!resolved) return kelo::err(std::move(resolved.error()));
  ResolvedGrant& r = *resolved;
  return runs.expand(run_id, r.notes, model_request);
}

}  // namespace kelo_core::plugins::agent
