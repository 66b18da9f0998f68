// The page bridge script (bridge.js), carried inside the program.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// The script with "@KELO_BRIDGE_TOKEN@" where the webview's call token goes.
std::string_view bridge_script_template();

// The script for one webview, holding its token.
std::string bridge_script(std::string_view token);

}  // namespace desktop
