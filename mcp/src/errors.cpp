/*
 * Builds the results a client sees, with tool_error as the common shape for failures. An answer
 * passes through unchanged if it has a content array; a refusal has its kind checked and its
 * message bounded before both go into tool_error.
 */
#include "mcp/errors.hpp"

#include "kelo/utf8.hpp"
#include "mcp/protocol.hpp"

namespace mcp::errors {

using nlohmann::json;

json tool_error(std::string_view code, std::string_view text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"isError", true},
          {"_meta", {{"reason", code}}}};
}

json tool_success(const std::optional<json>& answer) {
  if (answer && answer->is_object()) {
    const auto content = answer->find("content");
    if (content != answer->end() && content->is_array()) return *answer;
  }
  return tool_error("host_result_invalid",
                    "Kelo answered this call with a result this client cannot forward. No change was confirmed, so "
                    "nothing should be assumed to have happened.");
}

namespace {

// The kind becomes the machine-readable reason, so only 1 to 64 lower-case letters, digits and
// underscores pass, starting with a letter: "vault_locked" does, "Locked" and "9x" become
// "refused".
bool is_code(std::string_view kind) {
  if (kind.empty() || kind.size() > 64 || kind[0] < 'a' || kind[0] > 'z') return false;
  for (const char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

json door_refusal(std::string_view kind, std::string_view message) {
  const std::string_view code = is_code(kind) ? kind : "refused";
  if (protocol::trim_unicode(message).empty()) return tool_error(code, "Kelo refused this call. Nothing was changed.");
  return tool_error(code, bounded_relayed_message(message));
}

std::string bounded_relayed_message(std::string_view text) {
  // Four bytes are held back for the ending, a space and a three-byte ellipsis.
  constexpr std::size_t kKept = kRelayedTextMax - 4;
  const bool cut = text.size() > kRelayedTextMax;
  std::string out;
  out.reserve(std::min(text.size(), kRelayedTextMax));
  for (std::size_t at = 0; at < text.size();) {
    const auto c = kelo::utf8::decode_one(text.substr(at));
    const bool control = c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F);
    const std::size_t len = control ? 1 : c.len;
    // Stops before a character that would not fit whole: with 235 bytes kept, a three-byte one
    // would reach 238, over 236, so the result is 235 + 4 = 239 bytes.
    if (cut && out.size() + len > kKept) break;
    if (control)
      out.push_back(' ');
    else
      out.append(text.substr(at, c.len));
    // Advances by the input length, since a two-byte control character such as U+0085 is written
    // as one space.
    at += c.len;
  }
  if (cut) out += " \xE2\x80\xA6";
  return out;
}

}  // namespace mcp::errors
