// The page bridge scripts (bridge.js and bridge_relay.js), carried inside the
// program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// The script world the relay runs in, apart from the page's own scripts.
inline constexpr const char* kBridgeWorld = "kelo-bridge";

// The script with "@KELO_BRIDGE_TOKEN@" where the webview's call token goes,
// "@KELO_STYLE_NONCE@" where its window's style nonce goes and
// "@KELO_HANDED_OVER@" where what the page before it handed over goes.
std::string_view bridge_script_template();

// The most a page may hand to the page that replaces it.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// The script for one webview, holding its token, its window's style nonce
// (base64 characters only; empty when the window has none) and what the
// page it replaces handed over (none when there was none, or over
// kMaxHandOverBytes).
std::string bridge_script(std::string_view token, std::string_view style_nonce = {},
                          const std::optional<std::string>& handed_over = std::nullopt);

// The relay with "@KELO_PAGE_ORIGIN@" where the page origin goes.
std::string_view bridge_relay_script_template();

// The relay, knowing the page origin.
std::string bridge_relay_script();

}  // namespace desktop
