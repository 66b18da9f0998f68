/*
 * Reads, writes and compares saved views and their filter trees, in two JSON forms. The stored
 * form is parsed from text into views, with entries it cannot represent kept as raw text, and is
 * written back with sorted keys, sorted entries and normalized text. The record form goes to and
 * from library JSON trees and reports errors with messages. Both readers share the name tables and
 * build the same filter nodes; the record reader also applies the reserved-field and nesting
 * limits that saved_view_is_storable tests.
 */
#include "protocol/prefs/saved_view.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::saved_view {

// ---- names -------------------------------------------------------------------

namespace {

// Positions in these tables are the enum values: names are found by casting the enum to an index,
// and lookup casts the index back. Reordering a table without its enum would swap meanings without
// an error.
constexpr std::array<std::string_view, 4> kViewTypes = {"table", "cards", "list", "board"};
constexpr std::array<std::string_view, 2> kDirections = {"asc", "desc"};
constexpr std::array<std::string_view, 7> kOps = {"==", "!=", ">", "<", ">=", "<=", "contains"};
// The position is the case number in the switches of filter_from_json and rec_filter: and is 0,
// property is 6, and all, at 7, takes the default branch. A new kind placed before the end shifts
// the cases in both.
constexpr std::array<std::string_view, 8> kKinds = {"and",    "or",       "not", "hasTag",
                                                     "inFolder", "search", "property", "all"};

// Matching is exact, case included. For example, looking up ">=" in kOps stops at index 4 and
// returns the fifth PropertyOp. With std::size_t as E it returns the bare index, which is how the
// filter kinds are read.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

template <std::size_t N>
std::string accepted_list(const std::array<std::string_view, N>& names) {
  std::string s;
  for (std::size_t i = 0; i < N; ++i) {
    // The last name is joined with "or", the ones between with a comma. For table, cards, list and
    // board, i = 1 and i = 2 add a comma, and i = 3, where i + 1 equals N, adds "or".
    if (i) s += i + 1 == N ? " or " : ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

}  // namespace

// The value must be a declared enumerator, as it is used as an index without a range check. The
// returned view refers to a string literal and stays valid for the whole run.
std::string_view view_type_name(ViewType t) noexcept { return kViewTypes[static_cast<int>(t)]; }
std::string_view sort_direction_name(SortDirection d) noexcept {
  return kDirections[static_cast<int>(d)];
}
std::string_view property_op_name(PropertyOp op) noexcept { return kOps[static_cast<int>(op)]; }
std::optional<ViewType> view_type_from_name(std::string_view s) noexcept {
  return lookup<ViewType>(kViewTypes, s);
}
std::optional<SortDirection> sort_direction_from_name(std::string_view s) noexcept {
  return lookup<SortDirection>(kDirections, s);
}
std::optional<PropertyOp> property_op_from_name(std::string_view s) noexcept {
  return lookup<PropertyOp>(kOps, s);
}

// ---- filter node values --------------------------------------------------------

namespace filter {

Not::Not() : child(std::make_unique<FilterNode>()) {}
// The child lives on the heap because a node cannot contain another node by value.
Not::Not(FilterNode c) : child(std::make_unique<FilterNode>(std::move(c))) {}
// Copies the whole subtree, so the two nodes share nothing. A source without a child yields a
// default node here, not a null pointer.
Not::Not(const Not& o)
    : child(o.child ? std::make_unique<FilterNode>(*o.child) : std::make_unique<FilterNode>()) {}
Not& Not::operator=(const Not& o) {
  if (this != &o) child = o.child ? std::make_unique<FilterNode>(*o.child) : nullptr;
  return *this;
}
// Defined here, where FilterNode is complete, because destroying the unique_ptr needs the full
// type.
Not::~Not() = default;

bool operator==(const And& a, const And& b) { return a.children == b.children; }
bool operator==(const Or& a, const Or& b) { return a.children == b.children; }
// Compares the subtrees, not the pointers. Two missing children are equal; a missing and a present
// one are not.
bool operator==(const Not& a, const Not& b) {
  if (!a.child || !b.child) return !a.child && !b.child;
  return *a.child == *b.child;
}
bool operator==(const HasTag& a, const HasTag& b) { return a.tag == b.tag; }
bool operator==(const InFolder& a, const InFolder& b) { return a.path == b.path; }
bool operator==(const Search& a, const Search& b) { return a.query == b.query; }
bool operator==(const Property& a, const Property& b) {
  return a.key == b.key && a.op == b.op && a.value == b.value;
}
bool operator==(const All&, const All&) { return true; }

}  // namespace filter

// Reports the first offending name in the order of the view's own list. The result refers to the
// constant table, not to the view, so it stays usable after the view is gone.
std::optional<std::string_view> reserved_write_field(const SavedView& view) noexcept {
  for (const auto& f : view.write_fields)
    for (auto r : kReservedWriteFields)
      if (f == r) return r;
  return std::nullopt;
}

// Counts levels of JSON nesting in the written form, not nodes: the root object is level 1. A lone
// tag filter gives 1, Not around it gives 2, and And around it gives 3, for the object, its array
// and the inner object. An explicit stack replaces recursion, so measuring a deep tree does not
// use up the call stack.
std::size_t filter_nesting(const FilterNode& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const FilterNode*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [n, level] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, level);
    const std::vector<FilterNode>* children = nullptr;
    if (auto* a = std::get_if<filter::And>(&n->node)) children = &a->children;
    if (auto* o = std::get_if<filter::Or>(&n->node)) children = &o->children;
    if (children) {
      // Counted even when the array is empty, so And without children measures 2.
      deepest = std::max(deepest, level + 1);  // the children array
      // One level for the array and one for the child's own object.
      for (const auto& c : *children) stack.emplace_back(&c, level + 2);
    } else if (auto* x = std::get_if<filter::Not>(&n->node); x && x->child) {
      stack.emplace_back(x->child.get(), level + 1);
    }
  }
  return deepest;
}

