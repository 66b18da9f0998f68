// The GTK shell with a real WebKitGTK view. Needs a display and a session
// bus: CTest runs each case under dbus-run-session and xvfb-run.
//
// PageBridge: test pages inside real views check the bridge and the policy
// and report back through it. SecondLaunch and Screenshot run the shell as
// real processes (the driver program).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/desktop_main.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/page_scheme.hpp"
#include "kelo/command_error.hpp"
#include "kelo/runtime/runtime.hpp"
#include "page_pixels.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- the test pages -------------------------------------------------------

// No inline script: the policy would refuse it, as it refuses eval.
constexpr char kMainHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge test</title>
<script src="main.js"></script></head><body><p>bridge test</p></body></html>)";

constexpr char kMainJs[] = R"JS(
const results = {};
const check = (name, ok, detail) => { results[name] = ok ? true : String(detail); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(cond, ms) {
  for (let t = 0; t < ms && !cond(); t += 50) await sleep(50);
  return cond();
}
async function refusals() { return await kelo.invoke("toy", "toy_refusals"); }

async function run() {
  try {
    const r = await kelo.invoke("toy", "toy_echo", { value: "x", n: 2 });
    check("invoke_round_trip", r.window === "main" && r.args.value === "x" && r.args.n === 2, JSON.stringify(r));
  } catch (e) { check("invoke_round_trip", false, JSON.stringify(e)); }

  try {
    await kelo.invoke("toy", "toy_fail");
    check("error_object", false, "resolved");
  } catch (e) { check("error_object", e.kind === "Refused" && e.detail.why === "toy", JSON.stringify(e)); }

  try {
    await kelo.invoke("toy", "toy_secret");
    check("ungranted_command_refused", false, "resolved");
  } catch (e) { check("ungranted_command_refused", e.kind === "CommandNotAllowed", JSON.stringify(e)); }

  try {
    await window.webkit.messageHandlers.kelo.postMessage(
        JSON.stringify({ token: "forged", plugin: "toy", command: "toy_echo", args: "{}" }));
    check("forged_call_refused", false, "answered");
  } catch (e) { check("forged_call_refused", true); }

  const first = [], kept = [];
  const onFirst = (p) => first.push(p.n);
  kelo.listen("toy://ping", onFirst);
  kelo.listen("toy://ping", (p, name) => kept.push([p.n, name]));
  await kelo.invoke("toy", "toy_emit", { n: 1 });
  check("event_delivered", await waitFor(() => first.length === 1, 30000), JSON.stringify(first));
  kelo.unlisten("toy://ping", onFirst);
  await kelo.invoke("toy", "toy_emit", { n: 2 });
  await waitFor(() => kept.length === 2, 30000);
  check("unlisten", JSON.stringify(first) === "[1]" &&
        JSON.stringify(kept) === JSON.stringify([[1, "toy://ping"], [2, "toy://ping"]]),
        JSON.stringify([first, kept]));

  try { eval("1 + 1"); check("eval_refused", false, "eval ran"); }
  catch (e) { check("eval_refused", e instanceof EvalError, e.name); }
  try { new Function("return 1")(); check("function_constructor_refused", false, "ran"); }
  catch (e) { check("function_constructor_refused", e instanceof EvalError, e.name); }

  try {
    const r = await fetch("data.json");
    const type = r.headers.get("content-type") || "";
    const body = await r.json();
    check("fetch_own_asset", r.ok && type.startsWith("application/json") && body.hello === "kelo", type);
  } catch (e) { check("fetch_own_asset", false, e); }
  try { await fetch("/data.json/"); check("inexact_path_refused", false, "served"); }
  catch (e) { check("inexact_path_refused", true); }

  // Style elements apply only with the window's nonce, handed over by the bridge.
  const styled = (cls, css, nonce) => {
    const style = document.createElement("style");
    if (nonce !== undefined) style.nonce = nonce;
    style.textContent = css;
    document.head.append(style);
    const p = document.createElement("p");
    p.className = cls;
    document.body.append(p);
    return getComputedStyle(p).color;
  };
  check("style_nonce_applies", /^[A-Za-z0-9+/=]{24}$/.test(kelo.styleNonce) &&
        styled("n", "p.n { color: rgb(1, 2, 3) }", kelo.styleNonce) === "rgb(1, 2, 3)", kelo.styleNonce);
  check("style_without_nonce_refused", styled("u", "p.u { color: rgb(4, 5, 6) }") !== "rgb(4, 5, 6)", "applied");
  check("style_other_nonce_refused", styled("o", "p.o { color: rgb(7, 8, 9) }", "AAAAAAAAAAAAAAAAAAAAAA==") !==
        "rgb(7, 8, 9)", "applied");
  try {
    const worker = new Worker("worker.js");
    const said = await Promise.race([
      new Promise((r) => { worker.onmessage = (e) => r(e.data); worker.onerror = (e) => r("error " + e.message); }),
      sleep(30000).then(() => "no answer")]);
    check("worker_takes_the_policy", said === "refused", said);
  } catch (e) { check("worker_takes_the_policy", false, String(e)); }

  const here = location.href;
  for (const [target, label] of [["file:///etc/hostname", "file"], ["https://example.com/", "https"]]) {
    location.href = target;
    await waitFor(() => false, 1500);  // a navigation let through would unload this page
    const seen = await refusals();
    check("navigation_" + label + "_cancelled", location.href === here, location.href);
    results["refusals_after_" + label] = seen;
  }

  await kelo.invoke("toy", "toy_report", { results });
}
run().catch((e) => kelo.invoke("toy", "toy_report", { results, crashed: String(e) }));
)JS";

