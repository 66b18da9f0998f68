// The desktop shell as a program for the tests that need real processes:
// run_shell with a test application id, reporting to a file what the tests
// look for. KELO_TEST_APP_ID names the instance; KELO_TEST_REPORT receives
// "ready" once the main window is up and, per second launch, one JSON line
// with what the second launch handed over (the driver then quits).
// KELO_TEST_SCREENSHOT instead shows the web UI carried in the program,
// saves a capture of the main window there once it shows the page (or
// after 90 s) and quits. KELO_TEST_FLOW instead runs the whole program
// (plugin table, setup, exit) over a page that drives a vault through
// window.kelo.invoke; the page's title, once it begins "flow:", goes to the
// report and the program quits through its ordinary exit ("signal": it
// waits for the test's SIGTERM or SIGINT instead; "flush" too, with a note
// the page rewrites whenever the shell asks it to flush). KELO_TEST_FLOW "update"
// checks the release host KELO_TEST_UPDATE_BASE (trusting the
// authority KELO_TEST_UPDATE_CA, verifying with the key file
// KELO_TEST_UPDATE_KEY, as version 1.0.0) and installs what it offers over
// the driver's own directory; the program then restarts into the new one.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop_main.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/sync_signals.hpp"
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

// The flow page: no inline script (the policy refuses it).
constexpr char kFlowPage[] =
    "<!doctype html><meta charset=utf-8><title>flow</title><script src=\"config.js\"></script><script src=\"flow.js\"></script><p>flow</p>";
constexpr char kFlowJs[] = R"JS(
const PW = "Kelo-flow-pass-5520", inv = (p, c, a) => kelo.invoke(p, c, a || {});
const r = {};
async function firstRun() {
  const begun = await inv("vault-creation", "begin", { password: PW });
  const id = await inv("vault-creation", "commit", { sessionToken: begun.session_token });
  await inv("vault-unlock", "unlock", { vaultId: id, password: PW });
  // The lock loads the page anew in a fresh view: the new one goes on.
  kelo.onHandOver(() => JSON.stringify({ id }));
  await inv("vault-unlock", "lock");
  await afterLock(id);
}
async function afterLock(id) {
  r.run = 1;
  r.locked = !(await inv("vault-unlock", "vault_is_unlocked"));
  await inv("vault-unlock", "unlock", { vaultId: id, password: PW });
  r.unlocked = await inv("vault-unlock", "vault_is_unlocked");
  const note = await inv("notes", "note_create", { plaintext: "# Harbour\n\nlighthouse keeper\n" });
  await inv("notes", "note_update", { noteId: note, plaintext: "# Harbour\n\nfog horn\n" });
  r.found = (await inv("notes", "note_search", { query: "fog" })).map((x) => x.note_id).includes(note);
  const versions = await inv("snapshots", "snapshot_list", { noteId: note });
  await inv("snapshots", "snapshot_restore", { noteId: note, snapshotUuid: versions[versions.length - 1].snapshot_uuid });
  r.restored = await inv("notes", "note_read", { noteId: note });
  r.exported = (await inv("export", "vault_export_markdown", { destination: window.flowExportDir })).notes;
}
async function secondRun(vaults) {
  await inv("vault-unlock", "unlock", { vaultId: vaults[0].id, password: PW });
  const notes = await inv("notes", "note_list");
  r.notes = notes.length;
  r.restored = await inv("notes", "note_read", { noteId: notes[0] });
  r.found = (await inv("notes", "note_search", { query: "lighthouse" })).map((x) => x.note_id).includes(notes[0]);
}
async function flushRun() {
  const begun = await inv("vault-creation", "begin", { password: PW });
  const id = await inv("vault-creation", "commit", { sessionToken: begun.session_token });
  await inv("vault-unlock", "unlock", { vaultId: id, password: PW });
  const note = await inv("notes", "note_create", { plaintext: "# Harbour\n\nlighthouse keeper\n" });
  // Held by the page alone until the shell asks for it.
  let flushes = 0;
  kelo.onFlush(async () => {
    flushes++;
    await inv("notes", "note_update", { noteId: note, plaintext: "# Harbour\n\nstored at flush " + flushes + "\n" });
  });
  r.flushReady = true;
}
(async () => {
  try {
    if (window.flowFlush) {
      await flushRun();
    } else if (window.flowUpdate) {
      r.check = await inv("update", "update_check");
      await inv("update", "update_install");
      r.installAnswered = true;
    } else if (kelo.handedOver) {
      await afterLock(JSON.parse(kelo.handedOver).id);
    } else {
    const vaults = await inv("vault-unlock", "vault_list");
    r.run = vaults.length === 0 ? 1 : 2;
    if (r.run === 1) await firstRun(); else await secondRun(vaults);
    }
  } catch (e) { r.error = e; }
  document.title = "flow:" + JSON.stringify(r);
})();
)JS";

