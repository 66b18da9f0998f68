// The GTK shell with a real WebKitGTK view. Needs a display and a session
// bus: CTest runs each case under dbus-run-session and xvfb-run.
//
// PageBridge: test pages inside real views check the bridge and the policy
// and report back through it. ForeignDocuments: pages and frames of other
// origins, from a loopback server, get nothing of the bridge. WebView: the
// view's background, menu and web process restarts. SecondLaunch and Screenshot run the shell as
// real processes (the driver program).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_context.hpp"
#include "desktop/desktop_main.hpp"
#include "desktop/framework.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/secret_clipboard.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "page_pixels.hpp"
#include "release_host.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- the test pages -------------------------------------------------------

// No inline script: the policy would refuse it, as it refuses eval.
constexpr char kMainHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge test</title>
<script src="probe.js"></script><script src="main.js"></script></head><body><p>bridge test</p></body></html>)";

// What a page can try beyond `window.kelo`: its helpers post a call text the
// way the page's bridge does, to the relay and to a message handler in the
// page's own world; and a page may read its own token on the way out.
constexpr char kProbeJs[] = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// {reply}, {error}, or {none: true} when nothing answers within 3 s.
function relayCall(call) {
  const id = 1e9 + Math.floor(Math.random() * 1e9);
  return new Promise((resolve) => {
    const onReply = (e) => {
      const colon = e.detail.indexOf(":");
      if (e.detail.slice(1, colon) !== String(id)) return;
      clearTimeout(timer);
      window.removeEventListener("kelo-bridge-reply", onReply);
      const body = e.detail.slice(colon + 1);
      resolve(e.detail[0] === "r" ? { reply: JSON.parse(body) } : { error: body });
    };
    const timer = setTimeout(() => {
      window.removeEventListener("kelo-bridge-reply", onReply);
      resolve({ none: true });
    }, 3000);
    window.addEventListener("kelo-bridge-reply", onReply);
    window.dispatchEvent(new CustomEvent("kelo-bridge-call", { detail: id + "\n" + call }));
  });
}

// {reply}, {error}, or {absent: true} when this world has no handler.
async function handlerCall(call) {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
  if (!h) return { absent: true };
  try { return { reply: JSON.parse(await h.postMessage(call)) }; } catch (e) { return { error: String(e) }; }
}

// The token of this document's bridge, read off its own call; null without one.
async function readOwnToken() {
  if (!window.kelo) return null;
  let token = null;
  const seen = (e) => { try { token = JSON.parse(e.detail.split("\n")[1]).token; } catch (err) {} };
  window.addEventListener("kelo-bridge-call", seen);
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
  if (h) {
    const post = h.postMessage.bind(h);
    h.postMessage = (text) => { token = JSON.parse(text.split("\n")[1]).token; return post(text); };
  }
  try { await kelo.invoke("toy", "toy_echo", {}); } catch (e) {}
  window.removeEventListener("kelo-bridge-call", seen);
  return token;
}

const echoCall = (token) => JSON.stringify({ token: token || "none", plugin: "toy", command: "toy_echo" }) + "\n{}";
)JS";

// Needs probe.js loaded first, for sleep and relayCall. Each check stores true or a detail text
// under its name in `results`, and one toy_report at the end sends them all; if run() throws, the
// report carries `crashed` as well, which the C++ side asserts is absent. The oversized case
// repeats "x" 64 * 1024 * 1024 = 67108864 times, so the text alone already equals the bound and
// the JSON around it goes over. The navigation checks come last because a navigation that got
// through would take the script and its results with it.
constexpr char kMainJs[] = R"JS(
const results = {};
const check = (name, ok, detail) => { results[name] = ok ? true : String(detail); };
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
    const r = await kelo.invoke("toy", "toy_echo", {});
    check("call_off_gtk_thread", r.offGtkThread === true, JSON.stringify(r));
  } catch (e) { check("call_off_gtk_thread", false, JSON.stringify(e)); }

  // Arguments that cannot reach the shell as sent, and one request over the
  // bound: each is refused as InvalidArgs, naming the cause.
  const invalid = async (name, args, cause) => {
    try {
      await kelo.invoke("toy", "toy_echo", args);
      check(name, false, "resolved");
    } catch (e) { check(name, e.kind === "InvalidArgs" && cause.test(e.detail), JSON.stringify(e)); }
  };
  await invalid("lone_surrogate_refused", { text: "half \uD83D" }, /lone surrogate/);
  await invalid("lone_surrogate_key_refused", { ["\uDE00"]: 1 }, /lone surrogate/);
  // A backslash of the text before the half is a character of its own.
  await invalid("lone_surrogate_after_backslash_refused", { text: "\\\uD83D" }, /lone surrogate/);
  await invalid("function_args_refused", () => 1, /cannot be written as JSON \(function\)/);
  await invalid("bigint_args_refused", { n: 1n }, /cannot be written as JSON/);
  await invalid("oversized_request_refused", { text: "x".repeat(64 * 1024 * 1024) }, /request is over 67108864 bytes/);
  try {
    const r = await kelo.invoke("toy", "toy_echo", { text: "whole \uD83D\uDE00" });
    check("surrogate_pair_passes", r.args.text === "whole \uD83D\uDE00", JSON.stringify(r));
  } catch (e) { check("surrogate_pair_passes", false, JSON.stringify(e)); }
  // Megabytes of what JSON escapes, and a surrogate escape written as text,
  // come back exactly as sent, in a value and in a key.
  try {
    const chunk = 'a "quote" \\ back\\\\slashes\n\r\t \uD83D\uDE00 \\ud800 as text \u2028\u0001 ';
    const text = chunk.repeat(Math.ceil((2 << 20) / chunk.length));
    const r = await kelo.invoke("toy", "toy_echo", { text, [chunk]: 1 });
    check("large_args_round_trip", r.args.text === text && r.args[chunk] === 1,
          "sent " + text.length + ", got " + String(r.args.text).length);
  } catch (e) { check("large_args_round_trip", false, JSON.stringify(e)); }

  try {
    await kelo.invoke("toy", "toy_fail");
    check("error_object", false, "resolved");
  } catch (e) { check("error_object", e.kind === "Refused" && e.detail.why === "toy", JSON.stringify(e)); }

  try {
    await kelo.invoke("toy", "toy_secret");
    check("ungranted_command_refused", false, "resolved");
  } catch (e) { check("ungranted_command_refused", e.kind === "CommandNotAllowed", JSON.stringify(e)); }

  check("handler_out_of_reach", !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo),
        "the page's world holds the message handler");
  const forged = await relayCall(JSON.stringify({ token: "forged", plugin: "toy", command: "toy_echo" }) + "\n{}");
  check("forged_call_refused", forged.error !== undefined, JSON.stringify(forged));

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
  // The page scheme's http fallback origin would reach loopback port 80.
  for (const [target, label] of [["file:///etc/hostname", "file"], ["https://example.com/", "https"],
                                 ["http://kelo-app.localhost/index.html", "http"]]) {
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

// The page of window note-x, whose label falls under the "notes" capability of toy_authority.
constexpr char kNoteHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>note</title>
<script src="note.js"></script></head><body></body></html>)";

// A note window is not granted toy_echo, so the first call must reject; the second argument of
// `then` turns that rejection into a plain object, which toy_report, the one command granted here,
// can carry. The C++ test compares this object as a whole, so an extra field would fail it.
constexpr char kNoteJs[] = R"JS(
kelo.invoke("toy", "toy_echo", {})
  .then(() => ({ refused: false }), (error) => ({ refused: true, error }))
  .then((r) => kelo.invoke("toy", "toy_report", r));
)JS";

// Fetched by main.js twice: as data.json, which must come back as application/json with this
// content, and as /data.json/, which must not be served.
constexpr char kDataJson[] = R"({"hello":"kelo"})";

// A page of the application with two child frames, one of its own origin and
// one from the loopback server. It hands both its own token: the token alone
// must not make a frame's call count as the window's.
constexpr char kFramesHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>frames</title>
<script src="probe.js"></script><script src="frames.js"></script></head><body></body></html>)";

// Each frame gets up to 10 s to load before it is sent the token, because child.js answers only
// messages that arrive after it has run; one posted earlier would be lost. The answers are keyed
// by the name each frame was sent and are awaited for at most 200 * 100 ms = 20 s, which leaves
// room for the 3 s a relay call waits when nothing answers. A frame that stays silent is simply
// missing from `frames`.
constexpr char kFramesJs[] = R"JS(
async function run() {
  const results = {};
  const loopback = await kelo.invoke("toy", "toy_loopback");
  const token = await readOwnToken();
  results.token_read = typeof token === "string" && token.length > 0;
  const answers = {};
  window.addEventListener("message", (e) => { if (e.data && e.data.frame) answers[e.data.frame] = e.data; });
  for (const [name, src] of [["same_origin", "child.html"], ["loopback", loopback + "/child.html"]]) {
    const frame = document.createElement("iframe");
    frame.src = src;
    await Promise.race([new Promise((r) => { frame.onload = r; document.body.appendChild(frame); }), sleep(10000)]);
    frame.contentWindow.postMessage({ frame: name, token }, "*");
  }
  for (let t = 0; t < 200 && Object.keys(answers).length < 2; ++t) await sleep(100);
  results.frames = answers;
  await kelo.invoke("toy", "toy_report", results);
}
run().catch((e) => kelo.invoke("toy", "toy_report", { crashed: String(e) }));
)JS";

