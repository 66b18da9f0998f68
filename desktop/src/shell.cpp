#include "desktop/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "desktop/ui_assets.hpp"

namespace desktop {
namespace {

// The UI is served from the binary under this scheme, never from disk, so the
// page cannot be swapped under a running program.
constexpr const char* kUiScheme = "kelo-app";

void serve_ui_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const UiAsset* asset = find_ui_asset(path);
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such UI asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->size),
                                   std::string(ui_mime_type(path)).c_str());
  g_object_unref(stream);
}

}  // namespace

MainWindow create_main_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  static bool registered = false;
  if (!registered) {
    webkit_web_context_register_uri_scheme(context, kUiScheme, serve_ui_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kUiScheme);
    registered = true;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kelo");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kUiScheme) + "://ui/index.html").c_str());
  return MainWindow{window, WEBKIT_WEB_VIEW(view)};
}

int run_shell(int argc, char** argv) {
  gtk_init(&argc, &argv);
  MainWindow main = create_main_window();
  g_signal_connect(main.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(main.window);
  gtk_main();
  return 0;
}

}  // namespace desktop
