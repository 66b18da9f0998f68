#include "desktop/render_mode.hpp"

// Before any other GL header, as epoxy requires.
#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace desktop {
namespace {

constexpr const char* kDisableCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The renderer a GL context on this display gets; empty where there is no
// GL at all, which WebKit then handles itself.
std::string display_gl_renderer() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);  // a surface to make the context on, never shown
  std::string name;
  GError* error = nullptr;
  GdkGLContext* gl = nullptr;
  if (GdkWindow* surface = gtk_widget_get_window(window)) gl = gdk_window_create_gl_context(surface, &error);
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    if (const GLubyte* r = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(r);
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(window);
  return name;
}

bool drawn_without_compositing() {
  const char* value = std::getenv(kDisableCompositing);
  return value != nullptr && std::string_view(value) != "0";
}

}  // namespace

bool is_software_gl_renderer(std::string_view renderer) {
  // Mesa's software drivers, and the one a WSL guest gets without a GPU.
  static constexpr std::array<std::string_view, 5> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "microsoft basic render driver"};
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
    return std::search(renderer.begin(), renderer.end(), name.begin(), name.end(), same) != renderer.end();
  });
}

std::optional<std::string> draw_without_compositing_on_software_gl() {
  if (std::getenv(kDisableCompositing) || std::getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return std::nullopt;
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;  // no display: the shell says so itself
  std::string renderer = display_gl_renderer();
  if (!is_software_gl_renderer(renderer)) return std::nullopt;
  // The one switch WebKit reads for this, in this process and the web
  // processes it starts; its settings' policy alone still draws through GL.
  g_setenv(kDisableCompositing, "1", TRUE);
  return renderer;
}

void classic_scrollbars_without_compositing() {
  if (!drawn_without_compositing()) return;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
}

}  // namespace desktop
