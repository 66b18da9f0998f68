// The "cli-bridge" plugin: one read-only command, cli_access_state, for the
// settings' command-line row: seconds since a bridge connection last ended
// (null when none has since the start), whether "kelo" is found on PATH, and
// the directory of the PATH shims (null when there is none).
//
// Thread safety: the handler may be called from any thread; it takes only
// the activity clock's mutex.
#pragma once

#include "desktop/app.hpp"

namespace desktop::plugins {

inline constexpr const char* kCliBridgePluginName = "cli-bridge";

Plugin cli_bridge_plugin();

}  // namespace desktop::plugins
