// The two plugins of the web UI's per-vault layout files: "workspace"
// (workspace_read, workspace_write, workspace_stage) and "graph-layout"
// (graph_layout_read, graph_layout_write), and the workspace step of the
// exit persist.
//
// Thread safety: the plugins are built once; the exit step runs on the
// persist thread.
#pragma once

#include "desktop/plugin_table.hpp"

namespace desktop {
class App;
}

namespace desktop::plugins {

Plugin workspace_plugin(std::shared_ptr<const PluginTableOptions> options);
Plugin graph_layout_plugin(std::shared_ptr<const PluginTableOptions> options);

// Writes the staged workspace into the vault it was staged in, when that
// vault is still unlocked; logs its failures. Nothing without a managed
// VaultRuntimeState and host.
void persist_workspace_on_exit(App& app);

}  // namespace desktop::plugins