// Served both from the asset table and by LoopbackServer with the same content, so the two frames
// differ in their origin and not in what they try.
constexpr char kChildHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>child</title>
<script src="probe.js"></script><script src="child.js"></script></head><body></body></html>)";

// Repeats the echo call with the parent's token by both routes, first the message handler and then
// the relay, and sends the frame's name back so that the parent can tell the answers apart. Where
// no relay listens, the answer comes about 3 s late, after relayCall gives up.
constexpr char kChildJs[] = R"JS(
window.addEventListener("message", async (e) => {
  if (!e.data || !e.data.frame) return;
  const call = echoCall(e.data.token);
  parent.postMessage({ frame: e.data.frame, kelo: typeof window.kelo, handler: await handlerCall(call),
                       relay: await relayCall(call) }, "*");
});
)JS";

// A top-level page from the loopback server: reports what it could reach
// to the server.
constexpr char kForeignTopHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>foreign</title>
<script src="probe.js"></script><script src="top.js"></script></head><body></body></html>)";

// Reports by a POST to its own server, since a page without window.kelo has no toy_report to call.
// When readOwnToken gives null, echoCall puts "none" in the token's place, so the relay is still
// tried with a well-formed call.
constexpr char kForeignTopJs[] = R"JS(
(async () => {
  const r = { kelo: typeof window.kelo };
  r.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo);
  const token = await readOwnToken();
  r.token = token !== null;
  r.relay = await relayCall(echoCall(token));
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
)JS";

// Without the policy on its own response a worker would run eval.
constexpr char kWorkerJs[] = R"JS(
try { eval("1 + 1"); postMessage("ran"); }
catch (e) { postMessage(e instanceof EvalError ? "refused" : String(e)); }
)JS";

// Keeps a pointer into `text` and copies nothing, so the text must outlive the asset; the page
// constants have static storage and do. A string_view made from a char array ends at the
// terminating zero, which is therefore not counted in the size.
desktop::UiAsset asset(const char* path, std::string_view text) {
  return {path, reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An asset is found by exact comparison, so "/data.json/" finds nothing although "/data.json"
// exists. The keys start with a slash, while the window configurations name their pages without
// one.
const desktop::UiAsset* find_test_asset(std::string_view path) {
  // Built once, at the first call, and kept for the life of the process, so the pointers handed
  // out stay valid.
  static const desktop::UiAsset kAssets[] = {
      asset("/main.html", kMainHtml),     asset("/main.js", kMainJs),     asset("/note.html", kNoteHtml),
      asset("/note.js", kNoteJs),         asset("/data.json", kDataJson), asset("/probe.js", kProbeJs),
      asset("/frames.html", kFramesHtml), asset("/frames.js", kFramesJs), asset("/child.html", kChildHtml),
      asset("/child.js", kChildJs),       asset("/worker.js", kWorkerJs),
  };
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  // A null pointer means there is no such asset; main.js counts on this for its
  // inexact_path_refused check.
  return nullptr;
}

// ---- the toy plugin -------------------------------------------------------

// Static initialisation runs on the main thread, which runs GTK.
const std::thread::id g_gtk_thread = std::this_thread::get_id();

// Guards the three variables below. Command handlers and the refusal log write them while the
// test's thread reads them from its polling conditions, and toy_echo's check shows that handlers
// do not run on the GTK thread.
std::mutex g_mu;
// The same refusal may be recorded more than once, so the tests ask whether a pair is present and
// not how often.
std::vector<std::pair<std::string, std::string>> g_refusals;  // scheme label, webview
// Holds the last report of each window: a later one replaces the earlier. Tests that wait for a
// fresh page either clear the map first or compare with the report they saw before.
std::map<std::string, json> g_reports;                       // by window
// Stays empty in tests that start no server; toy_loopback hands it to the page as it is.
std::string g_loopback;                                      // the loopback server's origin, when one runs

// Given to the shell as its refusal_log. The views are copied into strings, so an entry does not
// depend on the caller's text.
void record_refusal(std::string_view scheme, std::string_view webview) {
  std::lock_guard lock(g_mu);
  g_refusals.emplace_back(scheme, webview);
}

// toy_authority turns this list into the plugin's manifest, so a command must be named here before
// a capability can grant it. toy_secret is listed but granted to no window, and it has no branch
// in the handler: a page's call to it must end at the authority with CommandNotAllowed.
constexpr std::string_view kToyCommands[] = {"toy_echo",     "toy_fail",   "toy_emit",    "toy_report",
                                             "toy_refusals", "toy_secret", "toy_loopback"};

// The handler returns true for a command it knows and has answered or passed on, and false
// otherwise. It shows both ways to answer: toy_echo and toy_fail settle later through the
// Responder given to a spawned function, the others settle the invocation directly.
desktop::Plugin toy_plugin() {
  desktop::Plugin p;
  p.name = "toy";
  p.handler = [](desktop::Invocation& inv) {
    const std::string_view c = inv.command();
    if (c == "toy_echo") {
      // Where the call was parsed and checked: the handler runs on that thread.
      const bool off_gtk = std::this_thread::get_id() != g_gtk_thread;
      // The function may run after the handler has returned, so it takes what it needs by value: a
      // shared hold on the arguments, a copy of the window's label and the thread check made
      // above. It must not refer to `inv`.
      inv.spawn([args = inv.shared_args(), window = std::string(inv.window_label()), off_gtk](desktop::Responder& r) {
        // main.js reads these fields by name as r.args, r.window and r.offGtkThread. The arguments
        // go back unchanged, which is what lets the page compare megabytes of escaped text with
        // what it sent.
        r.resolve(json{{"args", *args}, {"window", window}, {"offGtkThread", off_gtk}});
      });
    } else if (c == "toy_fail") {
      // The page sees this as a rejected promise whose value has kind "Refused" and detail.why
      // "toy"; the error_object check reads both.
      inv.spawn([](desktop::Responder& r) { r.reject(kelo::command_error_json("Refused", json{{"why", "toy"}})); });
    } else if (c == "toy_emit") {
      // The event goes to the calling window alone, as JSON text: an argument n of 2 becomes
      // {"n":2}, and a missing n becomes 0. The page waits for the event apart from the command's
      // answer, so it does not rely on which of the two arrives first.
      inv.app().emit_to(std::string(inv.window_label()), "toy://ping", json{{"n", inv.args().value("n", 0)}}.dump());
      inv.resolve(nullptr);
    } else if (c == "toy_refusals") {
      // Each recorded pair becomes one string, such as "https@main". The page attaches the list to
      // its report after each navigation attempt, where the test prints it if something fails.
      json seen = json::array();
      std::lock_guard lock(g_mu);
      for (const auto& [scheme, webview] : g_refusals) seen.push_back(scheme + "@" + webview);
      inv.resolve(seen);
    } else if (c == "toy_loopback") {
      std::lock_guard lock(g_mu);
      inv.resolve(g_loopback);
    } else if (c == "toy_report") {
      std::lock_guard lock(g_mu);
      // The label comes from the invocation and not from the page's arguments, so a page cannot
      // report in another window's name.
      g_reports[std::string(inv.window_label())] = inv.args();
      inv.resolve(nullptr);
    } else {
      // Tells the caller that the plugin has no such command. toy_secret would end here too if it
      // were let through.
      return false;
    }
    return true;
  };
  return p;
}

// Builds the authority that decides which window may call which toy command. The permission names
// come from the manifest with hyphens for underscores: toy_echo is granted as
// "toy:allow-toy-echo". A capability that the authority does not accept fails the test here,
// before a page could run into the missing grant.
std::shared_ptr<desktop::CommandAuthority> toy_authority() {
  desktop::ManifestTable manifests;
  manifests.emplace("toy", desktop::manifest_for_commands(kToyCommands));
  auto authority =
      std::make_shared<desktop::CommandAuthority>(std::move(manifests), desktop::CommandAuthorityTable{});
  // Grants the window "main" six of the seven commands; the one left out is toy_secret, for the
  // ungranted_command_refused check.
  const desktop::Capability main{"main", {"main"}, {}, {{"toy:allow-toy-echo"}, {"toy:allow-toy-fail"},
                                 {"toy:allow-toy-emit"}, {"toy:allow-toy-report"}, {"toy:allow-toy-refusals"},
                                 {"toy:allow-toy-loopback"}}};
  // The pattern covers note-x of the first test and note-abc-123 of the detached window test. Both
  // may report and do nothing else, so note.js can be refused its echo and still say so.
  const desktop::Capability notes{"notes", {"note-*"}, {}, {{"toy:allow-toy-report"}}};
  EXPECT_TRUE(authority->add_capability(main).has_value());
  EXPECT_TRUE(authority->add_capability(notes).has_value());
  return authority;
}

// Removing the source makes this a one-shot timer, so after it has fired its id must not be
// removed a second time; run_until keeps to that.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs the main loop until `done` holds (checked every 100 ms) or `seconds` pass.
template <class Done>
bool run_until(Done done, int seconds) {
  // The null context is the default one, where GTK, WebKit and the D-Bus callbacks of this thread
  // are dispatched. Waiting here is therefore what lets pages load and calls be answered; a plain
  // sleep would stall them.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Carries the condition and the loop through GLib's single user data pointer. It points at
  // locals of this function, which is fine because the timer using it is removed before the
  // function returns.
  struct Poll {
    Done* done;
    GMainLoop* loop;
  } poll{&done, loop};
  // The captureless lambda converts to the plain function pointer GLib takes. It keeps returning
  // G_SOURCE_CONTINUE even after it has asked the loop to quit, so the source still exists when it
  // is removed below.
  const guint check = g_timeout_add(100, [](gpointer p) -> gboolean {
    auto* poll = static_cast<Poll*>(p);
    if ((*poll->done)()) g_main_loop_quit(poll->loop);
    return G_SOURCE_CONTINUE;
  }, &poll);
  const guint limit = g_timeout_add_seconds(static_cast<guint>(seconds), quit_loop, loop);
  g_main_loop_run(loop);
  g_source_remove(check);
  // The answer comes from asking again after the loop has ended, so `done` is called several times
  // and on this thread. It should be cheap, free of side effects, and go on holding once it has
  // held.
  const bool ok = done();
  if (!ok) {
    g_main_loop_unref(loop);
    return false;  // the limit fired and removed itself
  }
  // The condition ended the loop before the time was up, so the limit is still pending. Left in
  // place it would fire in a later main loop with a pointer to a loop already released.
  g_source_remove(limit);
  g_main_loop_unref(loop);
  return true;
}

// Opens two windows with different grants and lets their scripts do the checking; the C++ side
// waits for both reports and then compares them. What a page cannot see for itself, the refusals
// recorded by the shell and the loads the view began, is checked here afterwards.
TEST(GtkShell, PageBridgeCallsEventsPolicyAndNavigation) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // Declared before the shell and the application that use it, so it is destroyed after them.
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
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; the
  // vector travels as the signal's user data. Recording begun loads catches a navigation that was
  // let through and then failed, which a look at the final URL would miss.
  g_signal_connect(shell.webview("main"), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
                     if (event == WEBKIT_LOAD_STARTED)
                       static_cast<std::vector<std::string>*>(p)->push_back(webkit_web_view_get_uri(view));
                   }),
                   &loads);

  const bool reported = run_until(
      [] {
        std::lock_guard lock(g_mu);
        // One report from "main" and one from "note-x". The four minutes leave room for the page's
        // own waits, some of which run up to 30 s.
        return g_reports.size() == 2;
      },
      240);
  ASSERT_TRUE(reported) << "the pages did not report back";

  // WebKit itself keeps a page from opening a file: URL, before the policy
  // is asked; a navigation the shell starts, as a dropped file's would be,
  // meets the policy.
  webkit_web_view_load_uri(shell.webview("main"), "file:///etc/hostname");
  const std::pair<std::string, std::string> https{"https", "main"}, file{"file", "main"};
  // The result is not used: if one of the two refusals never comes, the expectations further down
  // name the missing one.
  run_until(
      [&] {
        std::lock_guard lock(g_mu);
        return std::count(g_refusals.begin(), g_refusals.end(), https) > 0 &&
               std::count(g_refusals.begin(), g_refusals.end(), file) > 0;
      },
      60);

  std::lock_guard lock(g_mu);
  // operator[] would create a null entry for an unknown label, but the wait above has made sure
  // that both reports are there.
  const json& main = g_reports["main"];
  SCOPED_TRACE(main.dump(2));
  ASSERT_FALSE(main.contains("crashed"));
  // A check that never ran yields "missing", and one that failed yields its detail text, so
  // neither equals true and the message shows which it was. A check added to main.js has to be
  // named here too, or its result goes unread.
  for (const char* name : {"invoke_round_trip", "call_off_gtk_thread", "lone_surrogate_refused",
                           "lone_surrogate_key_refused", "function_args_refused", "bigint_args_refused",
                           "oversized_request_refused", "surrogate_pair_passes",
                           "lone_surrogate_after_backslash_refused", "large_args_round_trip",
                           "error_object", "ungranted_command_refused", "handler_out_of_reach",
                           "forged_call_refused",
                           "event_delivered", "unlisten", "eval_refused", "function_constructor_refused",
                           "fetch_own_asset", "inexact_path_refused", "style_nonce_applies",
                           "style_without_nonce_refused", "style_other_nonce_refused", "worker_takes_the_policy",
                           "navigation_file_cancelled", "navigation_https_cancelled", "navigation_http_cancelled"})
    EXPECT_EQ(main["results"].value(name, json("missing")), json(true)) << name;

  // Compared as JSON values, so the order of the keys does not matter. The detail names the
  // refused plugin and command, and the kind is the same one that main gets for toy_secret.
  EXPECT_EQ(g_reports["note-x"],
            json::parse(R"({"refused":true,"error":{"detail":"plugin:toy|toy_echo","kind":"CommandNotAllowed"}})"));

  // Refused with the scheme's label and the webview's, never the URL.
  EXPECT_NE(std::find(g_refusals.begin(), g_refusals.end(), https), g_refusals.end());
  EXPECT_NE(std::find(g_refusals.begin(), g_refusals.end(), std::pair<std::string, std::string>{"http", "main"}),
            g_refusals.end());
  EXPECT_NE(std::find(g_refusals.begin(), g_refusals.end(), file), g_refusals.end());
  // A refused navigation must not even begin a load, so each URL seen at the start of a load has
  // to belong to the page scheme.
  for (const auto& uri : loads) EXPECT_TRUE(desktop::is_page_url(uri)) << uri;
  EXPECT_TRUE(desktop::is_page_url(webkit_web_view_get_uri(shell.webview("main"))));

  shell.detach();
  runtime.shutdown();
}

