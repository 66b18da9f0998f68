#include "desktop/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app_context.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/launch_options.hpp"
#include "desktop/render_mode.hpp"
#include "desktop/ui_assets.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"

namespace desktop {
namespace {

struct Session {
  ShellOptions options;
  LaunchOptions launch;
  std::unique_ptr<kelo::runtime::Runtime> runtime;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<App> app;
  std::vector<guint> quit_signal_sources;
  std::optional<std::string> software_gl;  // the renderer's name, where the views draw without compositing
  int status = 0;
};

// SIGTERM, SIGINT and SIGHUP end the program as closing its last window
// does: the loop ends, and the shutdown asks the pages to store what they
// hold, then runs the exit persist. A signal while those run is swallowed;
// both are bounded.
gboolean on_quit_signal(gpointer gapp) {
  g_application_quit(G_APPLICATION(gapp));
  return G_SOURCE_CONTINUE;
}

gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  if (s.app && s.options.on_focus_gained) s.options.on_focus_gained(*s.app);
  return FALSE;  // the window handles its focus as ever
}

// Every window of the application, the main one and those opened later.
void on_window_added(GtkApplication*, GtkWindow* window, gpointer data) {
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_window_focus_in), data);
}

// The session is about to end (a logout): the pages store what they hold
// while the logout waits for it. The end itself quits the application.
void on_query_end(GtkApplication* gapp, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  if (!s.shell) return;
  const guint cookie = gtk_application_inhibit(gapp, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, "Saving notes");
  (void)s.shell->flush_pages();
  if (cookie != 0) gtk_application_uninhibit(gapp, cookie);
}

void fail_start(GApplication* gapp, Session& s, const std::string& why) {
  std::fprintf(stderr, "kelo-desktop: %s\n", why.c_str());
  s.status = 101;
  g_application_quit(gapp);
}

GtkShell::Options page_shell_options(const Session& s, GtkApplication* gapp, std::string policy) {
  GtkShell::Options o;
  o.assets = s.options.assets;
  o.content_security_policy = std::move(policy);
  o.application = gapp;
  if (!o.assets) {
    o.assets = find_ui_asset;
    o.script_hashes = embedded_script_hashes();
  }
  o.automation = s.launch.automation;
  return o;
}

// The first instance only: the application and its main window.
void on_startup(GApplication* gapp, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  for (const int signum : {SIGTERM, SIGINT, SIGHUP})
    s.quit_signal_sources.push_back(g_unix_signal_add(signum, on_quit_signal, gapp));
  if (s.options.on_primary_start) s.options.on_primary_start();
  if (s.software_gl) {
    kelo::log::info("kelo_desktop_lib::webview", "software GL renderer; drawing without GL compositing",
                    {{"event", "render_mode"}, {"renderer", *s.software_gl}});
  }
  classic_scrollbars_without_compositing();
  auto context = generate_context();
  if (!context) return fail_start(gapp, s, "the generated application context could not be created");
  const std::string policy = context->config.security.content_security_policy;
  s.runtime = std::make_unique<kelo::runtime::Runtime>();
  s.shell = std::make_unique<GtkShell>(page_shell_options(s, GTK_APPLICATION(gapp), policy));
  AppBuilder builder;
  for (auto& plugin : s.options.plugins) builder.plugin(std::move(plugin));
  auto app = builder.build(std::move(*context), *s.shell, *s.runtime);
  if (!app) return fail_start(gapp, s, "building the application failed: " + app.error().plugin);
  s.app = std::move(*app);
  s.shell->attach(*s.app);
  if (s.options.before_show) s.options.before_show(*s.app);
  // The windows exist now, so the application lives as long as they do.
  if (auto shown = s.shell->show_window("main"); !shown)
    return fail_start(gapp, s, "setting up the application failed: the main window could not be shown");
  if (s.options.on_ready) s.options.on_ready(*s.app, *s.shell);
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  if (!g_application_command_line_get_is_remote(line) || !s.app) return 0;
  SecondLaunch launch;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  for (gint i = 0; i < argc; ++i) launch.argv.emplace_back(argv[i]);
  g_strfreev(argv);
  if (const gchar* cwd = g_application_command_line_get_cwd(line)) launch.cwd = cwd;
  if (s.options.on_second_launch) s.options.on_second_launch(*s.app, launch);
  s.shell->present_window("main");
  return 0;
}

void on_shutdown(GApplication*, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  // Whatever ended the loop (a signal, the session's end, a restart), text a
  // page still holds goes out while the windows and the application stand.
  if (s.shell && s.app) (void)s.shell->flush_pages();
  if (s.app && s.options.before_stop && !s.options.before_stop(*s.app)) {
    // Work still running refers to the application and the runtime: they
    // stay, and the process ends under them.
    (void)s.app.release();
    (void)s.shell.release();
    (void)s.runtime.release();
    return;
  }
  // Tasks refer to the application: the pools stop first.
  if (s.runtime) s.runtime->shutdown();
  if (s.shell) s.shell->detach();
  s.app.reset();
  s.shell.reset();
  s.runtime.reset();
}

}  // namespace

std::vector<std::string> second_launch_files(const SecondLaunch& launch) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < launch.argv.size(); ++i) {
    const std::string& arg = launch.argv[i];
    if (arg.empty() || arg.front() == '-') continue;
    fs::path path(arg);
    if (path.is_relative()) {
      if (launch.cwd.empty()) continue;  // nothing to resolve it against
      path = fs::path(launch.cwd) / path;
    }
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) files.push_back(path.lexically_normal().string());
  }
  return files;
}

int run_shell(int argc, char** argv, ShellOptions options) {
  Session session;
  const std::string id = options.application_id.empty() ? build_values().identifier
                                                         : options.application_id;
  session.options = std::move(options);
  session.launch = parse_launch_options({argv, static_cast<std::size_t>(argc)});
  // Before the application starts any thread: it may set the environment.
  session.software_gl = draw_without_compositing_on_software_gl();
  // Handling the command line makes a second launch hand over its argv and
  // working directory and take the running instance's answer as its status.
  // A process a WebDriver session started stands alone.
  GtkApplication* gapp = gtk_application_new(
      id.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                 (session.launch.automation ? G_APPLICATION_NON_UNIQUE : 0)));
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &session);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &session);
  g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), &session);
  g_signal_connect(gapp, "window-added", G_CALLBACK(on_window_added), &session);
  // Told of the session's end, so a logout waits for the pages' flush.
  g_object_set(gapp, "register-session", TRUE, nullptr);
  g_signal_connect(gapp, "query-end", G_CALLBACK(on_query_end), &session);
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  // From here a signal ends the process as it would without the shell.
  for (const guint source : session.quit_signal_sources) g_source_remove(source);
  g_object_unref(gapp);
  return session.status != 0 ? session.status : status;
}

void quit_shell() {
  if (GApplication* gapp = g_application_get_default()) g_application_quit(gapp);
}

}  // namespace desktop
