// The desktop shell: the main window holding the webview that shows the UI.
#pragma once

namespace desktop {

// Builds the main window, shows the UI and runs the GTK main loop until the
// window closes. Returns the process exit status.
int run_shell(int argc, char** argv);

}  // namespace desktop