// Reading stored text does not apply this test; filter_from_json has its own depth limit, counted
// in nodes.
bool saved_view_is_storable(const SavedView& view) {
  return !reserved_write_field(view) && filter_nesting(view.filters) <= kMaxFilterNesting;
}

// ---- canonical reader --------------------------------------------------------------

namespace {

using json_tree::JsonValue;
using E = SavedViewDecodeError;

// Keeps an absent member and a member of the wrong type apart, since callers pass the error on
// unchanged.
kelo::Result<std::string, E> req_string(const JsonValue::Object& m, std::string_view key) {
  const JsonValue* v = json_tree::find(m, key);
  if (!v) return kelo::err(E::MissingField);
  const std::string* s = v->as_string();
  if (!s) return kelo::err(E::WrongType);
  return *s;
}

// Only absence gives none. A member that is present must be a string, whereas rec_opt_string also
// takes null as none.
kelo::Result<std::optional<std::string>, E> opt_string(const JsonValue::Object& m,
                                                       std::string_view key) {
  const JsonValue* v = json_tree::find(m, key);
  if (!v) return std::optional<std::string>{};
  const std::string* s = v->as_string();
  if (!s) return kelo::err(E::WrongType);
  return std::optional<std::string>{*s};
}

kelo::Result<std::optional<std::uint32_t>, E> opt_u32(const JsonValue::Object& m,
                                                      std::string_view key) {
  std::optional<std::uint32_t> out;
  const JsonValue* v = json_tree::find(m, key);
  if (!v) return out;
  const json_tree::JsonInteger* n = v->as_integer();
  if (!n) return kelo::err(E::WrongType);
  // A minus sign is accepted only on zero, so -0 reads as 0 and -1 is a wrong type.
  if (n->negative && n->magnitude != 0) return kelo::err(E::WrongType);
  // Tested before the cast, which would drop the high bits: 4294967295 is accepted, while
  // 4294967296 would turn into 0.
  if (n->magnitude > std::numeric_limits<std::uint32_t>::max()) return kelo::err(E::WrongType);
  out = static_cast<std::uint32_t>(n->magnitude);
  return out;
}

// An absent member and an empty array both give an empty list. The writer leaves empty lists out,
// so the two end up as the same stored text.
kelo::Result<std::vector<std::string>, E> opt_string_list(const JsonValue::Object& m,
                                                          std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = json_tree::find(m, key);
  if (!v) return out;
  const JsonValue::Array* a = v->as_array();
  if (!a) return kelo::err(E::WrongType);
  out.reserve(a->size());
  for (const auto& e : *a) {
    const std::string* s = e.as_string();
    if (!s) return kelo::err(E::WrongType);
    out.push_back(*s);
  }
  return out;
}

// Calls filter_from_json for each element, which calls back here for nested And and Or nodes. The
// depth passed down is what ends this recursion, and the first bad child fails the whole list.
kelo::Result<std::vector<FilterNode>, E> filter_children(const JsonValue::Object& m,
                                                         std::size_t depth) {
  const JsonValue* v = json_tree::find(m, "children");
  if (!v) return kelo::err(E::MissingField);
  const JsonValue::Array* a = v->as_array();
  if (!a) return kelo::err(E::WrongType);
  std::vector<FilterNode> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto c = filter_from_json(e, depth + 1);
    if (!c) return kelo::err(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

kelo::Result<ViewSort, E> sort_from_json(const JsonValue& v) {
  const JsonValue::Object* m = v.as_object();
  if (!m) return kelo::err(E::WrongType);
  // Direction is judged before key. A sort with direction "up" and no key is therefore
  // Unrepresentable, which keeps the entry as raw text, instead of MissingField, which would fail
  // the whole array.
  const JsonValue* d = json_tree::find(*m, "direction");
  if (!d) return kelo::err(E::MissingField);
  const std::string* ds = d->as_string();
  if (!ds) return kelo::err(E::WrongType);
  auto dir = sort_direction_from_name(*ds);
  if (!dir) return kelo::err(E::Unrepresentable);
  auto key = req_string(*m, "key");
  if (!key) return kelo::err(key.error());
  return ViewSort{std::move(*key), *dir};
}

}  // namespace

kelo::Result<FilterNode, SavedViewDecodeError> filter_from_json(const JsonValue& value,
                                                                std::size_t depth) {
  // Depth counts nodes from 0 at the root, and an And, Or or Not adds one for its children. This
  // runs before the value is looked at, so the recursion is bounded whatever the tree contains.
  // The error is Malformed, which makes the array reader give up instead of keeping the entry.
  if (depth > kMaxFilterDepth) return kelo::err(E::Malformed);
  const JsonValue::Object* m = value.as_object();
  if (!m) return kelo::err(E::WrongType);
  const JsonValue* k = json_tree::find(*m, "kind");
  if (!k) return kelo::err(E::MissingField);
  const std::string* ks = k->as_string();
  if (!ks) return kelo::err(E::WrongType);
  auto kind = lookup<std::size_t>(kKinds, *ks);
  // An unknown kind is not treated as damage: the error tells the array reader to keep the entry's
  // text.
  if (!kind) return kelo::err(E::Unrepresentable);
  FilterNode out;
  switch (*kind) {
    // And and Or differ only in the type they end up as, so they share the reading of their
    // children.
    case 0:
    case 1: {
      auto c = filter_children(*m, depth);
      if (!c) return kelo::err(c.error());
      if (*kind == 0) out.node = filter::And{std::move(*c)};
      else out.node = filter::Or{std::move(*c)};
      break;
    }
    case 2: {
      const JsonValue* c = json_tree::find(*m, "child");
      if (!c) return kelo::err(E::MissingField);
      auto child = filter_from_json(*c, depth + 1);
      if (!child) return kelo::err(child.error());
      out.node = filter::Not{std::move(*child)};
      break;
    }
    case 3: {
      auto s = req_string(*m, "tag");
      if (!s) return kelo::err(s.error());
      out.node = filter::HasTag{std::move(*s)};
      break;
    }
    case 4: {
      auto s = req_string(*m, "path");
      if (!s) return kelo::err(s.error());
      out.node = filter::InFolder{std::move(*s)};
      break;
    }
    case 5: {
      auto s = req_string(*m, "query");
      if (!s) return kelo::err(s.error());
      out.node = filter::Search{std::move(*s)};
      break;
    }
    // The operator is judged before the value is looked up, so an unknown operator gives
    // Unrepresentable even when the value is missing.
    case 6: {
      auto key = req_string(*m, "key");
      if (!key) return kelo::err(key.error());
      const JsonValue* o = json_tree::find(*m, "op");
      if (!o) return kelo::err(E::MissingField);
      const std::string* os = o->as_string();
      if (!os) return kelo::err(E::WrongType);
      auto op = property_op_from_name(*os);
      if (!op) return kelo::err(E::Unrepresentable);
      auto val = req_string(*m, "value");
      if (!val) return kelo::err(val.error());
      out.node = filter::Property{std::move(*key), *op, std::move(*val)};
      break;
    }
    // The lookup succeeded, so the only index left is 7, the filter that carries no data.
    default:
      out.node = filter::All{};
      break;
  }
  return out;
}

kelo::Result<SavedView, SavedViewDecodeError> saved_view_from_json(const JsonValue& value) {
  const JsonValue::Object* m = value.as_object();
  if (!m) return kelo::err(E::WrongType);
  SavedView v;
  // The view type comes first: an entry of a newer view type is kept as an
  // opaque entry whatever else about it this version cannot read.
  const JsonValue* t = json_tree::find(*m, "view_type");
  if (!t) return kelo::err(E::MissingField);
  const std::string* ts = t->as_string();
  if (!ts) return kelo::err(E::WrongType);
  auto type = view_type_from_name(*ts);
  if (!type) return kelo::err(E::Unrepresentable);
  v.view_type = *type;

  // The reading order decides which error is reported when several apply. For a known view type, a
  // card_size that is text gives WrongType even if the filter kind is also unknown; the unknown
  // kind alone gives Unrepresentable.
  KELO_TRY(v.card_size, opt_u32(*m, "card_size"));
  KELO_TRY(v.version, opt_u32(*m, "version"));
  KELO_TRY(v.columns, opt_string_list(*m, "columns"));
  KELO_TRY(v.write_fields, opt_string_list(*m, "write_fields"));
  KELO_TRY(v.lanes, opt_string_list(*m, "lanes"));
  if (const JsonValue* s = json_tree::find(*m, "sort")) KELO_TRY(v.sort, sort_from_json(*s));
  KELO_TRY(v.id, req_string(*m, "id"));
  KELO_TRY(v.name, req_string(*m, "name"));
  const JsonValue* f = json_tree::find(*m, "filters");
  if (!f) return kelo::err(E::MissingField);
  // Starts the depth count at 0 for the root node.
  KELO_TRY(v.filters, filter_from_json(*f, 0));
  KELO_TRY(v.group_by, opt_string(*m, "group_by"));
  KELO_TRY(v.image, opt_string(*m, "image"));
  KELO_TRY(v.image_aspect_ratio, opt_string(*m, "image_aspect_ratio"));
  KELO_TRY(v.template_, opt_string(*m, "template"));
  return v;
}

// Entries go to one of two lists: fully read views, or raw text for those that use a view type,
// filter kind, operator or sort direction not in the tables. Any other error fails the whole read,
// so damaged data is not mistaken for unfamiliar data.
kelo::Result<SavedViewsRead, SavedViewDecodeError> parse_saved_views_array_with_opaque(
    std::string_view text) {
  json_tree::JsonParser p(text, kStoredJsonDepth, false);
  auto elems = p.parse_top_level_array_spanned();
  if (!elems) {
    return kelo::err(elems.error() == json_tree::JsonTreeError::NotArray ? E::WrongType
                                                                          : E::Malformed);
  }
  SavedViewsRead out;
  for (const auto& e : *elems) {
    auto v = saved_view_from_json(e.value);
    if (v) {
      out.views.push_back(std::move(*v));
      continue;
    }
    // The only error that lets the loop go on. Dropping the entry instead would lose it at the
    // next write.
    if (v.error() != E::Unrepresentable) return kelo::err(v.error());
    OpaqueSavedView o;
    // The id is needed to sort the entry on writing. If it is absent or not a string, the entry is
    // still kept, with the id at its default.
    if (const JsonValue::Object* m = e.value.as_object())
      if (const JsonValue* id = json_tree::find(*m, "id"))
        if (const std::string* s = id->as_string()) o.id = *s;
    // The span is half open and counts from the start of text. An element spanning 1 to 40 gives
    // the 39 bytes from offset 1, with its own spacing and key order intact.
    o.raw = std::string(text.substr(e.start, e.end - e.start));
    out.opaque.push_back(std::move(o));
  }
  out.consumed = p.position();
  return out;
}

// ---- canonical writer ----------------------------------------------------------------

namespace {

// Normalizing to NFC makes equal text give equal bytes: an e followed by a combining acute accent
// is written as the single character é.
void push_text(std::string& out, std::string_view s) {
  canonical_json::push_json_string(out, nfc(s));
}

// The caller's flag carries the comma state from one member to the next. With first true,
// card_size is written without a comma; the next key, columns, gets one in front. Keys are not
// escaped, so they must be plain names like the literals used below.
void push_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void push_text_array(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    push_text(out, list[i]);
  }
  out.push_back(']');
}

// Members are written in byte order of their keys, and unset options and empty lists are left out,
// so a view has one stored text. A new member must go in at its sorted place: image comes before
// image_aspect_ratio, and view_type before write_fields.
void encode_view_into(std::string& out, const SavedView& v) {
  bool first = true;
  out.push_back('{');
  if (v.card_size) {
    push_key(out, first, "card_size");
    canonical_json::push_json_uint64(out, *v.card_size);
  }
  if (!v.columns.empty()) {
    push_key(out, first, "columns");
    push_text_array(out, v.columns);
  }
  // Filters, id, name and view_type are written without a condition, because saved_view_from_json
  // fails when one of them is absent.
  push_key(out, first, "filters");
  encode_filter_into(out, v.filters);
  if (v.group_by) {
    push_key(out, first, "group_by");
    push_text(out, *v.group_by);
  }
  push_key(out, first, "id");
  push_text(out, v.id);
  if (v.image) {
    push_key(out, first, "image");
    push_text(out, *v.image);
  }
  if (v.image_aspect_ratio) {
    push_key(out, first, "image_aspect_ratio");
    push_text(out, *v.image_aspect_ratio);
  }
  if (!v.lanes.empty()) {
    push_key(out, first, "lanes");
    push_text_array(out, v.lanes);
  }
  push_key(out, first, "name");
  push_text(out, v.name);
  if (v.sort) {
    push_key(out, first, "sort");
    // Direction sorts before key. Its name comes from the fixed table and needs no escaping, while
    // the key is free text and goes through push_text.
    out.append("{\"direction\":\"");
    out.append(sort_direction_name(v.sort->direction));
    out.append("\",\"key\":");
    push_text(out, v.sort->key);
    out.push_back('}');
  }
  if (v.template_) {
    push_key(out, first, "template");
    push_text(out, *v.template_);
  }
  if (v.version) {
    push_key(out, first, "version");
    canonical_json::push_json_uint64(out, *v.version);
  }
  push_key(out, first, "view_type");
  out.push_back('"');
  out.append(view_type_name(v.view_type));
  out.push_back('"');
  if (!v.write_fields.empty()) {
    push_key(out, first, "write_fields");
    push_text_array(out, v.write_fields);
  }
  out.push_back('}');
}

// Children keep their order, since it is part of the filter's value: And nodes with swapped
// children compare as different and give different text.
void encode_children(std::string& out, const std::vector<FilterNode>& children,
                     std::string_view kind) {
  out.append("{\"children\":[");
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i) out.push_back(',');
    encode_filter_into(out, children[i]);
  }
  out.append("],\"kind\":\"");
  out.append(kind);
  out.append("\"}");
}

}  // namespace

