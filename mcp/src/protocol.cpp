#include "mcp/protocol.hpp"

#include <set>
#include <vector>

#include "kelo/utf8.hpp"

namespace mcp::protocol {

using nlohmann::json;

namespace {

// Nesting is counted on the text before any tree is built, so a line of
// brackets alone is refused at the first one past the limit rather than
// after it was built. Brackets inside strings do not count; text that is no
// JSON at all fails in the parser whatever this says.
bool nests_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\')
        ++at;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<json> parse(std::string_view text) {
  if (!nests_within_limit(text)) return std::nullopt;
  // One set of keys per open container (none for an array): the parser keeps
  // the last of two equal keys, and a message meaning two things is refused.
  std::vector<std::optional<std::set<std::string>>> open;
  bool refused = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (refused) return true;
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second) refused = true;
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  json value = json::parse(text, check, false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

Incoming classify(const json& message) {
  if (!message.is_object()) return Invalid{};
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return Invalid{};
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return Invalid{};
  const auto id = message.find("id");
  if (id == message.end()) return Notification{};
  Request request{method->get<std::string>(), *id, std::nullopt};
  if (const auto params = message.find("params"); params != message.end()) request.params = *params;
  return request;
}

json response(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto c = kelo::utf8::decode_one(text.substr(begin));
    if (!kelo::utf8::is_white_space(c.cp)) break;
    begin += c.len;
  }
  // Walk back to the start of the last character: continuation bytes are 10xxxxxx.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!kelo::utf8::is_white_space(kelo::utf8::decode_one(text.substr(start, end - start)).cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace mcp::protocol