constexpr char kNoteHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>note</title>
<script src="note.js"></script></head><body></body></html>)";

constexpr char kNoteJs[] = R"JS(
kelo.invoke("toy", "toy_echo", {})
  .then(() => ({ refused: false }), (error) => ({ refused: true, error }))
  .then((r) => kelo.invoke("toy", "toy_report", r));
)JS";

constexpr char kDataJson[] = R"({"hello":"kelo"})";

// Without the policy on its own response a worker would run eval.
constexpr char kWorkerJs[] = R"JS(
try { eval("1 + 1"); postMessage("ran"); }
catch (e) { postMessage(e instanceof EvalError ? "refused" : String(e)); }
)JS";

desktop::UiAsset asset(const char* path, std::string_view text) {
  return {path, reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

const desktop::UiAsset* find_test_asset(std::string_view path) {
  static const desktop::UiAsset kAssets[] = {
      asset("/main.html", kMainHtml), asset("/main.js", kMainJs),      asset("/note.html", kNoteHtml),
      asset("/note.js", kNoteJs),     asset("/data.json", kDataJson),  asset("/worker.js", kWorkerJs),
  };
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  return nullptr;
}

// ---- the toy plugin -------------------------------------------------------

std::mutex g_mu;
std::vector<std::pair<std::string, std::string>> g_refusals;  // scheme label, webview
std::map<std::string, json> g_reports;                       // by window

void record_refusal(std::string_view scheme, std::string_view webview) {
  std::lock_guard lock(g_mu);
  g_refusals.emplace_back(scheme, webview);
}

constexpr std::string_view kToyCommands[] = {"toy_echo", "toy_fail", "toy_emit", "toy_report", "toy_refusals",
                                             "toy_secret"};

desktop::Plugin toy_plugin() {
  desktop::Plugin p;
  p.name = "toy";
  p.handler = [](desktop::Invocation& inv) {
    const std::string_view c = inv.command();
    if (c == "toy_echo") {
      inv.spawn([args = inv.shared_args(), window = std::string(inv.window_label())](desktop::Responder& r) {
        r.resolve(json{{"args", *args}, {"window", window}});
      });
    } else if (c == "toy_fail") {
      inv.spawn([](desktop::Responder& r) { r.reject(kelo::command_error_json("Refused", json{{"why", "toy"}})); });
    } else if (c == "toy_emit") {
      inv.app().emit_to(std::string(inv.window_label()), "toy://ping", json{{"n", inv.args().value("n", 0)}}.dump());
      inv.resolve(nullptr);
    } else if (c == "toy_refusals") {
      json seen = json::array();
      std::lock_guard lock(g_mu);
      for (const auto& [scheme, webview] : g_refusals) seen.push_back(scheme + "@" + webview);
      inv.resolve(seen);
    } else if (c == "toy_report") {
      std::lock_guard lock(g_mu);
      g_reports[std::string(inv.window_label())] = inv.args();
      inv.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  return p;
}

std::shared_ptr<desktop::CommandAuthority> toy_authority() {
  desktop::ManifestTable manifests;
  manifests.emplace("toy", desktop::manifest_for_commands(kToyCommands));
  auto authority =
      std::make_shared<desktop::CommandAuthority>(std::move(manifests), desktop::CommandAuthorityTable{});
  const desktop::Capability main{"main", {"main"}, {}, {{"toy:allow-toy-echo"}, {"toy:allow-toy-fail"},
                                 {"toy:allow-toy-emit"}, {"toy:allow-toy-report"}, {"toy:allow-toy-refusals"}}};
  const desktop::Capability notes{"notes", {"note-*"}, {}, {{"toy:allow-toy-report"}}};
  EXPECT_TRUE(authority->add_capability(main).has_value());
  EXPECT_TRUE(authority->add_capability(notes).has_value());
  return authority;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs the main loop until `done` holds (checked every 100 ms) or `seconds` pass.
template <class Done>
bool run_until(Done done, int seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Poll {
    Done* done;
    GMainLoop* loop;
  } poll{&done, loop};
  const guint check = g_timeout_add(100, [](gpointer p) -> gboolean {
    auto* poll = static_cast<Poll*>(p);
    if ((*poll->done)()) g_main_loop_quit(poll->loop);
    return G_SOURCE_CONTINUE;
  }, &poll);
  const guint limit = g_timeout_add_seconds(static_cast<guint>(seconds), quit_loop, loop);
  g_main_loop_run(loop);
  g_source_remove(check);
  const bool ok = done();
  if (!ok) {
    g_main_loop_unref(loop);
    return false;  // the limit fired and removed itself
  }
  g_source_remove(limit);
  g_main_loop_unref(loop);
  return true;
}

TEST(GtkShell, PageBridgeCallsEventsPolicyAndNavigation) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 1}};
  desktop::GtkShell::Options options;
  options.assets = find_test_asset;
  options.content_security_policy = desktop::content_security_policy();
  options.refusal_log = record_refusal;
  desktop::GtkShell shell(std::move(options));

  desktop::AppContext context;
  context.config.windows = {{.label = "main", .page = "main.html", .title = "main"},
                            {.label = "note-x", .page = "note.html", .title = "note"}};
  context.authority = toy_authority();
  desktop::AppBuilder builder;
  builder.plugin(toy_plugin());
  auto app = builder.build(std::move(context), shell, runtime);
  ASSERT_TRUE(app.has_value());
  shell.attach(**app);

  std::vector<std::string> loads;  // every load the main view began
  g_signal_connect(shell.webview("main"), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
                     if (event == WEBKIT_LOAD_STARTED)
                       static_cast<std::vector<std::string>*>(p)->push_back(webkit_web_view_get_uri(view));
                   }),
                   &loads);

  const bool reported = run_until(
      [] {
        std::lock_guard lock(g_mu);
        return g_reports.size() == 2;
      },
      240);
  ASSERT_TRUE(reported) << "the pages did not report back";

  // WebKit itself keeps a page from opening a file: URL, before the policy
  // is asked; a navigation the shell starts, as a dropped file's would be,
  // meets the policy.
  webkit_web_view_load_uri(shell.webview("main"), "file:///etc/hostname");
  const std::pair<std::string, std::string> https{"https", "main"}, file{"file", "main"};
  run_until(
      [&] {
        std::lock_guard lock(g_mu);
        return std::count(g_refusals.begin(), g_refusals.end(), https) > 0 &&
               std::count(g_refusals.begin(), g_refusals.end(), file) > 0;
      },
      60);

  std::lock_guard lock(g_mu);
  const json& main = g_reports["main"];
  SCOPED_TRACE(main.dump(2));
  ASSERT_FALSE(main.contains("crashed"));
  for (const char* name : {"invoke_round_trip", "error_object", "ungranted_command_refused", "forged_call_refused",
                           "event_delivered", "unlisten", "eval_refused", "function_constructor_refused",
                           "fetch_own_asset", "inexact_path_refused", "style_nonce_applies",
                           "style_without_nonce_refused", "style_other_nonce_refused", "worker_takes_the_policy",
                           "navigation_file_cancelled",
                           "navigation_https_cancelled"})
    EXPECT_EQ(main["results"].value(name, json("missing")), json(true)) << name;

  EXPECT_EQ(g_reports["note-x"],
            json::parse(R"({"refused":true,"error":{"detail":"plugin:toy|toy_echo","kind":"CommandNotAllowed"}})"));

  // Refused with the scheme's label and the webview's, never the URL.
  EXPECT_NE(std::find(g_refusals.begin(), g_refusals.end(), https), g_refusals.end());
  EXPECT_NE(std::find(g_refusals.begin(), g_refusals.end(), file), g_refusals.end());
  for (const auto& uri : loads) EXPECT_TRUE(desktop::is_page_url(uri)) << uri;
  EXPECT_TRUE(desktop::is_page_url(webkit_web_view_get_uri(shell.webview("main"))));

  shell.detach();
  runtime.shutdown();
}

