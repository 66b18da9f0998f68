// The desktop shell: the main window holding the webview that shows the UI.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop {

struct MainWindow {
  GtkWidget* window;
  WebKitWebView* view;
};

// Builds the main window with its webview and starts loading the UI. GTK
// must be initialised.
MainWindow create_main_window();

// Builds the main window, shows the UI and runs the GTK main loop until the
// window closes. Returns the process exit status.
int run_shell(int argc, char** argv);

}  // namespace desktop
