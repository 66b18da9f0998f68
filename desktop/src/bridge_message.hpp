// The bridge's wire form between the page script and the shell: a call is
// the JSON text {"token","plugin","command","args"} with the arguments as
// JSON text of their own (so the shell's bounded parse of arguments is the
// only deep one); an answer is the JSON text {"ok","value"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/ipc.hpp"

namespace desktop {

struct BridgeRequest {
  std::string plugin;
  std::string command;
  std::string args_json;
};

// None when `text` is not a call of the bridge or carries another token.
std::optional<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view token);

std::string bridge_reply(const IpcAnswer& answer);

}  // namespace desktop