// ---- documents of other origins ---------------------------------------------

// A plain HTTP server on 127.0.0.1 (an ephemeral port) serving the foreign
// pages and taking the one POST "/report".
class LoopbackServer {
 public:
  // Leaves origin_ empty and starts no thread when a step fails; the test asserts a non-empty
  // origin before going on. The thread starts last, in the constructor's body, so serve() finds
  // each member constructed and the socket already listening.
  LoopbackServer() {
    // Close-on-exec keeps the socket out of the processes WebKit starts, which could otherwise
    // hold the port open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters and the first failure ends the chain. The port was left at 0, so bind lets
    // the system choose a free one, and getsockname writes the chosen port back into `addr` for
    // the origin below.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback server";
      return;
    }
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, because serve() goes on using fd_ until it
  // sees stop_. An idle server notices within one 100 ms poll; one in the middle of a request
  // finishes or times out first.
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  // Needs no lock: the origin is written once in the constructor and not changed afterwards.
  const std::string& origin() const { return origin_; }
  // Returns a copy made under the lock, since the server's thread may store the report while the
  // test's thread asks. It is empty until the POST has arrived.
  std::optional<std::string> report() const {
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  // Takes one connection at a time. The short poll is there so that stop_ is looked at even when
  // nobody connects; a blocking accept would keep the destructor waiting for a client that may
  // never come.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      close(client);
    }
  }

  // Reads one whole request, then sends one response. A request is complete at head_end + 4 +
  // length bytes: with the blank line found at 100 and a Content-Length of 20, that is 124 bytes.
  // A client that falls silent, closes early or sends too much gets no response, just a closed
  // connection.
  void answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos, length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        // Looked up once, when the end of the headers first shows. The value starts 16 characters
        // on, the length of "Content-Length: ". A match beyond the headers is part of the body and
        // is ignored, and without the header the length stays 0, as for a GET.
        const std::size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
      }
      if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
      pollfd p{client, POLLIN, 0};
      // Five seconds without data give the connection up, so a client that opens one and sends
      // nothing cannot block the requests after it for long.
      if (poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (request.size() > (1u << 20)) return;
    }
    // The comparisons below include the space after the path, so a path has to match to its end:
    // "GET /top.js " does not match a request for "/top.json".
    const std::string line = request.substr(0, request.find("\r\n"));
    std::string status = "200 OK", type = "text/html", body;
    if (line.starts_with("POST /report ")) {
      std::lock_guard lock(mu_);
      // Takes exactly the announced number of bytes after the blank line. The test polls report()
      // for this value, so storing it is also the signal that the foreign page has finished.
      report_ = request.substr(head_end + 4, length);
      status = "204 No Content";
    } else if (line.starts_with("GET /top.html ")) {
      body = kForeignTopHtml;
    } else if (line.starts_with("GET /top.js ")) {
      body = kForeignTopJs, type = "text/javascript";
    } else if (line.starts_with("GET /child.html ")) {
      body = kChildHtml;
    } else if (line.starts_with("GET /child.js ")) {
      body = kChildJs, type = "text/javascript";
    } else if (line.starts_with("GET /probe.js ")) {
      body = kProbeJs, type = "text/javascript";
    } else {
      // Anything else the browser asks for gets an empty page with this status, still with a valid
      // length of 0.
      status = "404 Not Found";
    }
    // One request per connection: serve() closes the socket after the answer, and the header tells
    // the client not to use it again.
    const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    // write may accept just a part of the response, so the rest is offered again from where it
    // stopped.
    for (std::size_t sent = 0; sent < response.size();) {
      const ssize_t n = write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Negative until the socket exists, so the destructor does not close a descriptor that was never
  // opened.
  int fd_ = -1;
  std::string origin_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const report() can lock it.
  mutable std::mutex mu_;
  std::optional<std::string> report_;
};

