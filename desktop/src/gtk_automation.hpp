// WebDriver automation of the GTK shell's views, for the end-to-end tests:
// only when the program was started with "--automation".
//
// Thread safety: GTK thread only.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop::automation {

// Logs that automation is on and lets WebDriver sessions drive `context`'s
// views: each session learns the application's name and version, and a
// session asking for a browsing context gets `session_view()`, a view
// created as controlled by automation.
void allow(WebKitWebContext* context, std::function<WebKitWebView*()> session_view);

// A session ends by closing its view: the view's window goes with it.
void close_destroys_window(WebKitWebView* view, GtkWidget* window);

}  // namespace desktop::automation
