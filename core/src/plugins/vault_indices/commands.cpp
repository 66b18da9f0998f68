/*
 * Turns named commands with JSON arguments into calls on the vault indices and turns the results
 * back into JSON text. Dispatch matches the name against one fixed table, then a single runner
 * reads the arguments into plain structs, checks for an unlocked slot where the command works
 * directly on the indices, and calls them. The readers signal a bad argument by throwing its key,
 * which is caught at the two public entry points and returned as an invalid-argument result.
 * Arguments are read before the indices are touched, so a refused call leaves them unchanged. The
 * writers build ordered JSON, so keys come out in the order they are assigned.
 */
#include "kelo_core/vault_indices.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "plugins/vault_indices/calendar.hpp"
#include "plugins/vault_indices/persistence.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"

namespace kelo_core::plugins::vault_indices::commands {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Dispatch accepts exactly these names. A name added here also needs its own branch in run, whose
// last return answers for whatever is left, which today is only vault_indices_notes.
constexpr std::string_view kNames[] = {
    "vault_indices_apply",        "vault_indices_remove",          "vault_indices_by_tag",
    "vault_indices_tag_tree",     "vault_indices_forward",         "vault_indices_backlink_candidates",
    "vault_indices_orphans",      "vault_indices_all_edges",       "vault_indices_tasks",
    "vault_indices_headings",     "vault_indices_block_anchors",   "vault_indices_property_keys",
    "vault_indices_property_values", "vault_indices_notes",        "vault_indices_calendar_range",
    "vault_indices_calendar_series", "vault_indices_persist",      "vault_indices_hydrate",
};

// ---------------------------------------------------------------------------
// Reading the pushed record; a malformed value throws Refused with the key,
// caught once at the top so the command fails as a whole.

struct Refused {
  // The bare key, not a path: a heading with a bad level inside "headings" is reported as "level".
  // It is empty when the arguments as a whole are not an object.
  std::string key;
};

// Tells an absent key (null pointer) from a key present with a JSON null (pointer to a null
// value); the optional readers treat both alike, boolean_or_false does not. The pointer refers
// into obj and lives only as long as it does.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts a JSON null, since the key is there; the typed readers built on this refuse it by their
// own type check.
const Json& required(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) throw Refused{std::string(key)};
  return *v;
}

// An empty string passes; only the type is checked.
std::string text(const Json& obj, std::string_view key) {
  const Json& v = required(obj, key);
  if (!v.is_string()) throw Refused{std::string(key)};
  return v.get<std::string>();
}

// Absent and null both read as none, but a value of another type is still refused rather than
// dropped.
std::optional<std::string> optional_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Refused{std::string(key)};
  return v->get<std::string>();
}

// Numbers and strings are not converted, so 0, 1 and "true" are refused.
bool boolean(const Json& obj, std::string_view key) {
  const Json& v = required(obj, key);
  if (!v.is_boolean()) throw Refused{std::string(key)};
  return v.get<bool>();
}

// Absent is false; null is refused.
bool boolean_or_false(const Json& obj, std::string_view key) {
  return member(obj, key) ? boolean(obj, key) : false;
}

// Reads an integer in 0..max. The library's integer test holds for signed and unsigned storage
// alike, so the sign is looked at only for signed values. With max 255, 255 passes while 256, -1
// and 3.0 are refused.
std::uint64_t unsigned_in(const Json& obj, std::string_view key, std::uint64_t max) {
  const Json& v = required(obj, key);
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    throw Refused{std::string(key)};
  const auto n = v.get<std::uint64_t>();
  if (n > max) throw Refused{std::string(key)};
  return n;
}

// Unsigned storage is tested first because the library also counts it as an integer, and a direct
// signed read of 9223372036854775808 would wrap to a negative number. That value is refused;
// 9223372036854775807 is the largest accepted.
std::optional<std::int64_t> optional_i64(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Refused{std::string(key)};
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (!v->is_number_integer()) throw Refused{std::string(key)};
  return v->get<std::int64_t>();
}

