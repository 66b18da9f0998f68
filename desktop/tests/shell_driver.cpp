// The desktop shell as a program for the tests that need real processes:
// run_shell with a test application id, reporting to a file what the tests
// look for. KELO_TEST_APP_ID names the instance; KELO_TEST_REPORT receives
// "ready" once the main window is up and, per second launch, one JSON line
// with what the second launch handed over (the driver then quits).
// KELO_TEST_SCREENSHOT instead shows the web UI carried in the program,
// saves a capture of the main window there once it shows the page (or
// after 90 s) and quits.
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/gtk_shell.hpp"
#include "desktop/shell.hpp"
#include "page_pixels.hpp"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void report(const std::string& line) {
  if (const char* path = env("KELO_TEST_REPORT")) std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

constexpr char kPage[] = "<!doctype html><title>driver</title><p>driver</p>";
const desktop::UiAsset kIndex{"/index.html", reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1};

struct Capture {
  GtkWidget* window;
  std::string path;
  gint64 deadline;
};

gboolean capture(gpointer data) {
  auto* c = static_cast<Capture*>(data);
  GdkWindow* gdk = gtk_widget_get_window(c->window);
  if (!gdk) return G_SOURCE_CONTINUE;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  const bool done = desktop_test::shows_the_page(shot) || g_get_monotonic_time() > c->deadline;
  if (done && shot) gdk_pixbuf_save(shot, c->path.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
  if (!done) return G_SOURCE_CONTINUE;
  desktop::quit_shell();
  delete c;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  desktop::ShellOptions options;
  if (const char* id = env("KELO_TEST_APP_ID")) options.application_id = id;
  const char* screenshot = env("KELO_TEST_SCREENSHOT");
  if (!screenshot)
    options.assets = [](std::string_view path) { return path == kIndex.path ? &kIndex : nullptr; };
  options.on_ready = [screenshot](desktop::App&, desktop::GtkShell& shell) {
    report("ready");
    if (screenshot)
      g_timeout_add(250, capture,
                    new Capture{shell.gtk_window("main"), screenshot, g_get_monotonic_time() + 90 * G_USEC_PER_SEC});
  };
  options.on_second_launch = [](desktop::App&, const desktop::SecondLaunch& launch) {
    report(nlohmann::json{{"argv", launch.argv}, {"cwd", launch.cwd}, {"files", desktop::second_launch_files(launch)}}
               .dump());
    desktop::quit_shell();
  };
  return desktop::run_shell(argc, argv, std::move(options));
}
