// The application's own directories, resolved from the environment the way
// the desktop's path resolver does: the app data directory (XDG_DATA_HOME,
// default ".local/share" under HOME, joined with the application
// identifier), the log directory ("logs" under the local data directory,
// which on Linux is the data directory) and the app config directory
// (XDG_CONFIG_HOME, default ".config" under HOME). A directory is absent when
// neither variable gives an absolute path.
//
// Thread safety: reads the environment only.
#pragma once

#include <filesystem>
#include <optional>

namespace desktop {

struct AppDirs {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> log;
  std::optional<std::filesystem::path> config;
};

AppDirs resolve_app_dirs();

}  // namespace desktop
