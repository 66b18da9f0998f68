// The "diagnostics" plugin on the shell: its command handler matches the
// nine command names exactly and runs each command as a task on the worker
// pool. The commands that work on the diagnostic log file take the managed
// LogSink and answer StateNotManaged without one (when the log directory
// could not be resolved at start-up); diagnostic_log_enabled_get,
// build_digest and vault_usage work without it. vault_usage takes the
// managed VaultRuntimeState for the id of the unlocked vault.
//
// Thread safety: the handler may be called from any thread.
#pragma once

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"

namespace desktop::diagnostics {

inline constexpr const char* kPluginName = "diagnostics";

// `dirs` are the application's directories; `reveal` asks the file manager
// to show one item.
Plugin init(AppDirs dirs, RevealItem reveal);

}  // namespace desktop::diagnostics