// ---- real processes ---------------------------------------------------------

// A process the test started; one still running at the end is killed.
struct Child {
  GSubprocess* process = nullptr;
  ~Child() {
    if (!process) return;
    if (g_subprocess_get_identifier(process)) g_subprocess_force_exit(process);
    g_object_unref(process);
  }
};

GSubprocess* spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env, bool no_display = false) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
  for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  if (no_display) g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(launcher);
  return p;
}

// The exit status, or -1 when the process did not end in time.
int wait_exit(GSubprocess* p, int seconds) {
  if (!p) return -1;
  if (!run_until([p] { return g_subprocess_get_identifier(p) == nullptr; }, seconds)) return -1;
  return g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : -1;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GtkShell, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  testkit::put_file(dir / "notes" / "a.md", "# a\n");
  const fs::path report = dir / "report.txt";
  const std::string id = "app.kelo.test.secondlaunch" + std::to_string(getpid());
  const std::vector<std::pair<std::string, std::string>> env{{"KELO_TEST_APP_ID", id},
                                                             {"KELO_TEST_REPORT", report.string()}};

  // The first instance runs from "/", so a path relative to its own working
  // directory would name nothing.
  Child first{spawn({KELO_SHELL_DRIVER}, "/", env)};
  ASSERT_TRUE(run_until([&] { return !read_lines(report).empty(); }, 180)) << "the first instance never came up";

  // The second has no display: it must end before it would need one.
  Child second{spawn({KELO_SHELL_DRIVER, "notes/a.md", "--some-flag", "missing.md", "notes"}, dir, env, true)};
  EXPECT_EQ(wait_exit(second.process, 120), 0);
  EXPECT_EQ(wait_exit(first.process, 120), 0);

  const auto lines = read_lines(report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ready");
  const json handed = json::parse(lines[1]);
  EXPECT_EQ(handed["argv"], json({KELO_SHELL_DRIVER, "notes/a.md", "--some-flag", "missing.md", "notes"}));
  EXPECT_EQ(handed["cwd"], dir.string());
  EXPECT_EQ(handed["files"], json({(dir / "notes" / "a.md").string()}));
}

TEST(GtkShell, ScreenshotOfTheMainWindowShowsThePage) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path shot = dir / "main-window.png";
  Child app{spawn({KELO_SHELL_DRIVER}, dir,
                  {{"KELO_TEST_APP_ID", "app.kelo.test.screenshot" + std::to_string(getpid())},
                   {"KELO_TEST_SCREENSHOT", shot.string()}})};
  ASSERT_EQ(wait_exit(app.process, 180), 0);

  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "no capture");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 1100);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 720);
  EXPECT_TRUE(desktop_test::shows_the_page(pixbuf)) << shot;
  g_object_unref(pixbuf);
  // Kept beside the test for a look by eye.
  std::error_code ignored;
  fs::copy_file(shot, fs::current_path() / "main-window.png", fs::copy_options::overwrite_existing, ignored);
}

