// Saved views kept in the preference record: the view record, its filter tree
// (which colour groups reuse), the two JSON forms of a view, and the stored
// entries of the saved-view array that this version cannot read (kept
// verbatim so that rewriting the record does not lose them).
//
// Two forms:
// - record form: an object keyed by field names in declaration order, texts
//   as given (IPC, the JSON form of the preference record, hashing);
// - canonical form: keys in byte order, no whitespace, texts in NFC, absent
//   members and empty lists left out (the stored record, view manifests).
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/prefs/record_error.hpp"

namespace protocol::json_tree {
struct JsonValue;
}

namespace protocol::saved_view {

enum class ViewType : std::uint8_t { Table, Cards, List, Board };
enum class SortDirection : std::uint8_t { Asc, Desc };
enum class PropertyOp : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le, Contains };

// "table", "cards", "list", "board" / "asc", "desc" / "==" ... "contains".
std::string_view view_type_name(ViewType t) noexcept;
std::string_view sort_direction_name(SortDirection d) noexcept;
std::string_view property_op_name(PropertyOp op) noexcept;
std::optional<ViewType> view_type_from_name(std::string_view s) noexcept;
std::optional<SortDirection> sort_direction_from_name(std::string_view s) noexcept;
std::optional<PropertyOp> property_op_from_name(std::string_view s) noexcept;

struct FilterNode;

namespace filter {
struct And {
  std::vector<FilterNode> children;
};
struct Or {
  std::vector<FilterNode> children;
};
// Owns its single child; copies are deep.
struct Not {
  std::unique_ptr<FilterNode> child;
  Not();
  explicit Not(FilterNode c);
  Not(const Not& o);
  Not(Not&&) noexcept = default;
  Not& operator=(const Not& o);
  Not& operator=(Not&&) noexcept = default;
  ~Not();
};
struct HasTag {
  std::string tag;
};
struct InFolder {
  std::string path;
};
struct Search {
  std::string query;
};
struct Property {
  std::string key;
  PropertyOp op = PropertyOp::Eq;
  std::string value;
};
struct All {};

bool operator==(const And& a, const And& b);
bool operator==(const Or& a, const Or& b);
bool operator==(const Not& a, const Not& b);
bool operator==(const HasTag& a, const HasTag& b);
bool operator==(const InFolder& a, const InFolder& b);
bool operator==(const Search& a, const Search& b);
bool operator==(const Property& a, const Property& b);
bool operator==(const All&, const All&);
}  // namespace filter

// A node of a filter tree: the eight variants in declaration order.
struct FilterNode {
  std::variant<filter::And, filter::Or, filter::Not, filter::HasTag, filter::InFolder,
               filter::Search, filter::Property, filter::All>
      node = filter::All{};
  friend bool operator==(const FilterNode&, const FilterNode&) = default;
};

struct ViewSort {
  std::string key;
  SortDirection direction = SortDirection::Asc;
  friend bool operator==(const ViewSort&, const ViewSort&) = default;
};

struct SavedView {
  std::string id;
  std::string name;
  ViewType view_type = ViewType::Table;
  FilterNode filters;
  std::optional<ViewSort> sort;
  std::optional<std::string> group_by;
  std::vector<std::string> lanes;
  std::vector<std::string> columns;
  std::optional<std::uint32_t> card_size;
  std::optional<std::string> image;
  std::optional<std::string> image_aspect_ratio;
  std::optional<std::uint32_t> version;
  std::vector<std::string> write_fields;
  std::optional<std::string> template_;  // JSON key "template" (a keyword in C++)
  friend bool operator==(const SavedView&, const SavedView&) = default;
};

// One stored array entry of a view type this version does not know: its
// "id" text (empty when it has none) and its exact source bytes.
struct OpaqueSavedView {
  std::string id;
  std::string raw;
  friend bool operator==(const OpaqueSavedView&, const OpaqueSavedView&) = default;
};

// The values are the list order, from 0.
#define KELO_SAVED_VIEW_DECODE_ERROR_KINDS(X) \
  X(Malformed)                                \
  X(MissingField)                             \
  X(WrongType)                                \
  X(Unrepresentable)
enum class SavedViewDecodeError : std::uint8_t { KELO_SAVED_VIEW_DECODE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(SavedViewDecodeError e) noexcept;

// Nesting limit of every stored-form JSON reader of views and groups.
inline constexpr std::size_t kStoredJsonDepth = 64;
// Deepest filter node the stored reader takes (the root is at 0).
inline constexpr std::size_t kMaxFilterDepth = 64;
// Nesting levels (objects and arrays) a root filter may take in canonical
// form: inside the stored array the root stands at level 3 (array, entry
// object, filter), so anything deeper would make the stored record
// unreadable. Record-form readers refuse such trees.
inline constexpr std::size_t kMaxFilterNesting = kStoredJsonDepth - 2;

// Frontmatter markers no view may declare writable.
inline constexpr std::string_view kReservedWriteFields[] = {"deleted", "trashed", "archived"};
// The first reserved marker among the view's write fields, if any.
std::optional<std::string_view> reserved_write_field(const SavedView& view) noexcept;

// Objects and arrays of the filter's canonical text, nested (a leaf is 1, an
// and/or node is 2 plus its deepest child). Iterative: never recurses.
std::size_t filter_nesting(const FilterNode& root);

struct SavedViewsRead {
  std::vector<SavedView> views;
  std::vector<OpaqueSavedView> opaque;
  std::size_t consumed = 0;  // bytes up to and including the closing bracket
};

// ---- canonical (stored) form -----------------------------------------------

// One view / one filter node from a parsed canonical value.
kelo::Result<SavedView, SavedViewDecodeError> saved_view_from_json(
    const json_tree::JsonValue& value);
kelo::Result<FilterNode, SavedViewDecodeError> filter_from_json(const json_tree::JsonValue& value,
                                                                std::size_t depth);

// Reads the stored array that begins `text` (whitespace before it allowed).
kelo::Result<SavedViewsRead, SavedViewDecodeError> parse_saved_views_array_with_opaque(
    std::string_view text);

// The canonical array text of the views and the opaque entries, ordered by id.
std::string canonical_encode_saved_views_with_opaque(const std::vector<SavedView>& views,
                                                     const std::vector<OpaqueSavedView>& opaque);

// The canonical text of one view (the view-manifest file).
std::string canonical_encode_saved_view(const SavedView& view);

// Appends the canonical text of one filter node and its subtree.
void encode_filter_into(std::string& out, const FilterNode& node);

// ---- record form (IPC, JSON form of the preference record) ------------------

void to_json(nlohmann::ordered_json& j, const SavedView& view);
void to_json(nlohmann::ordered_json& j, const FilterNode& node);
void to_json(nlohmann::ordered_json& j, const ViewSort& sort);

// Readers of the record form as the web UI sends it. Besides the shape they
// refuse what the stored form could not carry back: a filter tree nested
// deeper than kMaxFilterNesting, and (for a view) a reserved frontmatter
// marker among the write fields. The error text names the offending member.
kelo::Result<SavedView, prefs::RecordError> saved_view_from_record(const nlohmann::json& j);
kelo::Result<FilterNode, prefs::RecordError> filter_from_record(const nlohmann::json& j);

// Whether a view may be stored: its filter fits the stored reader and it
// declares no reserved write field. Writers of saved views check this before
// they store.
bool saved_view_is_storable(const SavedView& view);

}  // namespace protocol::saved_view