// Writes each node's keys in sorted order as well, with kind in its alphabetical place and not
// first. Not around the tag x becomes {"child":{"kind":"hasTag","tag":"x"},"kind":"not"}.
void encode_filter_into(std::string& out, const FilterNode& node) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, filter::And>) {
          encode_children(out, n.children, "and");
        } else if constexpr (std::is_same_v<T, filter::Or>) {
          encode_children(out, n.children, "or");
        } else if constexpr (std::is_same_v<T, filter::Not>) {
          out.append("{\"child\":");
          // A missing child is written as a default node, so the object has the child member that
          // the reader requires.
          encode_filter_into(out, n.child ? *n.child : FilterNode{});
          out.append(",\"kind\":\"not\"}");
        } else if constexpr (std::is_same_v<T, filter::HasTag>) {
          out.append("{\"kind\":\"hasTag\",\"tag\":");
          push_text(out, n.tag);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, filter::InFolder>) {
          out.append("{\"kind\":\"inFolder\",\"path\":");
          push_text(out, n.path);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, filter::Search>) {
          out.append("{\"kind\":\"search\",\"query\":");
          push_text(out, n.query);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, filter::Property>) {
          out.append("{\"key\":");
          push_text(out, n.key);
          out.append(",\"kind\":\"property\",\"op\":\"");
          out.append(property_op_name(n.op));
          out.append("\",\"value\":");
          push_text(out, n.value);
          out.push_back('}');
        } else {
          out.append("{\"kind\":\"all\"}");
        }
      },
      node.node);
}