// The navigation policy keeps these documents out of a window; with it out
// of the way (as when it let the http fallback origins through), what the
// bridge itself gives them is checked: no `window.kelo`, no token, no
// handler in their world, and no call of a frame inside a page counted as
// the window's, even with the page's token.
TEST(GtkShell, ForeignDocumentsGetNoBridge) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  LoopbackServer server;
  ASSERT_FALSE(server.origin().empty());
  {
    std::lock_guard lock(g_mu);
    // Set before the window exists, because asking for this origin is the first thing frames.js
    // does.
    g_loopback = server.origin();
    g_reports.clear();
  }
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 1}};
  // The frame-src entry lets the page hold a frame from the server's origin, which the test needs;
  // connections and scripts stay limited to the page's own.
  const std::string policy =
      "default-src 'self'; script-src 'self'; connect-src 'self'; frame-src 'self' " + server.origin();
  desktop::GtkShell::Options options;
  options.assets = find_test_asset;
  options.content_security_policy = policy;
  options.refusal_log = record_refusal;
  desktop::GtkShell shell(options);
  desktop::AppContext context;
  context.config.windows = {{.label = "main", .page = "frames.html", .title = "frames"}};
  context.authority = toy_authority();
  desktop::AppBuilder builder;
  builder.plugin(toy_plugin());
  auto app = builder.build(std::move(context), shell, runtime);
  ASSERT_TRUE(app.has_value());
  shell.attach(**app);
  WebKitWebView* view = shell.webview("main");
  // Blocks the view's decide-policy handlers one by one. G_SIGNAL_MATCH_UNBLOCKED makes the search
  // skip those already blocked, so the loop ends when none is left; without it the same handler
  // would be found again forever.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  while (const gulong handler = g_signal_handler_find(
             view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), decide, 0, nullptr,
             nullptr, nullptr))
    g_signal_handler_block(view, handler);

  ASSERT_TRUE(run_until(
      [] {
        std::lock_guard lock(g_mu);
        return g_reports.count("main") > 0;
      },
      240))
      << "the page with frames did not report back";
  {
    std::lock_guard lock(g_mu);
    const json& page = g_reports["main"];
    SCOPED_TRACE(page.dump(2));
    // Guards the rest of the test: without a token in hand, the refusals of the frames would prove
    // nothing about a stolen one.
    EXPECT_EQ(page.value("token_read", false), true);
    for (const char* name : {"same_origin", "loopback"}) {
      ASSERT_TRUE(page["frames"].contains(name)) << name;
      const json& frame = page["frames"][name];
      EXPECT_EQ(frame["kelo"], "undefined") << name;
      EXPECT_EQ(frame["handler"], json({{"absent", true}})) << name;
      // Holds for both frames whatever the relay did, an error or silence; the two outcomes are
      // told apart below.
      EXPECT_FALSE(frame["relay"].contains("reply")) << name;
    }
    // A frame of the page's own origin reaches the relay and is refused; the
    // loopback frame has no relay at all.
    EXPECT_TRUE(page["frames"]["same_origin"]["relay"].contains("error"));
    // This is what relayCall gives after 3 s without an answer, so the silence itself is the
    // expected result.
    EXPECT_EQ(page["frames"]["loopback"]["relay"], json({{"none", true}}));
  }

  // A top-level document from the loopback server.
  webkit_web_view_load_uri(view, (server.origin() + "/top.html").c_str());
  // The foreign page has no bridge to report by, so the wait looks at the server and not at
  // g_reports.
  ASSERT_TRUE(run_until([&] { return server.report().has_value(); }, 120)) << "the foreign page did not report";
  const json top = json::parse(*server.report());
  EXPECT_EQ(top, json::parse(R"({"kelo":"undefined","handler":false,"token":false,"relay":{"none":true}})"));

  shell.detach();
  runtime.shutdown();
}

// ---- the view around the page -----------------------------------------------

// A page with no background of its own: the view's shows through. It
// reports each load with its time origin, which differs per load.
constexpr char kBareHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<script src="bare.js"></script></head><body></body></html>)";

// The random part makes two loads differ even if their time origins were equal, so a changed
// report proves that the script ran again.
constexpr char kBareJs[] = R"JS(
kelo.invoke("toy", "toy_report", { origin_time: performance.timeOrigin + Math.random() });
)JS";

// Matches paths as find_test_asset does, over a table of its own that lives as long as the
// process.
const desktop::UiAsset* find_bare_asset(std::string_view path) {
  static const desktop::UiAsset kAssets[] = {asset("/bare.html", kBareHtml), asset("/bare.js", kBareJs)};
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  return nullptr;
}

// The shell's options for a window of bare.html from `assets`.
desktop::GtkShell::Options bare_options(desktop::AssetLookup assets) {
  desktop::GtkShell::Options options;
  options.assets = assets;
  options.content_security_policy = desktop::content_security_policy();
  options.refusal_log = record_refusal;
  return options;
}

// The application of one window "main" showing bare.html, with the toy
// plugin, attached to `shell`.
auto bare_app(desktop::GtkShell& shell, kelo::runtime::Runtime& runtime) {
  // Hands back the result of build, failed or not, and attaches the shell just in the first case;
  // the caller has to check it before going on. The shell and the runtime are taken by reference
  // and must outlive the application.
  desktop::AppContext context;
  context.config.windows = {{.label = "main", .page = "bare.html", .title = "bare", .width = 400, .height = 300}};
  context.authority = toy_authority();
  desktop::AppBuilder builder;
  builder.plugin(toy_plugin());
  auto app = builder.build(std::move(context), shell, runtime);
  if (app) shell.attach(**app);
  return app;
}

// The share of the window's pixels in the colour #rrggbb, in percent.
int percent_in_colour(GtkWidget* window, int r, int g, int b) {
  // Gives 0 while the window has no GDK window yet or no picture can be taken, so a caller may
  // poll it from the start.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return 0;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!shot) return 0;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  long hits = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows can be padded and pixels can carry an alpha byte, so the address is worked out from
      // the stride and the channel count, not from the width. A tolerance of 3 in each channel
      // allows for rounding of colours.
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3) ++hits;
    }
  g_object_unref(shot);
  // Rounded down: 108000 hits in a 400 x 300 window of 120000 pixels give 90, and one hit fewer
  // gives 89. An empty picture gives 0 instead of a division by zero.
  return w > 0 && h > 0 ? static_cast<int>(hits * 100 / (static_cast<long>(w) * h)) : 0;
}

