// The shapes of every answer to a tool call: the application's result passed
// through when it is one, and otherwise a tool error the client's model can
// read. A tool error keeps its machine-readable reason under "_meta", never
// in "structuredContent": clients check structured content against the
// tool's output schema even on errors and would throw the refusal away.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::errors {

// Relayed text keeps at most this many bytes; a cut one ends in " …".
inline constexpr std::size_t kRelayedTextMax = 240;

nlohmann::json tool_error(std::string_view code, std::string_view text);
// The application's answer when it is an object with a "content" array.
nlohmann::json tool_success(const std::optional<nlohmann::json>& answer);
nlohmann::json door_refusal(std::string_view kind, std::string_view message);
// Control characters become spaces; over 240 bytes it is cut on a character
// boundary to at most 236 bytes and " …" appended. The input is valid UTF-8.
std::string bounded_relayed_message(std::string_view text);

}  // namespace mcp::errors