std::string canonical_encode_saved_view(const SavedView& view) {
  std::string out;
  out.reserve(128);
  encode_view_into(out, view);
  return out;
}

// Merges both lists into one array sorted by id. With views b and a and an opaque entry a, the
// output is view a, opaque a, view b.
std::string canonical_encode_saved_views_with_opaque(const std::vector<SavedView>& views,
                                                     const std::vector<OpaqueSavedView>& opaque) {
  // Points into the caller's lists instead of copying views; the index leads back to the list
  // chosen by is_opaque.
  struct Entry {
    const std::string* id;
    bool is_opaque;
    std::size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(views.size() + opaque.size());
  for (std::size_t i = 0; i < views.size(); ++i) entries.push_back({&views[i].id, false, i});
  for (std::size_t i = 0; i < opaque.size(); ++i) entries.push_back({&opaque[i].id, true, i});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int c = a.id->compare(*b.id);
    if (c != 0) return c < 0;
    // On equal ids a readable view goes before an opaque entry. Two entries of the same sort
    // compare as equal, and the stable sort leaves them in input order.
    return !a.is_opaque && b.is_opaque;
  });
  std::string out;
  // Only a starting size, with room for at least one entry; the string grows if the views need
  // more.
  out.reserve(128 * std::max<std::size_t>(1, entries.size()));
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    // Written exactly as it was read, neither normalized nor reordered, so content that could not
    // be interpreted survives a read and a write.
    if (entries[i].is_opaque) out.append(opaque[entries[i].index].raw);
    else encode_view_into(out, views[entries[i].index]);
  }
  out.push_back(']');
  return out;
}

