// The five commands of the "themes" plugin over the theme library.
#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/themes.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "theme_validator/contrast.hpp"
#include "plugins/themes/library.hpp"

namespace kelo_core::plugins::themes::commands {

namespace fs = std::filesystem;

namespace {

// Finds the directory of the vault that is active at the moment of the call. A failed lookup keeps
// its kind but becomes an Io theme error, so callers deal with one error type.
kelo::Result<fs::path, ThemesError> themes_root(const CommandEnv& env) {
  auto root = prefs::commands::vault_dir_from_host(env.host, env.state.active_vault_id());
  if (!root) return kelo::err(ThemesError::io_error(root.error().kind));
  return std::move(*root);
}

// The common first step of list, read and export. A failed lookup ends here, before the vault key
// or the files are touched.
kelo::Result<ThemeMap, ThemesError> themes_read_active(const CommandEnv& env) {
  auto root = themes_root(env);
  if (!root) return kelo::err(root.error());
  return read_themes_map_with_dir(env.state, env.io, *root);
}

void themes_log_written(std::string_view op) {
  kelo::log::info(kLogTarget, "", {{"event", "themes_written"}, {"op", std::string(op)}});
}

}  // namespace

kelo::Result<std::vector<ThemeListEntry>, ThemesError> themes_list_from_host(const CommandEnv& env) {
  auto map = themes_read_active(env);
  if (!map) return kelo::err(map.error());
  return live_entries(*map);
}

kelo::Result<Palette, ThemesError> themes_read_from_host(const CommandEnv& env, const std::string& name) {
  auto map = themes_read_active(env);
  if (!map) return kelo::err(map.error());
  return live_palette(*map, name);
}

// Passes the gate as false, so a theme that fails the contrast check can still be exported, while
// themes_read_from_host answers Invalid for it. The palette filter applies in both cases.
kelo::Result<Palette, ThemesError> themes_export(const CommandEnv& env, const std::string& name) {
  auto map = themes_read_active(env);
  if (!map) return kelo::err(map.error());
  return live_palette_gated(*map, name, false);
}

kelo::Result<void, ThemesError> themes_import_with_dir(const CommandEnv& env, const fs::path& root,
                                                       const std::string& name, Palette palette, std::uint64_t now) {
  // The lambda moves the palette out, so it must not run twice. mutate_themes_with_dir calls it at
  // most once and before returning, which also keeps the reference captures valid.
  auto done = mutate_themes_with_dir(env.state, env.io, root, env.hooks,
                                     [&](ThemeMap& map) { apply_import(map, name, std::move(palette), now); });
  if (done) themes_log_written("import");
  return done;
}

kelo::Result<void, ThemesError> themes_import_from_host(const CommandEnv& env, const std::string& name,
                                                        std::string_view palette_json) {
  auto root = themes_root(env);
  if (!root) return kelo::err(root.error());
  // Validation comes before the store is entered, so a rejected palette takes no lock and leaves
  // the file as it was.
  auto palette = theme_validator::validate_theme_for_import(palette_json);
  if (!palette) return kelo::err(ThemesError::invalid_theme(palette.error()));
  return themes_import_with_dir(env, *root, name, std::move(*palette), env.host.now_unix_secs());
}

kelo::Result<void, ThemesError> themes_delete_with_dir(const CommandEnv& env, const fs::path& root,
                                                       const std::string& name, std::uint64_t now) {
  auto done = mutate_themes_with_dir(env.state, env.io, root, env.hooks,
                                     [&](ThemeMap& map) { apply_delete(map, name, now); });
  // Deleting an absent name gets here too: apply_delete changes nothing, yet the mutation succeeds
  // and is logged.
  if (done) themes_log_written("delete");
  return done;
}

kelo::Result<void, ThemesError> themes_delete_from_host(const CommandEnv& env, const std::string& name) {
  auto root = themes_root(env);
  if (!root) return kelo::err(root.error());
  return themes_delete_with_dir(env, *root, name, env.host.now_unix_secs());
}

std::string theme_list_json(const std::vector<ThemeListEntry>& rows) {
  // Starts as an explicit array so that no rows give [] and not null. The ordered type keeps name
  // ahead of palette: one row "a" without pairs gives [{"name":"a","palette":{}}].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back({{"name", row.name}, {"palette", row.palette}});
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default strict handler
  // would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string palette_json(const Palette& palette) {
  return nlohmann::json(palette).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelo_core::plugins::themes::commands
