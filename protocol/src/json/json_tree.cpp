/*
 * Parses JSON text into a JsonValue tree by recursive descent, the first character of a value
 * choosing the method that reads it. The methods share one cursor, pos_, and a nesting count,
 * depth_, which each container raises on entry and lowers once it has closed. What is built is
 * paid for through charge, and text that would pass the budget is refused as Malformed. skip_value
 * walks over a value without building it.
 */
#include "protocol/json/json_tree.hpp"

#include "json/json_string.hpp"

namespace protocol::json_tree {
namespace {

constexpr auto kMalformed = JsonTreeError::Malformed;

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Past the string literal at `pos`, checked as parse_string checks it but not decoded.
bool skip_literal(std::string_view input, std::size_t& pos) {
  const auto literal = json_string::scan(input.substr(pos), json_string::RawControl::Keep);
  if (!literal) return false;
  // consumed counts from `pos`, not from the start of the input, so it is added. On failure `pos`
  // stays where it was.
  pos += literal->consumed;
  return true;
}

}  // namespace

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v == b.v; }
bool operator==(const JsonMember& a, const JsonMember& b) {
  return a.key == b.key && a.value == b.value;
}

JsonParser::JsonParser(std::string_view input, std::size_t max_depth, bool allow_wide_integers)
    : input_(input), max_depth_(max_depth), allow_wide_integers_(allow_wide_integers) {}

void JsonParser::skip_whitespace() noexcept {
  while (pos_ < input_.size() && is_ws(input_[pos_])) ++pos_;
}

// A budget_ of 0 means no limit. With budget_ 100 and spent_ 90, a charge of 10 passes at exactly
// 100; one more byte makes 101 and is refused.
bool JsonParser::charge(std::size_t bytes) noexcept {
  spent_ += bytes;
  return budget_ == 0 || spent_ <= budget_;
}

bool JsonParser::take(char c) noexcept {
  skip_whitespace();
  // On a mismatch the character stays unread, but the whitespace before it has been passed.
  if (at_end() || input_[pos_] != c) return false;
  ++pos_;
  return true;
}

kelo::Result<void, JsonTreeError> JsonParser::skip_value() {
  // What is skipped is not kept, so it spends nothing of the budget.
  const std::size_t budget = budget_, spent = spent_;
  // While budget_ is 0 every charge made below succeeds. The result waits in `r`, so both fields
  // are put back after a failure too.
  budget_ = 0;
  auto r = skip_unbuilt();
  budget_ = budget;
  spent_ = spent;
  return r;
}