// The WebKit web processes this process started.
std::vector<pid_t> web_processes() {
  // Reads the process table in /proc and keeps the direct children of this process whose name is
  // that of WebKit's web process.
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the name in parentheses and may itself contain spaces or parentheses, so
    // the last closing one ends it. The kernel keeps 15 characters of a name, hence the missing
    // final s. A process that ended since the listing leaves an empty text here and is skipped.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    // Skips the parenthesis and the space: in "123 (WebKitWebProces) S 77 ..." the state read is S
    // and the parent is 77.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

gboolean count_emission(GSignalInvocationHint*, guint, const GValue*, gpointer count) {
  // The counter is a local of the test, so the hook has to be removed before that local goes.
  // Returning TRUE keeps the hook installed for further emissions.
  ++*static_cast<int*>(count);
  return TRUE;
}

// A right-button press or release at (100, 100) of the widget.
void click(GtkWidget* widget, GdkEventType type) {
  GdkEvent* event = gdk_event_new(type);
  // The event takes over one reference to the window, and gdk_event_free drops it at the end;
  // without the extra reference the widget's own would be lost.
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = event->button.y = 100;
  event->button.x_root = event->button.y_root = 100;
  event->button.button = 3;
  // The state describes the buttons held just before the event, so the third button is set on its
  // release and not on its press.
  event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON3_MASK : 0;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Delivered straight to the widget, so the test does not depend on where the pointer is or which
  // window lies on top.
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

bool a_popup_shows() {
  // The list belongs to the caller but the windows in it do not, so g_list_free releases the list
  // alone. Menus and tooltips both count as popups here.
  GList* toplevels = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* l = toplevels; l; l = l->next)
    shown = shown || (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
                      gtk_widget_get_visible(GTK_WIDGET(l->data)));
  g_list_free(toplevels);
  return shown;
}

// Takes the window through three stages that build on each other: the page's background is
// painted, a right click brings no menu, and the page returns after its web process is killed. The
// log is captured from the start because the last stage looks for the line written about the lost
// process.
TEST(GtkShell, WebViewBackgroundMenuAndRestart) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  {
    std::lock_guard lock(g_mu);
    g_reports.clear();
  }
  std::vector<std::string> lines;
  // Appends each formatted line to `lines`, taking everything down to Trace, so that the filter
  // cannot hide the line looked for at the end.
  kelo::log::Output capture{kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
                            [&](std::string_view line) { lines.emplace_back(line); }, {}};
  kelo::log::ScopedSubscriber scoped(
      std::make_shared<const kelo::log::Subscriber>(std::vector<kelo::log::Output>{capture}));
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 1}};
  desktop::GtkShell shell(bare_options(find_bare_asset));
  auto app = bare_app(shell, runtime);
  ASSERT_TRUE(app.has_value());
  // Gives the report as text, or an empty string while there is none, so that waiting for the
  // first load and noticing the second are both simple comparisons.
  auto report = [] {
    std::lock_guard lock(g_mu);
    return g_reports.count("main") ? g_reports["main"].dump() : std::string();
  };
  ASSERT_TRUE(run_until([&] { return !report().empty(); }, 120)) << "the page did not load";

  // The page's background in the desktop's light or dark, not the view's white.
  GtkWidget* window = shell.gtk_window("main");
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // The expected colour is worked out from the settings of the running desktop, not written down,
  // so the test holds in light and dark alike. The theme name is a copy that belongs to the test
  // and is freed once the colour has been parsed.
  g_object_get(gtk_widget_get_settings(window), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  const char* env = g_getenv("GTK_THEME");
  GdkRGBA page{};
  ASSERT_TRUE(gdk_rgba_parse(&page, desktop::first_frame_background(prefer_dark, theme ? theme : "", env ? env : "")));
  g_free(theme);
  // GDK gives channels from 0 to 1; adding 0.5 before the cast rounds to the nearest step, so 0.1
  // becomes 25.5 + 0.5 = 26.
  const auto r = static_cast<int>(page.red * 255 + 0.5), g = static_cast<int>(page.green * 255 + 0.5),
             b = static_cast<int>(page.blue * 255 + 0.5);
  // Polled because the window is painted some time after the page has reported. Ten percent are
  // left for whatever else is drawn in the window.
  EXPECT_TRUE(run_until([&] { return percent_in_colour(window, r, g, b) >= 90; }, 20))
      << percent_in_colour(window, r, g, b) << "% of the window in the page's background";

  // A right click asks for the menu; none shows.
  int menus_asked = 0;
  const guint menu_signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  // An emission hook sees the signal whatever the view's handlers answer, so a suppressed menu is
  // still counted as asked for. That is what keeps "no menu showed" from passing just because the
  // click got lost.
  const gulong hook = g_signal_add_emission_hook(menu_signal, 0, count_emission, &menus_asked, nullptr);
  // Tries up to five times, with up to 3 s for each, and stops at the first emission.
  for (int attempt = 0; attempt < 5 && menus_asked == 0; ++attempt) {
    click(GTK_WIDGET(shell.webview("main")), GDK_BUTTON_PRESS);
    click(GTK_WIDGET(shell.webview("main")), GDK_BUTTON_RELEASE);
    run_until([&] { return menus_asked > 0; }, 3);
  }
  // Here running out of time is the good outcome: a popup gets 2 s to appear before its absence is
  // checked below.
  run_until([] { return a_popup_shows(); }, 2);
  g_signal_remove_emission_hook(menu_signal, hook);
  EXPECT_GT(menus_asked, 0) << "the right click never reached the view";
  EXPECT_FALSE(a_popup_shows());

  // The web process dies: the page comes back, and says so through the bridge.
  const std::string before = report();
  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) kill(pid, SIGKILL);
  // The new report has to travel from the reloaded script through toy_report, so it shows that the
  // bridge works again and not merely that something was drawn.
  EXPECT_TRUE(run_until([&] { return report() != before; }, 120)) << "the page was not reloaded";
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("web_process_terminated") != std::string::npos;
  });
  // Asserted, because the loop below dereferences the iterator.
  ASSERT_NE(logged, lines.end());
  for (const char* part :
       {"WARN", "kelo_desktop_lib::webview", R"(event="web_process_terminated")", R"(reason="crashed")",
        R"(webview="main")"})
    EXPECT_NE(logged->find(part), std::string::npos) << part << " in " << *logged;

  shell.detach();
  runtime.shutdown();
}

// ---- a page renewed in a fresh web process -----------------------------------

// Reports what the page before it handed over, and hands on a count of pages
// and a text that must arrive as it was: quotes, a line separator, non-ASCII.
constexpr char kRenewedJs[] = R"JS(
const before = kelo.handedOver;
const n = before === null ? 1 : JSON.parse(before).n + 1;
kelo.onHandOver(() => JSON.stringify({ n, text: "\"it's\"\u2028é</script>" }));
kelo.invoke("toy", "toy_report", { handed: before });
)JS";

// Puts the renewing script under the name that bare.html already loads, so bare_app and its page
// can be used unchanged.
const desktop::UiAsset* find_renewed_asset(std::string_view path) {
  static const desktop::UiAsset kAssets[] = {asset("/bare.html", kBareHtml), asset("/bare.js", kRenewedJs)};
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  return nullptr;
}

// Each page reports what it was handed and registers what to hand on, so the count n grows by one
// with each renewal. The process ids show that a renewed window has really left its old web
// process.
TEST(GtkShell, ARenewedWindowShowsItsPageInAFreshWebProcessWithWhatTheOldPageHandedOver) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  {
    std::lock_guard lock(g_mu);
    g_reports.clear();
  }
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 1}};
  desktop::GtkShell shell(bare_options(find_renewed_asset));
  auto app = bare_app(shell, runtime);
  ASSERT_TRUE(app.has_value());
  // Returns a null JSON value while there is no report; contains() is false on null, so the waits
  // need no separate check.
  auto report = [] {
    std::lock_guard lock(g_mu);
    return g_reports.count("main") ? g_reports["main"] : nlohmann::json();
  };
  ASSERT_TRUE(run_until([&] { return report().contains("handed"); }, 120)) << "the page did not load";
  // The first page has no predecessor, so it must be handed null and not an empty text.
  EXPECT_TRUE(report()["handed"].is_null()) << report().dump();
  const auto first = web_processes();
  // The later comparisons rely on one window having exactly one web process, so this is settled
  // before the first renewal.
  ASSERT_EQ(first.size(), 1u);
  WebKitWebView* old_view = shell.webview("main");

  // Twice: each page hands on to the next, and each runs in a process of its own.
  std::vector<pid_t> seen = first;
  for (int round = 2; round <= 3; ++round) {
    {
      std::lock_guard lock(g_mu);
      // Without this the old page's report would end the wait below at once, before the new page
      // had loaded.
      g_reports.clear();
    }
    ASSERT_TRUE(shell.renew_window("main").has_value());
    ASSERT_TRUE(run_until([&] { return report().contains("handed"); }, 120)) << "the new page did not load";
    const nlohmann::json handed = nlohmann::json::parse(report()["handed"].get<std::string>());
    // Round 2 is the second page and is handed n = 1 by the first; round 3 is handed n = 2.
    EXPECT_EQ(handed["n"], round - 1);
    // The text holds what would break if it were pasted into a script unescaped: quotes, a line
    // separator and a closing script tag.
    EXPECT_EQ(handed["text"], "\"it's\"\u2028\u00e9</script>");
    // The old pointer is compared and never used, since its view may be gone by now.
    EXPECT_NE(shell.webview("main"), old_view);
    old_view = shell.webview("main");
    // The old page's process ends; the window's view is in a new one.
    EXPECT_TRUE(run_until([&] {
      // Both conditions matter: during the change the old and the new process can exist side by
      // side, and a single process already seen would mean that the old one was kept.
      const auto now = web_processes();
      return now.size() == 1 && std::find(seen.begin(), seen.end(), now[0]) == seen.end();
    }, 30));
    const auto now = web_processes();
    ASSERT_EQ(now.size(), 1u);
    for (pid_t before : seen) EXPECT_NE(now[0], before);
    seen.push_back(now[0]);
  }
  // An unknown label gives an error value and leaves the existing window alone.
  EXPECT_EQ(shell.renew_window("nowhere").error(), desktop::WindowError::NotFound);

  shell.detach();
  runtime.shutdown();
}

// ---- a detached note window --------------------------------------------------

// Its first script reports what the window's own script set before it.
constexpr char kDetachedHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>detached</title>
<script src="detached.js"></script></head><body></body></html>)";

// String() turns a missing variable into the text "undefined", which is what the main window is
// expected to report for the note.
constexpr char kDetachedJs[] = R"JS(
kelo.invoke("toy", "toy_report", { detached: window.__KELO_DETACHED__ === true,
                                   note: String(window.__KELO_DETACHED_NOTE_ID__) });
)JS";

const desktop::UiAsset* find_detached_asset(std::string_view path) {
  static const desktop::UiAsset kAssets[] = {asset("/index.html", kDetachedHtml),
                                             asset("/detached.js", kDetachedJs)};
  for (const auto& a : kAssets)
    if (path == a.path) return &a;
  return nullptr;
}

