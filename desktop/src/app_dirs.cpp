#include "desktop/app_dirs.hpp"

#include <cstdlib>
#include <string>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// XDG says relative values are to be ignored.
std::optional<fs::path> base_dir(const char* xdg_var, const char* home_relative) {
  if (const char* v = std::getenv(xdg_var); v != nullptr && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home) / home_relative;
  return std::nullopt;
}

}  // namespace

AppDirs resolve_app_dirs() {
  AppDirs dirs;
  if (auto data = base_dir("XDG_DATA_HOME", ".local/share")) {
    dirs.data = *data / KELO_APP_ID;
    dirs.log = *data / KELO_APP_ID / "logs";
  }
  if (auto config = base_dir("XDG_CONFIG_HOME", ".config")) dirs.config = *config / KELO_APP_ID;
  return dirs;
}

}  // namespace desktop
