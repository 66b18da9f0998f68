/*
 * Parses, classifies and builds JSON-RPC messages, and trims text for callers that test for blank
 * input. All JSON text goes through parse and its one depth limit; classify then works on the
 * parsed value and reports a bad message as Invalid instead of throwing.
 */
#include "mcp/protocol.hpp"

#include "kelo/bounded_json.hpp"
#include "kelo/utf8.hpp"

namespace mcp::protocol {

using nlohmann::json;

std::optional<json> parse(std::string_view text) { return kelo::bounded_json::parse(text, kMaxDepth); }

Incoming classify(const json& message) {
  if (!message.is_object()) return Invalid{};
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return Invalid{};
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return Invalid{};
  const auto id = message.find("id");
  // Tested after version and method, so a malformed message without an id is Invalid, not a
  // notification. An id that is present but null still makes a request.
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

// The result is a view into the caller's text and must not outlive it. For text that is all white
// space the first loop brings begin up to end, the second never runs, and the view is empty.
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