// Two levels of refusal: a value that is not an array, or an element that is not an object, is
// blamed on the list's key, while a bad field is blamed on its own. For "tags", [3] refuses "tags"
// and [{"folded":"a"}] refuses "display". One bad element fails the whole list.
template <class T, class Read>
std::vector<T> list(const Json& v, std::string_view key, Read read) {
  if (!v.is_array()) throw Refused{std::string(key)};
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_object()) throw Refused{std::string(key)};
    out.push_back(read(e));
  }
  return out;
}

template <class T, class Read>
std::vector<T> required_list(const Json& obj, std::string_view key, Read read) {
  return list<T>(required(obj, key), key, read);
}

// Absent, null and [] all give an empty vector, so the caller cannot tell them apart.
template <class T, class Read>
std::vector<T> optional_list(const Json& obj, std::string_view key, Read read) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  return list<T>(*v, key, read);
}

// The values are matched to the struct by position, and several neighbours are strings, so a
// swapped pair would still compile. Braced values are evaluated left to right, so with several bad
// fields the first one listed is reported.
WikilinkEdge read_wikilink(const Json& o) {
  // Bounding the offsets here makes the narrowing casts below lossless.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  return {text(o, "target"),
          text(o, "targetKind"),
          text(o, "titleKey"),
          optional_text(o, "anchor"),
          optional_text(o, "blockId"),
          optional_text(o, "alias"),
          boolean(o, "embed"),
          static_cast<std::uint32_t>(unsigned_in(o, "byteStart", kU32)),
          static_cast<std::uint32_t>(unsigned_in(o, "byteEnd", kU32))};
}

TagEntry read_tag(const Json& o) { return {text(o, "folded"), text(o, "display")}; }

PropertyScalar read_scalar(const Json& o) { return {text(o, "type"), text(o, "value")}; }

// "elements" keeps three cases apart: absent or null stays none, while [] becomes an empty list.
// The writer keeps that difference, giving null and [] respectively.
PropertyEntry read_property(const Json& o) {
  PropertyEntry p{text(o, "key"), text(o, "type"), optional_text(o, "value"), std::nullopt};
  if (const Json* e = member(o, "elements"); e && !e->is_null())
    p.elements = list<PropertyScalar>(*e, "elements", read_scalar);
  return p;
}

BlockAnchor read_anchor(const Json& o) { return {text(o, "blockId"), text(o, "preview")}; }

// Only "oversized" may be left out among the flags here; "completed" must be a boolean. The
// optional fields stay as text and are not parsed at this point.
TaskRecord read_task(const Json& o) {
  return {static_cast<std::uint32_t>(unsigned_in(o, "lineIndex", std::numeric_limits<std::uint32_t>::max())),
          text(o, "rawLine"),
          boolean(o, "completed"),
          boolean_or_false(o, "oversized"),
          optional_text(o, "due"),
          optional_text(o, "repeat"),
          optional_text(o, "done"),
          optional_text(o, "priority"),
          optional_text(o, "remind")};
}

HeadingEntry read_heading(const Json& o) {
  return {text(o, "text"), static_cast<std::uint8_t>(unsigned_in(o, "level", 255))};
}

// Takes the whole argument object of an apply call, so the record's keys sit beside "noteId"
// instead of under a key of their own. Links, tags and properties must be present even when empty;
// anchors, tasks and headings may be missing.
NoteRecord read_record(const Json& a) {
  NoteRecord r;
  r.title = optional_text(a, "title");
  r.folder = optional_text(a, "folder");
  r.title_key = optional_text(a, "titleKey");
  r.wikilinks = required_list<WikilinkEdge>(a, "wikilinks", read_wikilink);
  r.tags = required_list<TagEntry>(a, "tags", read_tag);
  r.properties = required_list<PropertyEntry>(a, "properties", read_property);
  r.block_anchors = optional_list<BlockAnchor>(a, "blockAnchors", read_anchor);
  r.tasks = optional_list<TaskRecord>(a, "tasks", read_task);
  r.headings = optional_list<HeadingEntry>(a, "headings", read_heading);
  r.live = boolean(a, "live");
  r.grantable = boolean(a, "grantable");
  r.template_ = boolean(a, "template");
  // Without "flags" these fields keep the values a new NoteRecord starts with. When it is given,
  // every key in it is optional, but each one present must have the right type.
  if (const Json* f = member(a, "flags"); f && !f->is_null()) {
    if (!f->is_object()) throw Refused{"flags"};
    r.kind = optional_text(*f, "kind");
    r.done = optional_text(*f, "done");
    r.trashed = optional_text(*f, "trashed");
    r.deleted = optional_text(*f, "deleted");
    r.archived = optional_text(*f, "archived");
    r.conflict_of = optional_text(*f, "conflictOf");
    r.updated = optional_i64(*f, "updated");
    r.conflict = boolean_or_false(*f, "conflict");
    r.has_source = boolean_or_false(*f, "hasSource");
    r.folder_index = boolean_or_false(*f, "folderIndex");
  }
  return r;
}

