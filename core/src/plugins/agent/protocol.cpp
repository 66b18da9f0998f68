/*
 * Turns a model's free-form reply into typed actions. scan_objects cuts the reply into
 * brace-balanced slices, read_action feeds one slice through the TopLevel handler to get a flat
 * member list, and action_of builds the action by asking Fields for what the verb needs.
 * parse_actions keeps the slices that pass, in reply order, and drops the rest. reply_shape goes
 * over the same text for counts alone, with the same scanner and reader, so its figures agree with
 * what parse_actions returns. No state is kept between calls.
 */
#include "kelo_core/plugins/agent/protocol.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace kelo_core::plugins::agent {

namespace {

// A reply is read in one pass; these helpers only look at the bytes in front of them.

// The length of the UTF-8 white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xC2 would compare as negative and
  // match none of the cases below.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Bytes past the end read as 0, so a sequence cut off by the end of the text matches nothing.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const auto d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Returns `end` when only white space is left. LF counts as white space, so a blank line is
// skipped whole.
std::size_t skip_white_space(std::string_view s, std::size_t i, std::size_t end) {
  while (i < end) {
    const auto n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Past the "}" that closes the object opening at `open`, or npos when the text ends first. Byte by byte: the
// only bytes that matter are ASCII, which never occur inside a multi-byte character.
std::size_t close_of(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    // Braces inside a string do not count. In {"t":"a}\"}"} the escape flag keeps the \" from
    // ending the string, so only the last brace closes the object.
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // `open` must index a "{", so depth is at least 1 at the first "}" outside a string and
      // cannot wrap. Square brackets are not matched here; the JSON parser rejects those later.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The members of one candidate's top-level object, as far as reading an action needs them.
struct Member {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  std::string key;
  Type type = Type::Null;
  std::string text;
  bool flag = false;
};

// open() refuses the 129th nested container, which ends the parse.
constexpr std::size_t kMaxDepth = 128;

// Records only what sits directly inside the outermost object; deeper values are parsed for
// validity and then forgotten. A callback that returns false stops the parse, and that is how a
// bare scalar or array at depth 0 is turned down.
class TopLevel final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Member> members;
  bool is_object = false;

  bool null() override { return scalar(Member::Type::Null); }
  bool boolean(bool b) override {
    if (depth_ == 1) members.push_back({std::move(key_), Member::Type::Bool, {}, b});
    return depth_ > 0;
  }
  bool number_integer(number_integer_t) override { return scalar(Member::Type::Number); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Member::Type::Number); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Member::Type::Number); }
  bool string(string_t& s) override {
    if (depth_ == 1) members.push_back({std::move(key_), Member::Type::String, std::move(s), false});
    return depth_ > 0;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    return open(Member::Type::Object);
  }
  bool key(string_t& k) override {
    // Nested keys are ignored, or they would overwrite the pending one.
    // {"action":"finish","x":{"action":"remember"}} yields two members, `action` and `x`.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return depth_ > 0 && open(Member::Type::Array); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(Member::Type t) {
    if (depth_ == 1) members.push_back({std::move(key_), t, {}, false});
    return depth_ > 0;
  }
  bool open(Member::Type t) {
    // Recorded before the depth goes up, so a container held by a member is listed by type with
    // empty text, while the outermost object itself adds no member.
    if (depth_ == 1) members.push_back({std::move(key_), t, {}, false});
    return ++depth_ <= kMaxDepth;
  }
  std::size_t depth_ = 0;
  std::string key_;
};

// The one member named `key`: none when absent; `repeated` set when it occurs more than once.
const Member* member(const std::vector<Member>& ms, std::string_view key, bool& repeated) {
  const Member* found = nullptr;
  for (const auto& m : ms) {
    if (m.key != key) continue;
    if (found) repeated = true;
    // With repeats this ends at the last match, so callers test `repeated` before using the
    // result. The pointer goes into the vector and lasts only while that is unchanged.
    found = &m;
  }
  return found;
}

// Reads typed fields and remembers failure: once ok_ is false it stays so. The readers hand back
// an empty placeholder on failure, which lets action_of build the whole action first and test ok()
// once at the end.
class Fields {
 public:
  explicit Fields(const std::vector<Member>& ms) : ms_(ms) {}
  bool ok() const { return ok_; }

  std::string required(std::string_view key) {
    bool repeated = false;
    const Member* m = member(ms_, key, repeated);
    // Null fails here like any other non-string, but an empty string passes.
    if (!m || repeated || m->type != Member::Type::String) return ok_ = false, std::string();
    return m->text;
  }
  std::optional<std::string> optional(std::string_view key) {
    bool repeated = false;
    const Member* m = member(ms_, key, repeated);
    if (repeated) return ok_ = false, std::nullopt;
    // An absent key and an explicit null mean the same; a number or an object is an error, not an
    // absence.
    if (!m || m->type == Member::Type::Null) return std::nullopt;
    if (m->type != Member::Type::String) return ok_ = false, std::nullopt;
    return m->text;
  }
  bool boolean(std::string_view key) {
    bool repeated = false;
    const Member* m = member(ms_, key, repeated);
    if (repeated) return ok_ = false;
    if (!m) return false;
    // Unlike optional(), an explicit null fails here; only a missing key defaults to false.
    if (m->type != Member::Type::Bool) return ok_ = false;
    return m->flag;
  }