// Opens a note in a window of its own through the detached window plugin and follows it to its
// end: the script set before the page, the geometry given and changed, the queries about window
// and screen, and the registry's entry going away with the window.
TEST(GtkShell, DetachedWindowScriptGeometryAndClose) {
  namespace dw = desktop::detached_window;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  {
    std::lock_guard lock(g_mu);
    g_reports.clear();
  }
  kelo::runtime::Runtime runtime{{.workers = 2, .blocking = 1}};
  desktop::GtkShell::Options options;
  options.assets = find_detached_asset;
  options.content_security_policy = desktop::content_security_policy();
  options.refusal_log = record_refusal;
  desktop::GtkShell shell(options);
  desktop::AppContext context;
  // Hidden, yet its page still loads and reports, which the check that it runs without the note's
  // script depends on.
  context.config.windows = {{.label = "main", .page = "index.html", .title = "main", .visible = false}};
  context.authority = toy_authority();
  desktop::AppBuilder builder;
  builder.plugin(toy_plugin());
  builder.plugin(dw::init());
  auto app = builder.build(std::move(context), shell, runtime);
  ASSERT_TRUE(app.has_value());
  shell.attach(**app);
  // The registry is put into the application's states by the plugin added above, so it can be
  // fetched after build and not before.
  auto registry = (*app)->states().get<dw::DetachedWindowRegistry>();
  ASSERT_TRUE(registry);

  // The window's label is "note-" and the note's id, here note-abc-123, which also brings it under
  // the "note-*" capability it needs to report.
  ASSERT_TRUE(dw::open(**app, *registry, "abc-123", dw::WindowGeometry{30, 40, 500, 350}));
  auto report = [] {
    std::lock_guard lock(g_mu);
    return g_reports.count("note-abc-123") ? g_reports["note-abc-123"] : json();
  };
  ASSERT_TRUE(run_until([&] { return !report().is_null(); }, 120)) << "the detached page did not load";
  EXPECT_EQ(report(), (json{{"detached", true}, {"note", "abc-123"}}));
  // The main window's page runs without the script.
  EXPECT_TRUE(run_until([&] {
    std::lock_guard lock(g_mu);
    return g_reports.count("main") > 0;
  }, 60));
  EXPECT_EQ(g_reports["main"], (json{{"detached", false}, {"note", "undefined"}}));

  const desktop::WindowPosition placed{30, 40};
  const desktop::WindowSize sized{500, 350};
  // The window system applies a geometry in its own time, so position and size are polled until
  // they match.
  EXPECT_TRUE(run_until([&] { return shell.window_position("note-abc-123") == placed; }, 10))
      << shell.window_position("note-abc-123")->x << "," << shell.window_position("note-abc-123")->y;
  EXPECT_TRUE(run_until([&] { return shell.window_size("note-abc-123") == sized; }, 10))
      << shell.window_size("note-abc-123")->width << "x" << shell.window_size("note-abc-123")->height;
  ASSERT_TRUE(shell.set_window_position("note-abc-123", {120, 80}));
  ASSERT_TRUE(shell.set_window_size("note-abc-123", {640, 480}));
  EXPECT_TRUE(run_until([&] { return shell.window_position("note-abc-123") == desktop::WindowPosition{120, 80}; }, 10));
  EXPECT_TRUE(run_until([&] { return shell.window_size("note-abc-123") == desktop::WindowSize{640, 480}; }, 10));
  // Lists the note under its bare id and with the geometry it was moved to, not the one it was
  // opened with.
  const auto snap = dw::snapshot(**app, *registry);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0], (dw::DetachedSnapshotEntry{"abc-123", {120, 80, 640, 480}}));

  // What the window queries read of the window system: the screen Xvfb
  // gives (1280x800) and the window's content area.
  const auto facts = shell.window_facts("note-abc-123");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->scale_factor, 1.0);
  EXPECT_GT(facts->inner_size.width, 0u);
  // The content area may be smaller than the window's 640 but not wider.
  EXPECT_LE(facts->inner_size.width, 640u);
  ASSERT_TRUE(facts->monitor.has_value());
  EXPECT_EQ(facts->monitor->size, (desktop::WindowSize{1280, 800}));
  ASSERT_FALSE(shell.monitors().empty());
  EXPECT_EQ(shell.monitors().front(), *facts->monitor);
  EXPECT_TRUE(shell.cursor_position().has_value());
  EXPECT_FALSE(shell.window_facts("nowhere").has_value());

  // Closed as by the user: the entry goes once the loop runs the handler.
  gtk_widget_destroy(shell.gtk_window("note-abc-123"));
  // The shell forgets the window at once, while the registry follows when the main loop runs its
  // handler. Code that looks at both right after a close can see them differ.
  EXPECT_FALSE(shell.find_window("note-abc-123"));
  EXPECT_TRUE(run_until([&] { return registry->all_labels().empty(); }, 10));

  shell.detach();
  runtime.shutdown();
}

// ---- real processes ---------------------------------------------------------

// A process the test started; one still running at the end is killed.
struct Child {
  // Holds the reference that spawn returns and gives it up at the end; null when the start failed.
  // The identifier is null once the process has ended, so only one still running is killed, for
  // example when an assertion leaves the test early.
  GSubprocess* process = nullptr;
  ~Child() {
    if (!process) return;
    if (g_subprocess_get_identifier(process)) g_subprocess_force_exit(process);
    g_object_unref(process);
  }
};

GSubprocess* spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env, bool no_display = false) {
  // Returns a reference the caller owns, or null after recording a failure; Child and wait_exit
  // both accept null.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
  // The program writes its PATH shims under HOME: never into the tester's.
  g_subprocess_launcher_setenv(launcher, "HOME", (cwd / "home").c_str(), TRUE);
  // Set after the default HOME and with overwriting on, so a HOME in `env` wins. The test started
  // from "/" needs that, as its default would be "/home".
  for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  if (no_display) g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  std::vector<const char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call, and the list must end in
  // a null pointer.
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
  // GLib notices the end of a child through the main loop, so the wait has to run it.
  if (!run_until([p] { return g_subprocess_get_identifier(p) == nullptr; }, seconds)) return -1;
  // A process killed by a signal also gives -1, so an expected 0 means that the program left by
  // its own exit.
  return g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : -1;
}

// A file that does not exist yet gives an empty list, which lets the tests poll for the first line
// of a report.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts the driver twice under one application id. The second must pass its arguments and its
// working directory to the first and end with status 0; the first writes down what it received and
// ends as well.
TEST(GtkShell, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  testkit::put_file(dir / "notes" / "a.md", "# a\n");
  const fs::path report = dir / "report.txt";
  // The process id keeps this run apart from another instance on the same bus.
  const std::string id = "app.kelo.test.secondlaunch" + std::to_string(getpid());
  const std::vector<std::pair<std::string, std::string>> env{{"KELO_TEST_APP_ID", id},
                                                             {"KELO_TEST_REPORT", report.string()},
                                                             {"HOME", (dir / "home").string()}};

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
  // The arguments arrive complete, the program's name included, while `files` holds just what
  // names an existing file: the flag, missing.md and the directory "notes" are left out. The
  // relative path is resolved against the second launch's directory, as the first one's would give
  // "/notes/a.md".
  EXPECT_EQ(handed["argv"], json({KELO_SHELL_DRIVER, "notes/a.md", "--some-flag", "missing.md", "notes"}));
  EXPECT_EQ(handed["cwd"], dir.string());
  EXPECT_EQ(handed["files"], json({(dir / "notes" / "a.md").string()}));
}

TEST(GtkShell, ScreenshotOfTheMainWindowShowsThePage) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path shot = dir / "main-window.png";
  // WebKit would keep its data under the program's name in the user's data
  // and cache directories; the shell gives it none to keep.
  const fs::path data = dir / "home" / ".local" / "share", cache = dir / "home" / ".cache";
  Child app{spawn({KELO_SHELL_DRIVER}, dir,
                  {{"KELO_TEST_APP_ID", "app.kelo.test.screenshot" + std::to_string(getpid())},
                   {"KELO_TEST_SCREENSHOT", shot.string()},
                   {"HOME", (dir / "home").string()},
                   {"XDG_DATA_HOME", data.string()},
                   {"XDG_CACHE_HOME", cache.string()}})};
  // The driver ends by itself in this mode, so its exit comes before the checks of what it left on
  // disk and of the picture.
  ASSERT_EQ(wait_exit(app.process, 180), 0);
  // WebKit would name its directories after the program, so that is the name looked for in both
  // places.
  const std::string program = fs::path(KELO_SHELL_DRIVER).filename().string();
  EXPECT_FALSE(fs::exists(data / program));
  EXPECT_FALSE(fs::exists(cache / program));

  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "no capture");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 1100);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 720);
  EXPECT_TRUE(desktop_test::shows_the_page(pixbuf)) << shot;
  g_object_unref(pixbuf);
  // Kept beside the test for a look by eye.
  std::error_code ignored;
  // A failed copy is ignored on purpose: the picture has been checked already and the copy proves
  // nothing.
  fs::copy_file(shot, fs::current_path() / "main-window.png", fs::copy_options::overwrite_existing, ignored);
}

