// A small strict JSON reader that keeps object members in document order
// (duplicates included), so decoders can carry unknown entries over byte for
// byte and enforce exact shapes. Integers only: fractions and exponents are
// refused. Recursion is bounded by the caller's maximum depth, and what a
// parse builds by a budget the caller may set.
//
// Thread safety: a JsonParser belongs to one caller; JsonValue is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace protocol::json_tree {

// A one-byte code; callers turn it into errors of their own.
// The values are the list order, from 0.
#define KELO_JSON_TREE_ERROR_KINDS(X)                                                \
  X(Malformed) /* any syntax error, early end, depth, range, surrogate, bad UTF-8 */ \
  X(NotArray) /* well-formed, but the top-level value is not an array */
enum class JsonTreeError : std::uint8_t { KELO_JSON_TREE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(JsonTreeError e) noexcept;

struct JsonInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;  // "-0" reads as magnitude 0 with the flag set
  friend bool operator==(const JsonInteger&, const JsonInteger&) = default;
};

struct JsonNull {
  friend bool operator==(const JsonNull&, const JsonNull&) = default;
};

struct JsonMember;

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // document order, duplicates kept

  std::variant<JsonNull, bool, JsonInteger, std::string, Array, Object> v;

  bool is_null() const noexcept { return std::holds_alternative<JsonNull>(v); }
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v); }
  const JsonInteger* as_integer() const noexcept { return std::get_if<JsonInteger>(&v); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember& a, const JsonMember& b);
};

// One element of a top-level array with its byte span in the input:
// [start, end) covers exactly the element, surrounding whitespace excluded.
struct SpannedElement {
  JsonValue value;
  std::size_t start = 0;
  std::size_t end = 0;
};

class JsonParser {
 public:
  // `input` must outlive the parser. `allow_wide_integers` admits magnitudes
  // up to 2^64 - 1 instead of the signed 64-bit range.
  JsonParser(std::string_view input, std::size_t max_depth, bool allow_wide_integers = false);

  // One value after optional whitespace; the position is left just past it.
  // What follows is not examined: callers that need the value to fill the
  // input call skip_whitespace() and at_end() themselves.
  kelo::Result<JsonValue, JsonTreeError> parse_value();

  // A string whose opening quote is at the current position.
  kelo::Result<std::string, JsonTreeError> parse_string();

  // A top-level array with each element's span; a well-formed non-array is
  // NotArray. Bytes after the closing bracket are not examined.
  kelo::Result<std::vector<SpannedElement>, JsonTreeError> parse_top_level_array_spanned();

  // Reads a value as parse_value does and keeps nothing: a reader that
  // streams a large document skips the members it does not read unbuilt.
  kelo::Result<void, JsonTreeError> skip_value();

  // After optional whitespace, takes `c` when it is next.
  bool take(char c) noexcept;

  // The memory (in bytes, counted as the values' own size, their strings
  // and their lists' room to grow) that the values built from here on may
  // take together; a parse that would build more is Malformed. 0, the
  // default, sets no bound.
  void set_budget(std::size_t bytes) noexcept {
    budget_ = bytes;
    spent_ = 0;
  }

  void skip_whitespace() noexcept;
  bool at_end() const noexcept { return pos_ >= input_.size(); }
  std::size_t position() const noexcept { return pos_; }
  std::size_t depth() const noexcept { return depth_; }

 private:
  kelo::Result<JsonValue, JsonTreeError> parse_integer();
  kelo::Result<JsonValue, JsonTreeError> parse_array();
  kelo::Result<JsonValue, JsonTreeError> parse_object();
  bool take_word(std::string_view word) noexcept;
  bool charge(std::size_t bytes) noexcept;
  kelo::Result<void, JsonTreeError> skip_unbuilt();

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool allow_wide_integers_;
  std::size_t budget_ = 0;
  std::size_t spent_ = 0;
};

// The value of the first member whose key equals `key` byte for byte.
const JsonValue* find(const JsonValue::Object& members, std::string_view key) noexcept;

}  // namespace protocol::json_tree
