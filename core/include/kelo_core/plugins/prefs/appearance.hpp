// The editor and appearance setters of the "prefs" plugin. Each resolves the
// active vault's directory, runs the one write pipeline with a change to one
// field and, after success only, logs "prefs_written" with the field and the
// setter's own fields. Which fields stamp a clock and prompt a sync is the
// field registry's business, never the setter's.
//
// Thread safety: as the write pipeline (serialised by its write lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/prefs/error.hpp"

namespace kelo_format {
class VaultIo;
}

namespace kelo_core::plugins::prefs::commands {

// The directory of the active vault for a setter; Io when it cannot be
// resolved.
kelo::Result<std::filesystem::path, PrefsWriteError> setter_root(const CommandEnv& env);

// `custom_theme`: the name of the custom theme this device shows, or none.
// Not looked up in the library. Logs `set`.
kelo::Result<void, PrefsWriteError> set_custom_theme_with_dir(const std::filesystem::path& root,
                                                              const CommandEnv& env,
                                                              std::optional<std::string> name);
kelo::Result<void, PrefsWriteError> set_custom_theme(const CommandEnv& env, std::optional<std::string> name);

}  // namespace kelo_core::plugins::prefs::commands
