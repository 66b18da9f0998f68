// The desktop program's shell: one instance per user over the D-Bus session
// bus, the application assembled over the GTK shell, and the GTK main loop.
// A second launch hands its arguments and working directory to the running
// instance and ends, before it has created any window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/page_scheme.hpp"

namespace desktop {

class GtkShell;

// What a second launch handed over: its whole argument list (program path
// first) and its working directory.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

// The arguments after the program path that are not empty, do not begin
// with "-" and name an existing regular file, as absolute paths in their
// order. Relative ones are resolved against the second launch's working
// directory: the running instance's own means nothing to the user who typed
// them.
std::vector<std::string> second_launch_files(const SecondLaunch& launch);

struct ShellOptions {
  std::string application_id;  // the D-Bus name; empty: the build's identifier
  std::vector<Plugin> plugins;  // registered in this order
  AssetLookup assets;           // empty: the web UI carried in the program
  // In the first instance only, before anything else: a second launch
  // hands over without running it.
  std::function<void()> on_primary_start;
  // After the application is built, before the main window is shown.
  std::function<void(App&)> before_show;
  // After the application is built and the main window shown.
  std::function<void(App&, GtkShell&)> on_ready;
  // Before the main window is brought to the front.
  std::function<void(App&, const SecondLaunch&)> on_second_launch;
  // A window of the application gained the focus (GTK thread).
  std::function<void(App&)> on_focus_gained;
  // At the end, once the pages have stored what they held (each bounded),
  // while the runtime still runs. False: work that uses the
  // application may still be running, so it is left in place, not torn
  // down, for the process to end under it.
  std::function<bool(App&)> before_stop;
};

// Runs the program: registers the instance, builds the application and runs
// the main loop until the last window closes, a SIGTERM, SIGINT or SIGHUP,
// or the end of the desktop session (registered with its session manager,
// whose logout waits while the pages flush); or, when an instance runs
// already, hands it this launch and returns its answer (0). Returns the
// process exit status: 101 when the application could not be built.
int run_shell(int argc, char** argv, ShellOptions options = {});

// Ends the main loop of run_shell. GTK thread only.
void quit_shell();

}  // namespace desktop