 private:
  const std::vector<Member>& ms_;
  bool ok_ = true;
};

// The result is empty both for an unknown tag and for a field that fails. Members the verb does
// not ask for are ignored, so an extra key does not spoil an action.
std::optional<AgentAction> action_of(std::string_view tag, Fields& f) {
  namespace a = action;
  AgentAction out;
  if (tag == "list_scope") {
    out = a::ListScope{};
  } else if (tag == "read_note") {
    out = a::ReadNote{f.required("note_id")};
  } else if (tag == "search_scope") {
    out = a::SearchScope{f.required("query")};
  } else if (tag == "search_vault") {
    out = a::SearchVault{f.required("query")};
  } else if (tag == "calendar_range") {
    auto from = f.required("from");
    auto to = f.required("to");
    out = a::CalendarRange{std::move(from), std::move(to), f.optional("zone")};
  } else if (tag == "propose_edit") {
    auto id = f.required("note_id");
    auto anchor = f.required("anchor");
    out = a::ProposeEdit{std::move(id), std::move(anchor), f.required("replacement")};
  } else if (tag == "append_to_note") {
    auto id = f.required("note_id");
    out = a::AppendToNote{std::move(id), f.required("text")};
  } else if (tag == "move_note") {
    auto id = f.required("note_id");
    out = a::MoveNote{std::move(id), f.required("folder")};
  } else if (tag == "set_setting") {
    auto id = f.required("intent_id");
    auto value = f.optional("value");
    out = a::SetSetting{std::move(id), std::move(value), f.optional("folder")};
  } else if (tag == "clear_setting") {
    out = a::ClearSetting{f.required("intent_id")};
  } else if (tag == "propose_note") {
    auto title = f.required("title");
    auto body = f.required("body");
    out = a::ProposeNote{std::move(title), std::move(body), f.optional("folder")};
  } else if (tag == "remember") {
    auto id = f.optional("entry_id");
    out = a::Remember{std::move(id), f.required("text")};
  } else if (tag == "request_scope") {
    a::RequestScope r;
    r.folder = f.optional("folder");
    r.template_id = f.optional("template");
    r.all_templates = f.boolean("all_templates");
    r.reason = f.required("reason");
    out = std::move(r);
  } else if (tag == "finish") {
    out = a::Finish{f.required("summary")};
  } else {
    return std::nullopt;
  }
  if (!f.ok()) return std::nullopt;
  return out;
}

}  // namespace

// The variant's index selects the name, so kActionVerbs must list the verbs in the order of
// AgentAction's alternatives.
std::string_view verb(const AgentAction& a) noexcept { return kActionVerbs[a.index()]; }

// The views point into `reply`, which must outlive them. From `{"a":1} {"b":2} x {"c":3}` the
// first two objects are returned; the x makes the scanner drop the rest of that line.
std::vector<std::string_view> scan_objects(std::string_view reply) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const auto lf = reply.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? reply.size() : lf + 1;
    const std::size_t first = skip_white_space(reply, pos, end);
    if (first >= end || reply[first] != '{') {
      pos = end;
      continue;
    }
    // The search runs past the line's end, so an object spread over several lines is still one
    // slice.
    const auto close = close_of(reply, first);
    // An object left open hides the rest of the reply.
    if (close == std::string_view::npos) break;
    out.push_back(reply.substr(first, close - first));
    // Resuming at the brace rather than at the next line lets several objects share a line.
    pos = close;
  }
  return out;
}

std::optional<AgentAction> read_action(std::string_view candidate) {
  TopLevel top;
  // The final `true` asks for strict parsing: anything but white space after the object is an
  // error.
  if (!nlohmann::json::sax_parse(candidate.begin(), candidate.end(), &top, nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  if (!top.is_object) return std::nullopt;
  // A key given twice makes the object mean two things; which one a reader takes is not for the model to
  // decide, whether or not the verb reads that key.
  std::vector<std::string_view> keys;
  keys.reserve(top.members.size());
  for (const auto& m : top.members) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  bool repeated = false;
  const Member* tag = member(top.members, "action", repeated);
  if (!tag || repeated || tag->type != Member::Type::String) return std::nullopt;
  Fields fields(top.members);
  return action_of(tag->text, fields);
}

// A slice that fails is skipped without a report, so an empty result can mean no objects at all or
// none that were valid.
std::vector<AgentAction> parse_actions(std::string_view reply) {
  std::vector<AgentAction> out;
  for (const auto candidate : scan_objects(reply))
    if (auto a = read_action(candidate)) out.push_back(std::move(*a));
  return out;
}

ReplyShape reply_shape(std::string_view reply) {
  ReplyShape shape;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const auto lf = reply.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? reply.size() : lf + 1;
    // Leaves out the LF and a CR before it, so skip_white_space stops at the visible content. The
    // `> pos` test keeps an empty line from looking at the byte of the line before.
    std::size_t content_end = lf == std::string_view::npos ? end : lf;
    if (content_end > pos && reply[content_end - 1] == '\r') --content_end;
    ++shape.lines;
    const std::size_t first = skip_white_space(reply, pos, content_end);
    // Counts every line that starts with a brace, including inner lines of a multi-line object, so
    // this can exceed `objects`.
    if (first < content_end && reply[first] == '{') ++shape.brace_lines;
    pos = end;
  }
  for (const auto candidate : scan_objects(reply)) {
    ++shape.objects;
    if (read_action(candidate)) {
      ++shape.actions;
    } else if (nlohmann::json::accept(candidate.begin(), candidate.end())) {
      // Any valid JSON that is no action lands here: an unknown verb, but also
      // {"action":"read_note"} without its note_id. Slices that are not JSON count only in
      // `objects`.
      ++shape.unknown_verbs;
    }
  }
  return shape;
}

}  // namespace kelo_core::plugins::agent