// The diagnostics plugin's reveal, and the opener's, ask the desktop's file
// manager over the session bus: a stand-in FileManager1 receives the item's
// URI (for the opener, the item a link names).
TEST(GtkShell, RevealItemAsksTheFileManager) {
  static const char kIntrospection[] =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
      "</method></interface></node>";
  // Filled by the D-Bus callbacks, which run on this thread whenever run_until turns the loop, so
  // it needs no lock.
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
        // The format gives an iterator, which has to be freed, and a borrowed pointer to the
        // startup id, which must not be. The URIs below are borrowed too and are copied into the
        // vector.
        g_variant_get(params, "(as&s)", &it, &startup);
        for (const gchar* uri = nullptr; g_variant_iter_next(it, "&s", &uri);) r->uris.emplace_back(uri);
        g_variant_iter_free(it);
        // The caller waits for this answer; without it the blocking reveal would not return until
        // the call timed out.
        g_dbus_method_invocation_return_value(call, nullptr);
      },
      nullptr, nullptr, {}};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Registered before the name is requested, so that whoever sees the name on the bus already
  // finds the object behind it.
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
  // -1 stands for no answer yet, 1 for success and 0 for failure, so the wait below ends on either
  // result.
  std::thread caller([&] { outcome = desktop::reveal_in_file_manager(item) ? 1 : 0; });
  ASSERT_TRUE(run_until([&] { return outcome.load() != -1; }, 30));
  caller.join();
  EXPECT_EQ(outcome.load(), 1);
  // The directory's name has a space, so the URI holds "logs%20dir"; comparing with GLib's own
  // conversion checks the escaping as well.
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  EXPECT_EQ(received.uris, std::vector<std::string>{uri});

  {
    kelo::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
    desktop::HeadlessShell shell;
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    for (auto& p : desktop::framework::framework_plugins({desktop::framework::gtk_platform(), {}, {}}))
      builder.plugin(std::move(p));
    auto app = builder.build(std::move(*ctx), shell, rt);
    ASSERT_TRUE(app.has_value());
    // The expected URI further down is that of the directory and not of the link, so the command
    // has to follow the link before it asks.
    fs::create_directory_symlink(item, tmp.path() / "link");
    received.uris.clear();
    std::atomic<int> answered{-1};
    (*app)->invoke({"main", "main", desktop::CallOrigin::local_asset(), "opener", "reveal_item_in_dir",
                    nlohmann::json{{"path", (tmp.path() / "link").string()}}.dump()},
                   [&](desktop::IpcAnswer a) { answered = a.ok ? 1 : 0; });
    ASSERT_TRUE(run_until([&] { return answered.load() != -1; }, 30));
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(received.uris, std::vector<std::string>{uri});
    rt.shutdown();
  }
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
  // Turns the file log on for the driver, which would otherwise leave nothing to count.
  testkit::put_file(dir / "config" / KELO_TEST_PRODUCT_ID / "diagnostic-log.json", R"({"enabled":true})");
  const std::vector<std::pair<std::string, std::string>> env{
      {"KELO_TEST_FLOW", "idle"},
      {"KELO_TEST_APP_ID", "app.kelo.test.logorder" + std::to_string(getpid())},
      {"KELO_TEST_REPORT", report.string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()}};
  Child first{spawn({KELO_SHELL_DRIVER}, dir, env)};
  // The second launch has to meet a running instance, so it waits for the first line of the
  // report.
  ASSERT_TRUE(run_until([&] { return !read_lines(report).empty(); }, 180)) << "the first instance never came up";
  Child second{spawn({KELO_SHELL_DRIVER}, dir, env, true)};
  EXPECT_EQ(wait_exit(second.process, 120), 0);

  // Meanwhile the window's two focus gains reached the sync loop's counter.
  EXPECT_EQ(read_lines(report).at(1), "focus gains 2");

  std::ifstream log(dir / "data" / KELO_TEST_PRODUCT_ID / "logs" / "kelo.log");
  std::stringstream text;
  text << log.rdbuf();
  std::size_t started = 0;
  // Counts the matches by starting each search one character after the last. Both launches use the
  // same data directory, so a second start that logged would show up as a count of 2.
  for (std::size_t at = 0; (at = text.str().find("app_started", at)) != std::string::npos; ++at) ++started;
  EXPECT_EQ(started, 1u) << text.str();
}

// The environment of a flow run of the driver in `dir`, reporting to
// report.txt there.
std::vector<std::pair<std::string, std::string>> flow_env(const fs::path& dir, const std::string& flow,
                                                          const std::string& name) {
  // Two runs given the same directory and name share their data, configuration and report, which
  // is how a second run finds the vault of the first and appends its own line.
  return {{"KELO_TEST_FLOW", flow},
          {"KELO_TEST_APP_ID", "app.kelo.test." + name + std::to_string(getpid())},
          {"KELO_TEST_REPORT", (dir / "report.txt").string()},
          {"KELO_TEST_EXPORT_DIR", (dir / "export").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"KELO_LOG", "warn"}};
}

// Whether a vault's search index reached the disk under `data`.
bool search_index_written(const fs::path& data) {
  // Searches the whole tree, so the test does not depend on where a vault keeps its files.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "vault.search") return true;
  return false;
}

// The whole program over a page that drives it through window.kelo.invoke:
// a vault created, locked, unlocked, a note written, searched and restored to
// its first version, the vault exported; the exit persists the search index,
// so a second run unlocks the vault and finds the note at once.
TEST(GtkShell, DesktopFlowCreatesAVaultThatASecondRunUnlocks) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path report = dir / "report.txt";
  const auto env = flow_env(dir, "1", "flow");
  {
    // The inner block ends the first process object before the second starts; the exit status has
    // been awaited by then, so nothing is killed.
    Child first{spawn({KELO_SHELL_DRIVER}, dir, env)};
    ASSERT_EQ(wait_exit(first.process, 240), 0);
  }
  // The note came after the only lock: its index reached the disk at exit.
  EXPECT_TRUE(search_index_written(dir / "data"));
  {
    Child second{spawn({KELO_SHELL_DRIVER}, dir, env)};
    ASSERT_EQ(wait_exit(second.process, 240), 0);
  }
  const auto lines = read_lines(report);
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  // Compared as a whole, so a step of the flow that failed or is missing shows up in the report's
  // line. The second run starts from what is on disk: it must find one note, with the text
  // restored in run 1.
  EXPECT_EQ(first, json::parse(R"({"run":1,"locked":true,"unlocked":true,"found":true,
      "restored":"# Harbour\n\nlighthouse keeper\n","exported":1})")) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "export"));
  const json second = json::parse(lines[1]);
  EXPECT_EQ(second, json::parse(R"({"run":2,"notes":1,"restored":"# Harbour\n\nlighthouse keeper\n",
      "found":true})")) << lines[1];
}

// SIGTERM and SIGINT end the program through its ordinary exit, as closing
// its window does: the exit persists the search index of the note written
// after the only lock, and the status is 0.
TEST(GtkShell, QuitSignalsEndTheProgramThroughItsExit) {
  // Each signal gets a directory of its own, so an index left by the first cannot satisfy the
  // check for the second.
  for (const int signum : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(g_strsignal(signum));
    const testkit::TempDir tmp;
    const fs::path& dir = tmp.path();
    const fs::path report = dir / "report.txt";
    Child app{spawn({KELO_SHELL_DRIVER}, dir, flow_env(dir, "signal", "signal"))};
    // The report is written when the flow is done. A signal sent earlier could arrive before the
    // note exists, and then the index would prove nothing.
    ASSERT_TRUE(run_until([&] { return !read_lines(report).empty(); }, 240)) << "the flow never finished";
    ASSERT_EQ(json::parse(read_lines(report).at(0)).value("found", false), true) << read_lines(report).at(0);
    g_subprocess_send_signal(app.process, signum);
    // wait_exit gives -1 for a process that died of the signal itself, so 0 shows that the signal
    // was handled and led to the ordinary exit.
    EXPECT_EQ(wait_exit(app.process, 120), 0);
    // The note was written after the vault's only lock, so the exit is the step that has to bring
    // its index to disk.
    EXPECT_TRUE(search_index_written(dir / "data"));
  }
}

// A stand-in for the desktop's session manager on the test's bus: clients
// register, may inhibit the logout, and are told the session ends.
class SessionManager {
 public:
  // Puts two objects on the bus, the manager and the one client it hands out, and then asks for
  // the name. The objects come first so that a program finding the name can call at once. `owned`
  // turns true later, from the main loop, so a test must run the loop before it starts the
  // program.
  SessionManager() {
    static const char kXml[] =
        "<node><interface name='org.gnome.SessionManager'>"
        "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
        "<method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
        "<method name='UnregisterClient'><arg type='o' direction='in'/></method>"
        "</interface><interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* call, gpointer data) {
          auto* sm = static_cast<SessionManager*>(data);
          const std::string m = method;
          // Records each call to either object, in order of arrival, so that a test can wait for a
          // method by name.
          sm->calls.push_back(m);
          // Stays null for the methods that return nothing, which sends an empty answer.
          // RegisterClient gives the one client path, Inhibit a fixed cookie of 7, and IsInhibited
          // false.
          GVariant* answer = nullptr;
          if (m == "RegisterClient") answer = g_variant_new("(o)", kClientPath);
          if (m == "Inhibit") answer = g_variant_new("(u)", 7u);
          if (m == "IsInhibited") answer = g_variant_new("(b)", FALSE);
          g_dbus_method_invocation_return_value(call, answer);
        },
        nullptr, nullptr, {}};
    manager_ = g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager", node_->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
    // Served by the same function table as the manager; the method's name alone decides the
    // answer.
    client_ = g_dbus_connection_register_object(bus_, kClientPath, node_->interfaces[1], &vtable, this, nullptr,
                                                nullptr);
    name_ = g_bus_own_name_on_connection(
        bus_, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<SessionManager*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  // Takes the name away first, so that no new caller is led to objects about to disappear, and
  // releases the connection last because the steps before it use it.
  ~SessionManager() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_, client_);
    g_dbus_connection_unregister_object(bus_, manager_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }
  // Not copyable: the bus callbacks hold this object's address, and a copy would release the same
  // registrations a second time.
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // "QueryEndSession" or "EndSession", to the registered client.
  void tell(const char* signal) {
    // With no destination given, the signal goes to whoever listens on the client's path. The
    // payload is one number, the flags, sent as 0.
    g_dbus_connection_emit_signal(bus_, nullptr, kClientPath, "org.gnome.SessionManager.ClientPrivate", signal,
                                  g_variant_new("(u)", 0u), nullptr);
    // Sends the signal out now, without waiting for the main loop to run.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  bool called(const std::string& method) const {
    return std::find(calls.begin(), calls.end(), method) != calls.end();
  }

  // Set from the main loop once the bus has granted the name.
  bool owned = false;
  std::vector<std::string> calls;

 private:
  static constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint manager_ = 0, client_ = 0, name_ = 0;
};

