// Needs a display: CTest runs it under xvfb-run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/shell.hpp"

namespace {

// Shared by the three signal handlers and the test body, all on the thread that runs the main
// loop, so it needs no lock. The handlers hold a bare pointer to it, and the window is destroyed
// before it leaves scope.
struct LoadWait {
  bool finished = false;
  bool failed = false;
  std::string title;
};

// Returning G_SOURCE_REMOVE drops the timer, so its id is no longer valid once this has run.
gboolean give_up(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

TEST(DesktopShell, MainWindowShowsTheEmbeddedPage) {
  // Unlike gtk_init(), this returns false without a display instead of ending the process.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  desktop::MainWindow w = desktop::create_main_window();
  gtk_widget_show_all(w.window);

  LoadWait wait;
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                     auto* lw = static_cast<LoadWait*>(p);
                     if (e == WEBKIT_LOAD_FINISHED) {
                       lw->finished = true;
                       if (const char* t = webkit_web_view_get_title(v)) lw->title = t;
                       if (!lw->title.empty()) gtk_main_quit();
                     }
                   }),
                   &wait);
  // The title can arrive after the load event.
  g_signal_connect(w.view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
                     auto* lw = static_cast<LoadWait*>(p);
                     if (const char* t = webkit_web_view_get_title(v)) lw->title = t;
                     if (lw->finished && !lw->title.empty()) gtk_main_quit();
                   }),
                   &wait);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer p) {
                     static_cast<LoadWait*>(p)->failed = true;
                     // FALSE lets WebKit's own handling go on. A failed load also ends in the
                     // finished event, so `failed` is kept apart from `finished`.
                     return FALSE;
                   }),
                   &wait);
  const guint timeout = g_timeout_add_seconds(60, give_up, nullptr);
  gtk_main();
  // Only a loop ended by the page still has its timer; after give_up() the id is gone.
  if (wait.finished && !wait.title.empty()) g_source_remove(timeout);

  EXPECT_TRUE(wait.finished);
  EXPECT_FALSE(wait.failed);
  EXPECT_EQ(wait.title, "Kelo");
  gtk_widget_destroy(w.window);
}
