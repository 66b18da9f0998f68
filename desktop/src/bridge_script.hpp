// The page bridge script (bridge.js), carried inside the program.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// The script with "@KELO_BRIDGE_TOKEN@" where the webview's call token goes
// and "@KELO_STYLE_NONCE@" where its window's style nonce goes.
std::string_view bridge_script_template();

// The script for one webview, holding its token and its window's style nonce
// (base64 characters only; empty when the window has none).
std::string bridge_script(std::string_view token, std::string_view style_nonce = {});

}  // namespace desktop
