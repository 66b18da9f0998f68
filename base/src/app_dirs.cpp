/*
 * Finds a per-user base directory from the environment: an absolute XDG variable wins, then an
 * absolute HOME with the relative default appended, and otherwise there is no answer.
 */
#include "kelo/app_dirs.hpp"

#include <cstdlib>

namespace kelo::app_dirs {

std::optional<std::filesystem::path> xdg_base(const char* xdg_var, const char* home_relative) {
  if (const char* v = std::getenv(xdg_var); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

}  // namespace kelo::app_dirs
