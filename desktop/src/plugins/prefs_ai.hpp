// The "prefs" commands of the AI settings and of the MCP grants and access
// requests; each answers true when it handled the command.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

bool handle_prefs_mcp(const Options& o, Invocation& inv);
bool handle_prefs_ai(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