// The diagnostics plugin's reveal asks the desktop's file manager over the
// session bus: a stand-in FileManager1 receives the item's URI.
TEST(GtkShell, RevealItemAsksTheFileManager) {
  static const char kIntrospection[] =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
      "</method></interface></node>";
  struct Received {
    std::vector<std::string> uris;
    bool owned = false;
  } received;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         GDBusMethodInvocation* call, gpointer data) {
        auto* r = static_cast<Received*>(data);
        GVariantIter* it = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &it, &startup);
        for (const gchar* uri = nullptr; g_variant_iter_next(it, "&s", &uri);) r->uris.emplace_back(uri);
        g_variant_iter_free(it);
        g_dbus_method_invocation_return_value(call, nullptr);
      },
      nullptr, nullptr, {}};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                         node->interfaces[0], &vtable, &received, nullptr, nullptr);
  const guint name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Received*>(data)->owned = true; }, nullptr,
      &received, nullptr);
  ASSERT_TRUE(run_until([&] { return received.owned; }, 30));

  const testkit::TempDir tmp;
  const fs::path item = tmp.path() / "logs dir";
  fs::create_directories(item);
  // The call blocks until answered, and the answer needs this thread's loop.
  std::atomic<int> outcome{-1};
  std::thread caller([&] { outcome = desktop::reveal_in_file_manager(item) ? 1 : 0; });
  ASSERT_TRUE(run_until([&] { return outcome.load() != -1; }, 30));
  caller.join();
  EXPECT_EQ(outcome.load(), 1);
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  EXPECT_EQ(received.uris, std::vector<std::string>{uri});
  g_free(uri);

  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
}