// ---------------------------------------------------------------------------
// Writing rows

Ordered opt(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }

// Uses the same key names as read_wikilink, so an edge is written in the shape it was pushed in.
// Missing optional texts are written as null, not left out.
Ordered wikilink(const WikilinkEdge& e) {
  Ordered j;
  j["target"] = e.target;
  j["targetKind"] = e.target_kind;
  j["titleKey"] = e.title_key;
  j["anchor"] = opt(e.anchor);
  j["blockId"] = opt(e.block_id);
  j["alias"] = opt(e.alias);
  j["embed"] = e.embed;
  j["byteStart"] = e.byte_start;
  j["byteEnd"] = e.byte_end;
  return j;
}

Ordered tag(const TagEntry& t) {
  Ordered j;
  j["folded"] = t.folded;
  j["display"] = t.display;
  return j;
}

Ordered property(const PropertyEntry& p) {
  Ordered j;
  j["key"] = p.key;
  j["type"] = p.type;
  j["value"] = opt(p.value);
  if (p.elements) {
    Ordered els = Ordered::array();
    for (const PropertyScalar& s : *p.elements) {
      Ordered e;
      e["type"] = s.type;
      e["value"] = s.value;
      els.push_back(std::move(e));
    }
    j["elements"] = std::move(els);
  } else {
    j["elements"] = nullptr;
  }
  return j;
}

// Starts from an explicit array so that no rows gives "[]"; a default JSON value would dump as
// "null".
template <class T, class Fn>
std::string array_json(const std::vector<T>& rows, Fn fn) {
  Ordered out = Ordered::array();
  for (const T& r : rows) out.push_back(fn(r));
  return out.dump();
}