std::string g_flow_config;
const desktop::UiAsset kFlowIndex{"/index.html", reinterpret_cast<const unsigned char*>(kFlowPage),
                                  sizeof kFlowPage - 1};
const desktop::UiAsset kFlowScript{"/flow.js", reinterpret_cast<const unsigned char*>(kFlowJs), sizeof kFlowJs - 1};

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(view);
  if (!title || std::string_view(title).rfind("flow:", 0) != 0) return;
  report(std::string(title).substr(5));
  // "signal": the test ends the program with a signal instead.
  const std::string_view flow = env("KELO_TEST_FLOW");
  if (flow != "signal" && flow != "flush") desktop::quit_shell();
}

int run_flow(int argc, char** argv) {
  // "idle": the program with a page that does nothing, reporting "ready".
  const bool idle = std::string_view(env("KELO_TEST_FLOW")) == "idle";
  desktop::DesktopOptions options;
  if (const char* id = env("KELO_TEST_APP_ID")) options.application_id = id;
  options.creation_kdf = protocol::types::KdfParams{8192, 1, 1, 0x13};
  const char* dir = env("KELO_TEST_EXPORT_DIR");
  const bool update = std::string_view(env("KELO_TEST_FLOW")) == "update";
  g_flow_config = "window.flowExportDir = " + nlohmann::json(dir ? dir : "/nonexistent").dump() + ";" +
                  "window.flowUpdate = " + (update ? "true" : "false") + ";" +
                  "window.flowFlush = " + (std::string_view(env("KELO_TEST_FLOW")) == "flush" ? "true" : "false") + ";";
  if (update) {
    options.updater_settings = [] {
      auto s = desktop::update::default_updater_settings();
      s.base_url = env("KELO_TEST_UPDATE_BASE") ? env("KELO_TEST_UPDATE_BASE") : "";
      s.current_version = "1.0.0";
      if (const char* ca = env("KELO_TEST_UPDATE_CA")) s.http.ca_file = ca;
      if (const char* key = env("KELO_TEST_UPDATE_KEY")) {
        std::ifstream in(key, std::ios::binary);
        s.pubkey.assign(std::istreambuf_iterator<char>(in), {});
      }
      return s;
    };
  }
  static const desktop::UiAsset config{"/config.js", reinterpret_cast<const unsigned char*>(g_flow_config.data()),
                                       g_flow_config.size()};
  options.assets = [](std::string_view path) -> const desktop::UiAsset* {
    if (path == kFlowIndex.path) return std::string_view(env("KELO_TEST_FLOW")) == "idle" ? &kIndex : &kFlowIndex;
    if (path == config.path) return &config;
    return path == kFlowScript.path ? &kFlowScript : nullptr;
  };
  options.on_ready = [idle](desktop::App& app, desktop::GtkShell& shell) {
    if (idle) {
      report("ready");
      // Two focus gains of the main window, as the window system delivers
      // them, and what the sync loop's counter made of them.
      GtkWidget* window = shell.gtk_window("main");
      for (int i = 0; i < 2; ++i) {
        GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
        focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        focus->focus_change.in = TRUE;
        gtk_widget_send_focus_change(window, focus);
        gdk_event_free(focus);
      }
      const auto counter = app.states().get<desktop::SyncFocusChange>();
      return report("focus gains " + std::to_string(counter ? counter->count.load() : 0));
    }
    g_signal_connect(shell.webview("main"), "notify::title", G_CALLBACK(on_title), nullptr);
    // A lock puts a fresh view in the window: its title is followed too.
    g_signal_connect(shell.gtk_window("main"), "add", G_CALLBACK(+[](GtkContainer*, GtkWidget* view, gpointer) {
                       g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
                     }), nullptr);
  };
  return desktop::desktop_main(argc, argv, std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  if (env("KELO_TEST_FLOW")) return run_flow(argc, argv);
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