kelo::Result<void, JsonTreeError> JsonParser::skip_unbuilt() {
  skip_whitespace();
  if (at_end()) return kelo::err(kMalformed);
  const char c = input_[pos_];
  if (c == '"') return skip_literal(input_, pos_) ? kelo::Result<void, JsonTreeError>{} : kelo::err(kMalformed);
  if (c != '[' && c != '{') {
    // A scalar other than a string builds nothing but itself.
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    return {};
  }
  ++pos_;
  // Tested before the empty case, so empty containers count: from depth_ 0 with max_depth_ 2, [[]]
  // passes and [[[]]] is refused. The limit also bounds the recursion.
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  const bool object = c == '{';
  if (take(object ? '}' : ']')) {
    --depth_;
    return {};
  }
  while (true) {
    if (object) {
      skip_whitespace();
      // The order matters: at_end guards the read, skip_literal moves past the key, and only then
      // can take look for the colon.
      if (at_end() || input_[pos_] != '"' || !skip_literal(input_, pos_) || !take(':')) return kelo::err(kMalformed);
    }
    if (auto v = skip_unbuilt(); !v) return v;
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char next = input_[pos_++];
    if (next == (object ? '}' : ']')) break;
    if (next != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return {};
}

bool JsonParser::take_word(std::string_view word) noexcept {
  if (input_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_value() {
  skip_whitespace();
  if (at_end()) return kelo::err(kMalformed);
  const char c = input_[pos_];
  switch (c) {
    case 't':
      if (take_word("true")) return JsonValue{true};
      return kelo::err(kMalformed);
    case 'f':
      if (take_word("false")) return JsonValue{false};
      return kelo::err(kMalformed);
    case 'n':
      if (take_word("null")) return JsonValue{JsonNull{}};
      return kelo::err(kMalformed);
    case '"': {
      auto s = parse_string();
      if (!s) return kelo::err(s.error());
      return JsonValue{std::move(*s)};
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (c == '-' || is_digit(c)) return parse_integer();
      return kelo::err(kMalformed);
  }
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_integer() {
  JsonInteger v;
  if (input_[pos_] == '-') {
    v.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(input_[pos_])) return kelo::err(kMalformed);
  while (!at_end() && is_digit(input_[pos_])) {
    const auto d = static_cast<std::uint64_t>(input_[pos_] - '0');
    // Tests before multiplying, as the product itself could wrap around unnoticed.
    if (v.magnitude > (UINT64_MAX - d) / 10) return kelo::err(kMalformed);
    v.magnitude = v.magnitude * 10 + d;
    ++pos_;
  }
  if (!at_end() && (input_[pos_] == '.' || input_[pos_] == 'e' || input_[pos_] == 'E'))
    return kelo::err(kMalformed);
  if (!allow_wide_integers_) {
    constexpr std::uint64_t kMaxPositive = INT64_MAX;
    // A negative number may reach one further, to the magnitude 9223372036854775808 of INT64_MIN.
    if (v.magnitude > kMaxPositive + (v.negative ? 1 : 0)) return kelo::err(kMalformed);
  }
  return JsonValue{v};
}

kelo::Result<std::string, JsonTreeError> JsonParser::parse_string() {
  std::string out;
  const auto n = json_string::read(input_.substr(pos_), out, json_string::RawControl::Keep);
  // The charge is for the text in `out`, not for its escaped form in the input. pos_ moves only
  // once both checks have passed.
  if (!n || !charge(out.size())) return kelo::err(kMalformed);
  pos_ += *n;
  return out;
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_array() {
  ++pos_;  // '['
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  JsonValue::Array items;
  skip_whitespace();
  // Only here may the closing bracket stand in place of an element. After a comma parse_value must
  // find one, so [1,] is refused.
  if (!at_end() && input_[pos_] == ']') {
    ++pos_;
    --depth_;
    return JsonValue{std::move(items)};
  }
  while (true) {
    // An element, and the room its list may keep for one more.
    if (!charge(2 * sizeof(JsonValue))) return kelo::err(kMalformed);
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    items.push_back(std::move(*v));
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == ']') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return JsonValue{std::move(items)};
}

kelo::Result<JsonValue, JsonTreeError> JsonParser::parse_object() {
  ++pos_;  // '{'
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  JsonValue::Object members;
  skip_whitespace();
  if (!at_end() && input_[pos_] == '}') {
    ++pos_;
    --depth_;
    return JsonValue{std::move(members)};
  }
  while (true) {
    if (!charge(2 * sizeof(JsonMember))) return kelo::err(kMalformed);
    skip_whitespace();
    auto key = parse_string();
    if (!key) return kelo::err(kMalformed);
    skip_whitespace();
    if (at_end() || input_[pos_] != ':') return kelo::err(kMalformed);
    ++pos_;
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    // Repeated keys are all kept, in input order.
    members.push_back(JsonMember{std::move(*key), std::move(*v)});
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == '}') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return JsonValue{std::move(members)};
}

kelo::Result<std::vector<SpannedElement>, JsonTreeError> JsonParser::parse_top_level_array_spanned() {
  skip_whitespace();
  if (at_end() || input_[pos_] != '[') {
    // The other value is parsed in full first, so NotArray is reported only for a well-formed one:
    // {"a":1} gives NotArray, a cut-off {"a" gives Malformed.
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    return kelo::err(JsonTreeError::NotArray);
  }
  ++pos_;
  if (++depth_ > max_depth_) return kelo::err(kMalformed);
  std::vector<SpannedElement> out;
  skip_whitespace();
  if (!at_end() && input_[pos_] == ']') {
    ++pos_;
    --depth_;
    return out;
  }
  while (true) {
    skip_whitespace();
    // Whitespace is skipped before this so that the span begins at the element itself. In [ 1,
    // "ab" ] the spans are 2 to 3 and 5 to 9, the end being one past the last byte.
    const std::size_t start = pos_;
    auto v = parse_value();
    if (!v) return kelo::err(v.error());
    out.push_back(SpannedElement{std::move(*v), start, pos_});
    skip_whitespace();
    if (at_end()) return kelo::err(kMalformed);
    const char c = input_[pos_++];
    if (c == ']') break;
    if (c != ',') return kelo::err(kMalformed);
  }
  --depth_;
  return out;
}

// Linear search that returns the first match, so for {"a":1,"a":2} the key "a" gives 1. The
// pointer leads into `members` and must not outlive it; null means the key is absent.
const JsonValue* find(const JsonValue::Object& members, std::string_view key) noexcept {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string_view to_string(JsonTreeError e) noexcept {
  return KELO_ENUM_NAMES(JsonTreeError, KELO_JSON_TREE_ERROR_KINDS).name(e, "Malformed");
}

}  // namespace protocol::json_tree
