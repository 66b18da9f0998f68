// The "diagnostics" plugin on the shell: its command handler matches the
// nine command names exactly and runs each command as a task on the worker
// pool. The commands that work on the diagnostic log file take the managed
// LogSink and answer StateNotManaged without one (when the log directory
// could not be resolved at start-up); diagnostic_log_enabled_get,
// build_digest and vault_usage work without it.
//
// Thread safety: the handler may be called from any thread.
#pragma once

#include <functional>
#include <optional>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "kelo_core/vault_id.hpp"

namespace desktop::diagnostics {

inline constexpr const char* kPluginName = "diagnostics";

// The id of the unlocked vault, nothing when none is.
using UnlockedVault = std::function<std::optional<kelo_core::VaultId>()>;

// `dirs` are the application's directories; `reveal` asks the file manager
// to show one item; `unlocked` names the vault vault_usage measures.
Plugin init(AppDirs dirs, RevealItem reveal, UnlockedVault unlocked);

}  // namespace desktop::diagnostics
