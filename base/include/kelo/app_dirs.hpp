// Where the programs of one user look for each other's files: the data home
// of the XDG rule (XDG_DATA_HOME when it is absolute, else ".local/share"
// under HOME when that is absolute). The desktop joins its application id to
// it and binds its sockets there; the helper programs find them the same way.
//
// Thread safety: reads the environment only.
#pragma once

#include <filesystem>
#include <optional>

namespace kelo::app_dirs {

// XDG says relative values are to be ignored.
std::optional<std::filesystem::path> data_home();
// The same rule for any XDG variable and its default under HOME.
std::optional<std::filesystem::path> xdg_base(const char* xdg_var, const char* home_relative);

}  // namespace kelo::app_dirs
