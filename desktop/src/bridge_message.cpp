#include "bridge_message.hpp"

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"

namespace desktop {

std::string bridge_script(std::string_view token, std::string_view style_nonce) {
  std::string script(bridge_script_template());
  const std::pair<std::string_view, std::string_view> slots[] = {{"@KELO_BRIDGE_TOKEN@", token},
                                                                 {"@KELO_STYLE_NONCE@", style_nonce}};
  for (const auto& [slot, value] : slots)
    if (const std::size_t at = script.find(slot); at != std::string::npos) script.replace(at, slot.size(), value);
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