// ---- record form -----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ViewSort& sort) {
  j = nlohmann::ordered_json::object();
  j["key"] = sort.key;
  j["direction"] = std::string(sort_direction_name(sort.direction));
}

void to_json(nlohmann::ordered_json& j, const FilterNode& node) {
  using oj = nlohmann::ordered_json;
  j = oj::object();
  // Calls the enclosing to_json again for each child, so the lambda and the function recurse
  // together down the tree.
  auto children = [](const std::vector<FilterNode>& list) {
    oj a = oj::array();
    for (const auto& c : list) {
      oj e;
      to_json(e, c);
      a.push_back(std::move(e));
    }
    return a;
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, filter::And>) {
          j["kind"] = "and";
          j["children"] = children(n.children);
        } else if constexpr (std::is_same_v<T, filter::Or>) {
          j["kind"] = "or";
          j["children"] = children(n.children);
        } else if constexpr (std::is_same_v<T, filter::Not>) {
          j["kind"] = "not";
          oj c;
          // Same substitute as in the stored writer: a missing child becomes a default node.
          to_json(c, n.child ? *n.child : FilterNode{});
          j["child"] = std::move(c);
        } else if constexpr (std::is_same_v<T, filter::HasTag>) {
          j["kind"] = "hasTag";
          j["tag"] = n.tag;
        } else if constexpr (std::is_same_v<T, filter::InFolder>) {
          j["kind"] = "inFolder";
          j["path"] = n.path;
        } else if constexpr (std::is_same_v<T, filter::Search>) {
          j["kind"] = "search";
          j["query"] = n.query;
        } else if constexpr (std::is_same_v<T, filter::Property>) {
          j["kind"] = "property";
          j["key"] = n.key;
          j["op"] = std::string(property_op_name(n.op));
          j["value"] = n.value;
        } else {
          j["kind"] = "all";
        }
      },
      node.node);
}

