// The page bridge scripts (bridge.js and bridge_relay.js), carried inside the
// program.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// The script world the relay runs in, apart from the page's own scripts.
inline constexpr const char* kBridgeWorld = "kelo-bridge";

// The script with "@KELO_BRIDGE_TOKEN@" where the webview's call token goes
// and "@KELO_STYLE_NONCE@" where its window's style nonce goes.
std::string_view bridge_script_template();

// The script for one webview, holding its token and its window's style nonce
// (base64 characters only; empty when the window has none).
std::string bridge_script(std::string_view token, std::string_view style_nonce = {});

// The relay with "@KELO_PAGE_ORIGIN@" where the page origin goes.
std::string_view bridge_relay_script_template();

// The relay, knowing the page origin.
std::string bridge_relay_script();

}  // namespace desktop