// Reads the call's arguments (Refused on a missing or mistyped one), then
// runs the command.
CommandOutcome run(std::string_view command, const Json& args, const CommandEnv& env) {
  // Dereferenced for every command, so the caller must have put the vault indices in env.states
  // before dispatching.
  VaultIndicesState& indices = *env.states->vault_indices;
  // Persist, hydrate and the calendar commands are handled before the slot check below and receive
  // env.state themselves.
  if (command == "vault_indices_persist") {
    const auto r = persistence::vault_indices_persist_from_host(env.runtime, env.host, env.io, env.state, indices);
    if (!r) return r.error();
    return std::string("null");
  }
  if (command == "vault_indices_hydrate") {
    const auto r = persistence::vault_indices_hydrate_from_host(env.host, env.io, env.state, indices);
    if (!r) return r.error();
    return note_ids_json(*r);
  }
  if (command == "vault_indices_calendar_range" || command == "vault_indices_calendar_series") {
    // Both calendar commands share the window and zone arguments; only the range command also
    // requires "bounded". The views passed on point into the local strings, which outlive the
    // call.
    const std::string start = text(args, "windowStart");
    const std::string end = text(args, "windowEnd");
    const auto zone = optional_text(args, "zone");
    const auto legacy = optional_text(args, "legacyZone");
    const auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    const auto r = command == "vault_indices_calendar_range"
                       ? calendar::vault_indices_calendar_range_from_host(env.state, indices, start, end,
                                                                          boolean(args, "bounded"), as_view(zone),
                                                                          as_view(legacy))
                       : calendar::vault_indices_calendar_series_from_host(env.state, indices, start, end,
                                                                           as_view(zone), as_view(legacy));
    if (!r) return r.error();
    return calendar::calendar_range_json(*r);
  }

  // The plain state operations: arguments first, then the slot check.
  std::optional<std::pair<std::string, NoteRecord>> push;
  // Holds the one required string of whichever command takes one; commands without arguments leave
  // it empty and do not read it.
  std::string arg;
  std::optional<std::string> folder;
  if (command == "vault_indices_apply") {
    push.emplace(text(args, "noteId"), read_record(args));
  } else if (command == "vault_indices_remove" || command == "vault_indices_forward") {
    arg = text(args, "noteId");
  } else if (command == "vault_indices_by_tag") {
    arg = text(args, "foldedTag");
  } else if (command == "vault_indices_backlink_candidates") {
    arg = text(args, "titleKey");
  } else if (command == "vault_indices_property_values") {
    arg = text(args, "key");
  } else if (command == "vault_indices_tag_tree") {
    folder = optional_text(args, "folder");
  }
  // Coming after the reading, this means a malformed argument is reported as such even when the
  // slot is not unlocked. An apply has by then copied the note's contents into a record, which is
  // wiped before returning.
  if (env.state.slot_kind_active() != SlotKind::Unlocked) {
    if (push) push->second.zeroize_in_place();
    return VaultIndicesError::SlotNotUnlocked;
  }
  VaultIndicesState& s = indices;
  if (push) {
    s.apply(push->first, std::move(push->second));
    return std::string("null");
  }
  if (command == "vault_indices_remove") {
    s.remove(arg);
    return std::string("null");
  }
  if (command == "vault_indices_by_tag") return note_ids_json(s.by_tag(arg));
  if (command == "vault_indices_tag_tree") {
    // None and an empty folder string stay distinct here. The view borrows from the local folder,
    // which lives until the call returns.
    return tag_tree_json(s.tag_tree(folder ? std::optional<std::string_view>(*folder) : std::nullopt));
  }
  if (command == "vault_indices_forward") return wikilinks_json(s.forward(arg));
  if (command == "vault_indices_backlink_candidates") return candidates_json(s.backlink_candidates(arg));
  if (command == "vault_indices_orphans") return note_ids_json(s.orphans());
  if (command == "vault_indices_all_edges") return link_lists_json(s.all_edges(kEdgesLimit));
  if (command == "vault_indices_tasks") return tasks_json(s.all_tasks(kTasksLimit));
  if (command == "vault_indices_headings") return headings_json(s.all_headings(kHeadingsLimit));
  if (command == "vault_indices_block_anchors") return block_anchors_json(s.all_block_anchors(kBlockAnchorsLimit));
  // Property keys are plain strings, so the writer for note ids serves them too.
  if (command == "vault_indices_property_keys") return note_ids_json(s.property_keys());
  if (command == "vault_indices_property_values") return property_values_json(s.property_values(arg));
  return note_summaries_json(s.note_summaries());
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

// Reads the same arguments as the apply command but neither checks the slot nor touches the
// indices; the caller gets the id and the record to use itself.
kelo::Result<std::pair<std::string, NoteRecord>, InvalidArgument> read_apply_args(const Json& args) {
  try {
    if (!args.is_object()) throw Refused{""};
    std::string id = text(args, "noteId");
    return std::pair{std::move(id), read_record(args)};
  } catch (const Refused& r) {
    return kelo::err(InvalidArgument{r.key});
  }
}

std::string tag_tree_json(const std::vector<TagTreeNode>& rows) {
  return array_json(rows, [](const TagTreeNode& n) {
    Ordered j;
    j["key"] = n.key;
    j["display"] = n.display;
    j["depth"] = n.depth;
    j["directCount"] = n.direct_count;
    j["subtreeCount"] = n.subtree_count;
    return j;
  });
}

std::string note_ids_json(const std::vector<std::string>& ids) {
  return array_json(ids, [](const std::string& id) { return Ordered(id); });
}

std::string wikilinks_json(const std::vector<WikilinkEdge>& rows) { return array_json(rows, wikilink); }

std::string candidates_json(const std::vector<CandidateEdge>& rows) {
  return array_json(rows, [](const CandidateEdge& c) {
    Ordered j;
    j["source"] = c.source;
    j["edge"] = wikilink(c.edge);
    return j;
  });
}

// Each row is a two-element array rather than an object: the id-like first string, then its edges,
// as in ["a",[]] for an empty list.
std::string link_lists_json(const std::vector<LinkListPair>& rows) {
  return array_json(rows, [](const LinkListPair& p) {
    Ordered links = Ordered::array();
    for (const WikilinkEdge& e : p.second) links.push_back(wikilink(e));
    return Ordered::array({Ordered(p.first), std::move(links)});
  });
}

// Flattens the task's own fields and those of its note into one object.
std::string tasks_json(const std::vector<VaultTask>& rows) {
  return array_json(rows, [](const VaultTask& t) {
    Ordered j;
    j["noteId"] = t.note_id;
    j["noteTitle"] = opt(t.note_title);
    j["noteFolder"] = opt(t.note_folder);
    j["lineIndex"] = t.task.line_index;
    j["rawLine"] = t.task.raw_line;
    j["completed"] = t.task.completed;
    j["oversized"] = t.task.oversized;
    j["due"] = opt(t.task.due);
    j["repeat"] = opt(t.task.repeat);
    j["done"] = opt(t.task.done);
    j["priority"] = opt(t.task.priority);
    j["remind"] = opt(t.task.remind);
    return j;
  });
}

std::string headings_json(const std::vector<VaultHeadingRow>& rows) {
  return array_json(rows, [](const VaultHeadingRow& h) {
    Ordered j;
    j["noteId"] = h.note_id;
    j["text"] = h.text;
    j["level"] = h.level;
    return j;
  });
}

std::string block_anchors_json(const std::vector<VaultBlockAnchor>& rows) {
  return array_json(rows, [](const VaultBlockAnchor& b) {
    Ordered j;
    j["noteId"] = b.note_id;
    j["noteTitle"] = opt(b.note_title);
    j["noteFolder"] = opt(b.note_folder);
    j["blockId"] = b.block_id;
    j["preview"] = b.preview;
    return j;
  });
}

std::string property_values_json(const std::vector<PropertyValuePair>& rows) {
  return array_json(rows, [](const PropertyValuePair& p) { return Ordered::array({Ordered(p.first), property(p.second)}); });
}

std::string note_summaries_json(const std::vector<NoteSummary>& rows) {
  return array_json(rows, [](const NoteSummary& n) {
    Ordered j;
    j["noteId"] = n.note_id;
    j["title"] = opt(n.title);
    j["folder"] = opt(n.folder);
    j["live"] = n.live;
    j["trashed"] = opt(n.trashed);
    j["deleted"] = opt(n.deleted);
    j["archived"] = opt(n.archived);
    j["template"] = n.template_;
    j["folderIndex"] = n.folder_index;
    j["conflict"] = n.conflict;
    j["conflictOf"] = opt(n.conflict_of);
    j["hasSource"] = n.has_source;
    j["kind"] = opt(n.kind);
    j["done"] = opt(n.done);
    // opt handles only strings, so the number is mapped to null by hand; both branches must have
    // the same JSON type.
    j["updated"] = n.updated ? Ordered(*n.updated) : Ordered(nullptr);
    Ordered tags = Ordered::array();
    for (const TagEntry& t : n.tags) tags.push_back(tag(t));
    j["tags"] = std::move(tags);
    return j;
  });
}

// None means the name is not in the table, so a caller can try elsewhere; the arguments are not
// looked at in that case. A known name always yields an outcome, even when it is an error.
std::optional<CommandOutcome> dispatch_vault_indices_command(const CommandEnv& env, std::string_view command,
                                                             const Json& args) {
  if (std::find(std::begin(kNames), std::end(kNames), command) == std::end(kNames)) return std::nullopt;
  try {
    // Applies to commands that take no arguments as well: they still need an object, if only {}.
    if (!args.is_object()) throw Refused{""};
    return run(command, args, env);
  } catch (const Refused& r) {
    return InvalidArgument{r.key};
  }
}

}  // namespace kelo_core::plugins::vault_indices::commands