// Only the running instance logs: a second launch hands over before it
// sets up logging, so it never writes into the running instance's log.
// The running instance also counts its window's focus gains.
TEST(GtkShell, ASecondLaunchWritesNothingIntoTheLog) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path report = dir / "report.txt";
  testkit::put_file(dir / "config" / KELO_TEST_PRODUCT_ID / "diagnostic-log.json", R"({"enabled":true})");
  const std::vector<std::pair<std::string, std::string>> env{
      {"KELO_TEST_FLOW", "idle"},
      {"KELO_TEST_APP_ID", "app.kelo.test.logorder" + std::to_string(getpid())},
      {"KELO_TEST_REPORT", report.string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()}};
  Child first{spawn({KELO_SHELL_DRIVER}, dir, env)};
  ASSERT_TRUE(run_until([&] { return !read_lines(report).empty(); }, 180)) << "the first instance never came up";
  Child second{spawn({KELO_SHELL_DRIVER}, dir, env, true)};
  EXPECT_EQ(wait_exit(second.process, 120), 0);

  // Meanwhile the window's two focus gains reached the sync loop's counter.
  EXPECT_EQ(read_lines(report).at(1), "focus gains 2");

  std::ifstream log(dir / "data" / KELO_TEST_PRODUCT_ID / "logs" / "kelo.log");
  std::stringstream text;
  text << log.rdbuf();
  std::size_t started = 0;
  for (std::size_t at = 0; (at = text.str().find("app_started", at)) != std::string::npos; ++at) ++started;
  EXPECT_EQ(started, 1u) << text.str();
}

// The whole program over a page that drives it through window.kelo.invoke:
// a vault created, locked, unlocked, a note written, searched and restored to
// its first version, the vault exported; the exit persists the search index,
// so a second run unlocks the vault and finds the note at once.
TEST(GtkShell, DesktopFlowCreatesAVaultThatASecondRunUnlocks) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path report = dir / "report.txt";
  const std::vector<std::pair<std::string, std::string>> env{
      {"KELO_TEST_FLOW", "1"},
      {"KELO_TEST_APP_ID", "app.kelo.test.flow" + std::to_string(getpid())},
      {"KELO_TEST_REPORT", report.string()},
      {"KELO_TEST_EXPORT_DIR", (dir / "export").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"KELO_LOG", "warn"}};
  {
    Child first{spawn({KELO_SHELL_DRIVER}, dir, env)};
    ASSERT_EQ(wait_exit(first.process, 240), 0);
  }
  // The note came after the only lock: its index reached the disk at exit.
  bool persisted = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data"))
    persisted = persisted || entry.path().filename() == "vault.search";
  EXPECT_TRUE(persisted);
  {
    Child second{spawn({KELO_SHELL_DRIVER}, dir, env)};
    ASSERT_EQ(wait_exit(second.process, 240), 0);
  }
  const auto lines = read_lines(report);
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  EXPECT_EQ(first, json::parse(R"({"run":1,"locked":true,"unlocked":true,"found":true,
      "restored":"# Harbour\n\nlighthouse keeper\n","exported":1})")) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "export"));
  const json second = json::parse(lines[1]);
  EXPECT_EQ(second, json::parse(R"({"run":2,"notes":1,"restored":"# Harbour\n\nlighthouse keeper\n",
      "found":true})")) << lines[1];
}

}  // namespace
