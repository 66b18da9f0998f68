/*
 * Lets a WebDriver session drive the application's existing web view through WebKitGTK. Allowing
 * automation on a context connects a handler for new sessions; that handler names the application
 * to the session and connects a second one, which supplies the view on request. Both share one
 * heap-allocated callback, owned by the context's signal connection.
 */
#include "gtk_automation.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/app_config.hpp"
#include "kelo/log/log.hpp"

namespace desktop::automation {
namespace {

constexpr const char* kAutomationTarget = "kelo_desktop_lib::automation";

using SessionView = std::function<WebKitWebView*()>;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* view = (*static_cast<SessionView*>(data))();
  // A null view is logged and still handed back to WebKit.
  if (view == nullptr)
    kelo::log::warn(kAutomationTarget, "no view for the automation session", {{"event", "automation_no_view"}});
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The session reports these as browserName and browserVersion, which the
  // client's capabilities must match.
  const BuildValues build = build_values();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kelo-desktop");
  // If the build version does not parse, the session gets the name without a version.
  if (const auto v = parse_semver(build.version))
    webkit_application_info_set_version(info, static_cast<guint64>(v->major), static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  webkit_automation_session_set_application_info(session, info);
  // Drops this function's own reference; the session keeps its own.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  kelo::log::info(kAutomationTarget, "", {{"event", "automation_session_started"}});
}

}  // namespace

void allow(WebKitWebContext* context, std::function<WebKitWebView*()> session_view) {
  kelo::log::warn(kAutomationTarget, "automation is on: a WebDriver session may drive this instance",
                  {{"event", "automation_enabled"}});
  webkit_web_context_set_automation_allowed(context, TRUE);
  // GLib runs the deleter when the handler is disconnected or the context goes away, so the
  // callback must not be freed elsewhere.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new SessionView(std::move(session_view)),
                        [](gpointer p, GClosure*) { delete static_cast<SessionView*>(p); }, GConnectFlags{});
}

void close_destroys_window(WebKitWebView* view, GtkWidget* window) {
  // The window is passed as a bare pointer and no reference is taken on it.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
}

}  // namespace desktop::automation
