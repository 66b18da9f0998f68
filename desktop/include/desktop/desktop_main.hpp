// kelo-desktop from its entry: the browser relay when asked for, otherwise
// the application: the single instance first (a second launch hands over and
// ends before anything is set up), then logging, the plugin table, the setup
// sequence, the run events and the bounded final persist at exit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/plugin_table.hpp"
#include "desktop/shell.hpp"

namespace desktop {

// True when an argument after the program path is exactly
// "--native-messaging-host".
bool relay_requested(const std::vector<std::string>& argv);

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the
// session bus) to show one item; false when it cannot be asked. Blocking.
bool reveal_in_file_manager(const std::filesystem::path& item);

// What a test may change of the program; the defaults are the product's.
struct DesktopOptions {
  std::string application_id;            // empty: the build's identifier
  AssetLookup assets;                    // empty: the web UI carried in the program
  std::optional<protocol::types::KdfParams> creation_kdf;
  std::function<void(App&, GtkShell&)> on_ready;  // after setup
  // The self-update's settings; empty: the build's own.
  std::function<update::UpdaterSettings()> updater_settings;
};

// Runs the program; answers the process exit status.
int desktop_main(int argc, char** argv, DesktopOptions options = {});

}  // namespace desktop
