// The "agent" plugin: the main window's door to the proposal-only agent. Its
// set-up puts the run table under management and grants the main window the
// plugin's commands; the edit-format probe answers "agent_capability". The
// plugin is registered last, after "local-inference".
//
// Thread safety: each call runs as its own task; the run table locks itself.
#pragma once

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"

namespace desktop::agent {

struct PluginOptions {
  AppDirs dirs;
};

Plugin init(PluginOptions options);

}  // namespace desktop::agent
