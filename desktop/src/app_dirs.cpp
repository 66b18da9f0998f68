/*
 * Resolves the app's data, log and config directories; a base directory that cannot be found
 * leaves its paths at their defaults.
 */
#include "desktop/app_dirs.hpp"

#include "kelo/app_dirs.hpp"

namespace desktop {

AppDirs resolve_app_dirs() {
  AppDirs dirs;
  if (auto data = kelo::app_dirs::data_home()) {
    dirs.data = *data / KELO_APP_ID;
    dirs.log = *data / KELO_APP_ID / "logs";
  }
  if (auto config = kelo::app_dirs::xdg_base("XDG_CONFIG_HOME", ".config")) dirs.config = *config / KELO_APP_ID;
  return dirs;
}

}  // namespace desktop