// Here id and name come first and text is copied without normalizing, so this output is not the
// stored form. Unset options and empty lists are left out, not written as null.
void to_json(nlohmann::ordered_json& j, const SavedView& v) {
  using oj = nlohmann::ordered_json;
  j = oj::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["view_type"] = std::string(view_type_name(v.view_type));
  oj f;
  to_json(f, v.filters);
  j["filters"] = std::move(f);
  if (v.sort) {
    oj s;
    to_json(s, *v.sort);
    j["sort"] = std::move(s);
  }
  if (v.group_by) j["group_by"] = *v.group_by;
  if (!v.lanes.empty()) j["lanes"] = v.lanes;
  if (!v.columns.empty()) j["columns"] = v.columns;
  if (v.card_size) j["card_size"] = *v.card_size;
  if (v.image) j["image"] = *v.image;
  if (v.image_aspect_ratio) j["image_aspect_ratio"] = *v.image_aspect_ratio;
  if (v.version) j["version"] = *v.version;
  if (!v.write_fields.empty()) j["write_fields"] = v.write_fields;
  if (v.template_) j["template"] = *v.template_;
}

namespace {

using json = nlohmann::json;
using prefs::RecordError;

RecordError invalid_type(std::string_view member, std::string_view expected) {
  return {RecordError::Kind::InvalidType,
          "invalid type for `" + std::string(member) + "`: expected " + std::string(expected)};
}

// The message quotes the value received and lists the accepted ones. A direction of up is reported
// as an unknown variant for direction, expected one of asc or desc.
template <std::size_t N>
RecordError unknown_variant(std::string_view member, const std::string& got,
                            const std::array<std::string_view, N>& names) {
  return {RecordError::Kind::UnknownVariant,
          "unknown variant `" + got + "` for `" + std::string(member) + "`, expected one of " + accepted_list(names)};
}

// Null counts as a wrong type, not as a missing field: the member exists but is not a string.
kelo::Result<std::string, RecordError> rec_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end())
    return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `" + std::string(key) + "`"});
  if (!it->is_string()) return kelo::err(invalid_type(key, "a string"));
  return it->get<std::string>();
}