// However the program is ended from outside (a signal, the session's end
// with or without the question before it), the page is asked to store what
// it holds and the exit waits for it: the note the page rewrites at each
// flush holds its text after the restart. Asked first, the logout is held
// off until the flush is done, and the end flushes again.
TEST(GtkShell, TheExitWaitsForThePagesFlush) {
  // One way to end the program: by a signal, or by the session's end when signum is 0. `stored` is
  // the text expected in the note after the restart, and it counts the flushes: being asked first
  // costs one flush, and the end then makes the second.
  struct Row {
    const char* name;
    int signum;  // 0: the session ends
    bool asked_first;
    const char* stored;
  } rows[] = {
      {"SIGTERM", SIGTERM, false, "stored at flush 1"},
      {"SIGHUP", SIGHUP, false, "stored at flush 1"},
      {"session end", 0, false, "stored at flush 1"},
      {"session end asked first", 0, true, "stored at flush 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const testkit::TempDir tmp;
    const fs::path& dir = tmp.path();
    const fs::path report = dir / "report.txt";
    SessionManager sm;
    // The program registers with the session manager while it starts, so the name must be on the
    // bus before it is launched.
    ASSERT_TRUE(run_until([&] { return sm.owned; }, 30));
    {
      Child app{spawn({KELO_SHELL_DRIVER}, dir, flow_env(dir, "flush", "flush"))};
      ASSERT_TRUE(run_until([&] { return !read_lines(report).empty(); }, 240)) << "the flow never finished";
      // Asserted before the program is ended, since the page can only store something at the exit
      // once its flush is in place.
      ASSERT_EQ(json::parse(read_lines(report).at(0)).value("flushReady", false), true) << read_lines(report).at(0);
      ASSERT_TRUE(sm.called("RegisterClient"));
      if (row.signum != 0) {
        g_subprocess_send_signal(app.process, row.signum);
      } else {
        if (row.asked_first) {
          sm.tell("QueryEndSession");
          // The release of the inhibitor marks the first flush as done. Sending EndSession earlier
          // would mix the two flushes and make the count in the note uncertain.
          ASSERT_TRUE(run_until([&] { return sm.called("Uninhibit"); }, 60));
          EXPECT_TRUE(sm.called("Inhibit"));
        }
        sm.tell("EndSession");
      }
      EXPECT_EQ(wait_exit(app.process, 120), 0);
    }
    {
      // Starts the program again in the same directory with the ordinary flow, which reads the
      // note back from disk and appends the second line of the report.
      Child again{spawn({KELO_SHELL_DRIVER}, dir, flow_env(dir, "1", "flush"))};
      ASSERT_EQ(wait_exit(again.process, 240), 0);
    }
    const auto lines = read_lines(report);
    ASSERT_EQ(lines.size(), 2u);
    // For SIGTERM the note must read "# Harbour", an empty line and "stored at flush 1". A missing
    // field gives an empty string, which fails the comparison instead of throwing.
    EXPECT_EQ(json::parse(lines[1]).value("restored", ""), std::string("# Harbour\n\n") + row.stored + "\n")
        << lines[1];
  }
}

}  // namespace

// The whole self-update as a person meets it: version 1 of the program asks
// the release host, installs version 2 over its own directory, ends through
// its ordinary exit and starts the new program with the same arguments.
TEST(GtkShell, SelfUpdateRestartsIntoTheNewProgram) {
  release_host::Host host;
  ASSERT_TRUE(host.start()) << "the release host did not start (openssl, minisign, python3)";
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path install = dir / "opt" / "kelo";
  fs::create_directories(install);
  const std::string program = fs::path(KELO_SHELL_DRIVER).filename().string();
  // The update replaces the installation directory, so the driver is copied into one of the test's
  // own and started from there.
  fs::copy_file(KELO_SHELL_DRIVER, install / program);
  release_host::put(install / "VERSION", "1");
  const fs::path report = dir / "report.txt";
  // The published version 2 is a small script in the program's place that appends its arguments to
  // the report. That makes the restart visible: started with "--from-test", it writes "restarted 2
  // --from-test".
  const auto entry = host.publish("kelo-2.tar", "2.0.0", 0, "k", true, program,
                                  "echo \"restarted 2 $*\" >> \"$KELO_TEST_REPORT\"");
  host.manifest(nlohmann::json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", entry}}}});
  release_host::put(dir / "k.pub", host.pubkey);
  const std::vector<std::pair<std::string, std::string>> env{
      {"KELO_TEST_FLOW", "update"},
      {"KELO_TEST_APP_ID", "app.kelo.test.update" + std::to_string(getpid())},
      {"KELO_TEST_REPORT", report.string()},
      {"KELO_TEST_UPDATE_BASE", host.base()},
      {"KELO_TEST_UPDATE_CA", host.ca().string()},
      {"KELO_TEST_UPDATE_KEY", (dir / "k.pub").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"KELO_LOG", "warn"}};
  Child first{spawn({(install / program).string(), "--from-test"}, dir, env)};
  ASSERT_EQ(wait_exit(first.process, 240), 0);
  // Exactly one entry, so the new program was started once and with the arguments of the old one.
  // The first program's status 0, checked above, shows that it left by its ordinary exit.
  EXPECT_EQ(read_lines(report), std::vector<std::string>{"restarted 2 --from-test"});
  EXPECT_EQ(release_host::slurp(install / "VERSION"), "2");
}

namespace {

// Runs `f` on a thread of its own while this thread's loop serves the
// selection, as the program's blocking-pool threads do.
template <class F>
auto while_looping(F f) {
  // The function runs on its own thread while this one keeps turning the loop. The shell's
  // clipboard calls block until this loop has served them, so calling them here directly would
  // wait for itself.
  auto pending = std::async(std::launch::async, std::move(f));
  EXPECT_TRUE(run_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30))
      << "the clipboard did not answer";
  // Waits for the function if it is still running, and passes on its result or an exception it
  // threw.
  return pending.get();
}

// xclip owns the selection as another application would, until someone
// else takes it.
void xclip_put(const std::string& bytes, const char* type = "UTF8_STRING") {
  // xclip stays in the background as the owner of the selection after it has read its input, so
  // pclose returns while the content remains available. A failed assertion here ends this helper
  // and marks the test as failed, but does not stop the test.
  const std::string command = std::string("xclip -selection clipboard -t ") + type + " -i";
  FILE* in = ::popen(command.c_str(), "w");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), in), bytes.size());
  ASSERT_EQ(::pclose(in), 0);
}

std::string xclip_get(const char* type = "UTF8_STRING") {
  // Needs the loop as well: once the shell owns the selection, xclip's request is answered by this
  // very process. The result is empty when nothing is on the clipboard, when the type is not
  // offered, or when xclip cannot be started.
  return while_looping([type] {
    const std::string command = std::string("xclip -selection clipboard -t ") + type + " -o 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    if (out == nullptr) return text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    ::pclose(out);
    return text;
  });
}

}  // namespace

// Puts different contents on the clipboard through another program and asks for the secret to be
// cleared each time. It must vanish when it is the whole content and stay untouched otherwise, and
// none of the attempts may write a log line.
TEST(GtkShell, ClipboardLosesTheSecretOnlyWhileItHoldsExactlyIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  kelo::runtime::Runtime runtime{{.workers = 1, .blocking = 1}};
  desktop::GtkShell shell(desktop::GtkShell::Options{});
  const std::string secret = "abandon ability able about above absent";
  // Returns the number of log lines captured during the attempt, so the expected 0 means it passed
  // in silence. The capture is created inside the function, on the thread that does the clearing.
  const auto clear = [&](const std::string& value) {
    return while_looping([&] {
      kelo_core::testing::LogCapture log;
      desktop::secret_clipboard::clipboard_clear_if_matches(runtime, shell, kelo::SecretString(value));
      return log.lines->size();
    });
  };

  xclip_put(secret);
  EXPECT_EQ(clear(secret), 0u);
  EXPECT_EQ(xclip_get(), "");

  // One extra character makes it a different text, so the comparison has to be of the whole
  // content and not of its beginning.
  xclip_put(secret + "\n");
  EXPECT_EQ(clear(secret), 0u);
  EXPECT_EQ(xclip_get(), secret + "\n");

  xclip_put("copied meanwhile");
  EXPECT_EQ(clear(secret), 0u);
  EXPECT_EQ(xclip_get(), "copied meanwhile");

  // The length is given because the bytes contain zeros, at which a plain C string would end: 8 +
  // 4 + 4 = 16. With an image on the clipboard there is no text to compare, so it has to survive.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  xclip_put(png, "image/png");
  EXPECT_EQ(clear(secret), 0u);
  EXPECT_EQ(xclip_get("image/png"), png);

  // What the shell sets, another program reads.
  const auto set = while_looping([&] { return shell.set_clipboard_text(kelo::SecretString(secret)); });
  EXPECT_TRUE(set);
  EXPECT_EQ(xclip_get(), secret);
  // Reads back through the shell what the shell itself has set, so this process is both the owner
  // and the reader of the selection.
  const auto read = while_looping([&] { return shell.clipboard_text(); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->view(), secret);
}
