// The "vault-repair" plugin: vault_residue_scan and vault_repair over the
// current vault root.
#pragma once

#include <memory>

#include "desktop/plugin_table.hpp"

namespace desktop::plugins {

Plugin vault_repair_plugin(std::shared_ptr<const PluginTableOptions> options);

}  // namespace desktop::plugins