// Null and absent both mean none.
kelo::Result<std::optional<std::string>, RecordError> rec_opt_string(const json& o,
                                                                     const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return kelo::err(invalid_type(key, "a string or null"));
  return std::optional<std::string>{it->get<std::string>()};
}

kelo::Result<std::optional<std::uint32_t>, RecordError> rec_opt_u32(const json& o,
                                                                    const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::uint32_t>{};
  std::uint64_t n = 0;
  // The library's parser stores non-negative integers as unsigned, so ordinary values take this
  // branch. Fractions are refused even when whole, as in 1.0, because they are stored as floats.
  if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() == 0) n = 0;  // "-0"
  else return kelo::err(invalid_type(key, "an integer from 0 to 4294967295"));
  if (n > std::numeric_limits<std::uint32_t>::max())
    return kelo::err(invalid_type(key, "an integer from 0 to 4294967295"));
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(n)};
}

// An absent list is empty, but null is refused, unlike in the optional readers above. One element
// that is not a string fails the whole list.
kelo::Result<std::vector<std::string>, RecordError> rec_string_list(const json& o,
                                                                    const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (!it->is_array()) return kelo::err(invalid_type(key, "an array of strings"));
  for (const auto& e : *it) {
    if (!e.is_string()) return kelo::err(invalid_type(key, "an array of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// `level` is the nesting level of this node's object in the canonical text of
// the tree, the root being 1; checked on the way down so that an over-deep
// argument is refused before it costs stack.
kelo::Result<FilterNode, RecordError> rec_filter(const json& j, std::size_t level) {
  // This is the measure used by filter_nesting, so the two must change together.
  if (level > kMaxFilterNesting)
    return kelo::err(RecordError{RecordError::Kind::TooDeep, "filter tree nested too deeply"});
  if (!j.is_object())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected a filter object"});
  auto k = j.find("kind");
  if (k == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `kind`"});
  if (!k->is_string()) return kelo::err(invalid_type("kind", "a string"));
  const std::string ks = k->get<std::string>();
  auto kind = lookup<std::size_t>(kKinds, ks);
  if (!kind) return kelo::err(unknown_variant("kind", ks, kKinds));
  FilterNode out;
  // Binds the current object, so the cases below only name the member they need.
  auto text = [&](const char* key) { return rec_string(j, key); };
  switch (*kind) {
    case 0:
    case 1: {
      auto c = j.find("children");
      if (c == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `children`"});
      if (!c->is_array()) return kelo::err(invalid_type("children", "an array of filters"));
      // The array takes a level of its own. An And sitting exactly at the limit is therefore
      // refused even when it has no children.
      if (level + 1 > kMaxFilterNesting)
        return kelo::err(RecordError{RecordError::Kind::TooDeep, "filter tree nested too deeply"});
      std::vector<FilterNode> list;
      for (const auto& e : *c) {
        // The array is at level + 1, so the objects inside it are at level + 2. From a root And at
        // 1, its children are checked at 3.
        auto n = rec_filter(e, level + 2);
        if (!n) return kelo::err(std::move(n.error()));
        list.push_back(std::move(*n));
      }
      if (*kind == 0) out.node = filter::And{std::move(list)};
      else out.node = filter::Or{std::move(list)};
      break;
    }
    case 2: {
      auto c = j.find("child");
      if (c == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `child`"});
      // The child object sits directly inside this one, one level down.
      auto n = rec_filter(*c, level + 1);
      if (!n) return kelo::err(std::move(n.error()));
      out.node = filter::Not{std::move(*n)};
      break;
    }
    case 3: {
      auto s = text("tag");
      if (!s) return kelo::err(std::move(s.error()));
      out.node = filter::HasTag{std::move(*s)};
      break;
    }
    case 4: {
      auto s = text("path");
      if (!s) return kelo::err(std::move(s.error()));
      out.node = filter::InFolder{std::move(*s)};
      break;
    }
    case 5: {
      auto s = text("query");
      if (!s) return kelo::err(std::move(s.error()));
      out.node = filter::Search{std::move(*s)};
      break;
    }
    case 6: {
      auto key = text("key");
      if (!key) return kelo::err(std::move(key.error()));
      auto o = j.find("op");
      if (o == j.end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `op`"});
      if (!o->is_string()) return kelo::err(invalid_type("op", "a string"));
      auto op = property_op_from_name(o->get<std::string>());
      // Unlike the stored reader, which lets the entry be kept as raw text, an unknown operator is
      // an error the caller sees, with the accepted operators listed.
      if (!op) return kelo::err(unknown_variant("op", o->get<std::string>(), kOps));
      auto val = text("value");
      if (!val) return kelo::err(std::move(val.error()));
      out.node = filter::Property{std::move(*key), *op, std::move(*val)};
      break;
    }
    default:
      out.node = filter::All{};
  }
  return out;
}

}  // namespace

// The root object is level 1, which matches the count in filter_nesting.
kelo::Result<FilterNode, RecordError> filter_from_record(const nlohmann::json& j) { return rec_filter(j, 1); }

kelo::Result<SavedView, RecordError> saved_view_from_record(const nlohmann::json& j) {
  if (!j.is_object())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected struct SavedView"});
  // Presence of the required members is checked before any type, so an object holding only a
  // numeric id is reported as missing name, not as having a bad id. It also means the at calls
  // below find their members and do not throw.
  for (const char* key : {"id", "name", "view_type", "filters"})
    if (!j.contains(key))
      return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `" + std::string(key) + "`"});
  SavedView v;
  KELO_TRY(v.id, rec_string(j, "id"));
  KELO_TRY(v.name, rec_string(j, "name"));
  {
    const json& t = j.at("view_type");
    if (!t.is_string()) return kelo::err(invalid_type("view_type", "a string"));
    auto type = view_type_from_name(t.get<std::string>());
    if (!type) return kelo::err(unknown_variant("view_type", t.get<std::string>(), kViewTypes));
    v.view_type = *type;
  }
  KELO_TRY(v.filters, rec_filter(j.at("filters"), 1));
  // Absent and null both mean no sort. An object must carry both key and direction, and here key
  // is checked first.
  if (auto s = j.find("sort"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return kelo::err(invalid_type("sort", "struct ViewSort or null"));
    ViewSort sort;
    KELO_TRY(sort.key, rec_string(*s, "key"));
    auto d = s->find("direction");
    if (d == s->end()) return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `direction`"});
    if (!d->is_string()) return kelo::err(invalid_type("direction", "a string"));
    auto dir = sort_direction_from_name(d->get<std::string>());
    if (!dir) return kelo::err(unknown_variant("direction", d->get<std::string>(), kDirections));
    sort.direction = *dir;
    v.sort = std::move(sort);
  }
  KELO_TRY(v.group_by, rec_opt_string(j, "group_by"));
  KELO_TRY(v.lanes, rec_string_list(j, "lanes"));
  KELO_TRY(v.columns, rec_string_list(j, "columns"));
  KELO_TRY(v.card_size, rec_opt_u32(j, "card_size"));
  KELO_TRY(v.image, rec_opt_string(j, "image"));
  KELO_TRY(v.image_aspect_ratio, rec_opt_string(j, "image_aspect_ratio"));
  KELO_TRY(v.version, rec_opt_u32(j, "version"));
  KELO_TRY(v.write_fields, rec_string_list(j, "write_fields"));
  KELO_TRY(v.template_, rec_opt_string(j, "template"));
  // Done once the list is read, so a wrongly typed list is reported as a type error first.
  if (auto r = reserved_write_field(v))
    return kelo::err(RecordError{RecordError::Kind::ReservedField, "reserved write field `" + std::string(*r) + "`"});
  // Measures the finished tree with the function that saved_view_is_storable uses. Together with
  // the check above, a view returned from here passes that test.
  if (filter_nesting(v.filters) > kMaxFilterNesting)
    return kelo::err(RecordError{RecordError::Kind::TooDeep, "filter tree nested too deeply"});
  return v;
}

std::string_view to_string(SavedViewDecodeError e) noexcept {
  return KELO_ENUM_NAMES(SavedViewDecodeError, KELO_SAVED_VIEW_DECODE_ERROR_KINDS).name(e, "Malformed");
}

}  // namespace protocol::saved_view
