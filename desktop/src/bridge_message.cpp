#include "bridge_message.hpp"

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"

namespace desktop {

std::string bridge_script(std::string_view token) {
  constexpr std::string_view kSlot = "@KELO_BRIDGE_TOKEN@";
  std::string script(bridge_script_template());
  if (const std::size_t at = script.find(kSlot); at != std::string::npos) script.replace(at, kSlot.size(), token);
  return script;
}

std::optional<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view token) {
  // One flat object of strings: anything deeper is not ours.
  const auto doc = nlohmann::json::parse(
      text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; }, false);
  if (!doc.is_object() || doc.size() != 4) return std::nullopt;
  for (const char* key : {"token", "plugin", "command", "args"})
    if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  if (token.empty() || doc["token"].get_ref<const std::string&>() != token) return std::nullopt;
  return BridgeRequest{doc["plugin"].get<std::string>(), doc["command"].get<std::string>(),
                       doc["args"].get<std::string>()};
}

std::string bridge_reply(const IpcAnswer& answer) {
  // The answer's JSON is already JSON text; it is placed, not re-encoded.
  return std::string(R"({"ok":)") + (answer.ok ? "true" : "false") + R"(,"value":)" +
         (answer.json.empty() ? "null" : answer.json) + "}";
}

}  // namespace desktop
