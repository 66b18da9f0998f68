/*
 * Finds the directory of the active vault for the prefs setters and stores the custom theme name
 * in that vault's prefs record. A null name clears the theme.
 */
#include "kelo_core/prefs.hpp"

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::commands {

namespace fs = std::filesystem;

kelo::Result<fs::path, PrefsWriteError> setter_root(const CommandEnv& env) {
  auto root = vault_dir_from_host(env.host, env.state.active_vault_id());
  // Just the kind of the lookup error is carried over, as an I/O error of the write.
  if (!root) return kelo::err(PrefsWriteError::io_error(root.error().kind));
  return std::move(*root);
}

kelo::Result<void, PrefsWriteError> set_custom_theme_with_dir(const fs::path& root, const CommandEnv& env,
                                                              std::optional<std::string> name) {
  // Taken before the lambda moves `name` away, since the log line below still needs to know
  // whether a theme was set.
  const bool set = name.has_value();
  auto written = update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks,
                                       [&](PrefsView& record) { record.custom_theme = std::move(name); });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "custom_theme"}, {"set", set}});
  }
  return written;
}

kelo::Result<void, PrefsWriteError> set_custom_theme(const CommandEnv& env, std::optional<std::string> name) {
  auto root = setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_custom_theme_with_dir(*root, env, std::move(name));
}

}  // namespace kelo_core::plugins::prefs::commands
