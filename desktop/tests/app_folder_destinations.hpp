// The destinations every export to a path the page names must refuse: the
// application's own folders (the data folder with its vaults, the log and
// the config folder), reached directly or through a link, the place of one
// of them, and a path without a usable parent. One table, so that every
// export is held to the same list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app_folder_destinations {

namespace fs = std::filesystem;

struct Destination {
  std::string name;
  fs::path path;
};

struct Folders {
  fs::path data;
  fs::path log;
  fs::path config;
  // A folder of the user's, outside all three, where the links are made.
  fs::path out;
  // A vault's own folder under `data`, with its vault.meta.
  fs::path vault;
};

// Makes the links in `out` (and the folders they lead to) and gives the
// table. `file` is the name an export would write.
inline std::vector<Destination> refused_destinations(const Folders& f, const std::string& file) {
  for (const fs::path& dir : {f.data, f.log, f.config, f.out, f.vault}) fs::create_directories(dir);
  std::error_code ec;
  fs::create_directory_symlink(f.data, f.out / "data-link", ec);
  fs::create_directory_symlink(f.config, f.out / "config-link", ec);
  fs::create_directory_symlink(f.vault, f.out / "vault-link", ec);
  const fs::path vault_in_link = f.out / "data-link" / fs::relative(f.vault, f.data);
  return {
      {"a bare file name", fs::path(file)},
      {"a folder that does not exist", f.out / "missing" / file},
      {"another vault's vault.meta", f.vault / "vault.meta"},
      {"a vault's folder", f.vault / file},
      {"the vaults folder", f.vault.parent_path() / file},
      {"the data folder", f.data / file},
      {"the log folder", f.log / file},
      {"the config folder", f.config / file},
      {"the data folder in place", f.data},
      {"a folder above the data folder", f.data.parent_path()},
      {"a vault's vault.meta through a link to the data folder", vault_in_link / "vault.meta"},
      {"a vault's folder through a link to it", f.out / "vault-link" / file},
      {"the config folder through a link to it", f.out / "config-link" / file},
  };
}

}  // namespace app_folder_destinations
