#include "desktop/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_message.hpp"
#include "bridge_script.hpp"
#include "bridge_worker.hpp"
#include "gtk_automation.hpp"
#include "recent_files.hpp"
#include "desktop/app.hpp"
#include "desktop/attachment_scheme.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop {
namespace {

constexpr const char* kBridgeHandler = "kelo";

// Runs `fn` on the GTK thread's main context, later; never waits.
void post_to_gtk(std::move_only_function<void()> fn) {
  using Fn = std::move_only_function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

// A fresh call token per webview: 32 random bytes as hex.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!kelo_core::rng::OsRng{}.try_fill_bytes(bytes)) {
    // Without the system source no token can be trusted; an empty one
    // matches no call, so the bridge stays closed.
    return {};
  }
  return kelo::hex::encode_lower(bytes);
}

// The web UI's own background (its body's) in light and in dark.
constexpr const char* kPageBackgroundLight = "#f7f7f8";
constexpr const char* kPageBackgroundDark = "#1b1c20";
// The print window's: WebKit prints the view's background under a page that
// paints none of its own, and paper is white.
constexpr const char* kPrintBackground = "#ffffff";
constexpr std::string_view kPrintWindowLabel = "pdf-export";

// The page keeps no state of its own, so WebKit keeps none either: an
// ephemeral context writes nothing under the user's data and cache
// directories, where WebKit would otherwise put its databases beside, not
// inside, the application's private ones.
WebKitWebContext* new_web_context() { return webkit_web_context_new_ephemeral(); }

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
  }
  return "other";
}

// A call's answer goes back as the reply's error message, marked as an
// answer, rather than as a JavaScript value: a value needs the JavaScript
// context the message came in, and keeping that context alive across a call
// that outlasts WebKit's own hold on it leaves two engines on the GTK thread,
// whose release crashed the program (seen after long unlocks under load).
// A text needs no context at all.
constexpr std::string_view kReplyMark = "kelo-reply:";

// A reply on its way to the GTK thread: it may hold note text, so it is
// wiped however it ends, sent or dropped with a main loop that stopped.
struct PendingReply {
  std::string text;
  explicit PendingReply(std::string t) : text(std::move(t)) {}
  PendingReply(PendingReply&& o) noexcept : text(std::move(o.text)) { kelo::wipe_string(o.text); }
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() { kelo::wipe_string(text); }
};

// `text` starts with kReplyMark already: no insert may outgrow its buffer.
void reply_on_gtk(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
  webkit_script_message_reply_unref(reply);
}

constexpr const char* kNotOurCall = "not a call of this page's bridge";

// The relay's message as text; the JavaScript copy is the page's to free.
std::string message_text(JSCValue* value) {
  char* raw = jsc_value_to_string(value);
  std::string text(raw != nullptr ? raw : "");
  if (raw != nullptr) kelo::secure_wipe(raw, text.size());
  g_free(raw);
  return text;
}

// The relay's flush: the page world runs its callbacks and answers; false
// from a document that is not the application's own page.
constexpr const char* kFlushCall = "return window.__keloFlush ? await window.__keloFlush() : false;";

// One page asked to store what it holds: `done` runs once, on the GTK
// thread, when the page answered or the limit passed, whichever comes first.
// Held by the script's callback and by the timer.
struct PageFlush {
  std::function<void(bool answered)> done;
  guint timer = 0;
  int holders = 2;
  std::string label;

  void finish(bool answered) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(answered);
  }
  void release() {
    if (--holders == 0) delete this;
  }

  static void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* f = static_cast<PageFlush*>(data);
    GError* error = nullptr;
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
      g_object_unref(v);
    // A page that threw, or one gone with its view, has nothing left to store.
    g_clear_error(&error);
    if (f->timer != 0) {
      g_source_remove(f->timer);
      f->timer = 0;
      f->release();
    }
    f->finish(true);
    f->release();
  }

  static gboolean on_limit(gpointer data) {
    auto* f = static_cast<PageFlush*>(data);
    f->timer = 0;
    kelo::log::warn("kelo_desktop_lib::webview", "", {{"event", "page_flush_timed_out"}, {"webview", f->label}});
    f->finish(false);
    f->release();
    return G_SOURCE_REMOVE;
  }
};

// The memory this process freed goes back to the system, which hands it out
// again zeroed: WebKit's own copies of what the page showed (its input
// method's text around the caret, the script messages it passed on) and
// ours, once wiped, stay in freed memory of its allocator or of the C
// library's until then. WebKit's allocator has no public call for it: its
// exported one is looked up, and skipped where the library has none.
void release_freed_memory() {
  using Release = void (*)();
  static const auto release =
      reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
  if (release) release();
  malloc_trim(0);
}

// What the page hands to the one that replaces it: a text, or null.
constexpr const char* kHandOverCall = "return window.__keloHandOver ? window.__keloHandOver() : null;";
// A page that does not answer in time hands nothing over.
constexpr guint kHandOverLimitMs = 2000;

// One window's view being replaced: `done` runs once, on the GTK thread,
// with what the old page handed over, when it answered or the limit passed.
// Held by the script's callback and by the timer.
struct HandOver {
  std::function<void(std::optional<std::string>)> done;
  guint timer = 0;
  int holders = 2;

  void finish(std::optional<std::string> text) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(std::move(text));
  }
  void release() {
    if (--holders == 0) delete this;
  }

  static void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* h = static_cast<HandOver*>(data);
    GError* error = nullptr;
    std::optional<std::string> text;
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      if (jsc_value_is_string(v)) {
        char* raw = jsc_value_to_string(v);
        if (raw != nullptr && std::strlen(raw) <= kMaxHandOverBytes) text = raw;
        g_free(raw);
      }
      g_object_unref(v);
    }
    g_clear_error(&error);  // a page that threw hands nothing over
    if (h->timer != 0) {
      g_source_remove(h->timer);
      h->timer = 0;
      h->release();
    }
    h->finish(std::move(text));
    h->release();
  }

  static gboolean on_limit(gpointer data) {
    auto* h = static_cast<HandOver*>(data);
    h->timer = 0;
    kelo::log::warn("kelo_desktop_lib::webview", "", {{"event", "page_hand_over_timed_out"}});
    h->finish(std::nullopt);
    h->release();
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

const char* first_frame_background(bool prefer_dark, std::string_view theme_name, std::string_view gtk_theme) noexcept {
  const bool dark = prefer_dark || theme_name.ends_with("-dark") || gtk_theme.ends_with(":dark");
  return dark ? kPageBackgroundDark : kPageBackgroundLight;
}

struct GtkShell::Impl {
  struct Window {
    Impl* impl;
    WindowConfig config;
    bool visible = false;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string token;
    // Web process restarts in quick succession, so a page that keeps
    // crashing it is not reloaded for ever.
    gint64 last_restart_us = 0;
    int quick_restarts = 0;
    std::optional<std::string> style_nonce;  // what this window's policy lets style elements carry
    std::function<void()> on_destroyed;      // posted to the loop once the window is gone
    std::uint64_t serial = 0;                // never reused, unlike the record's address
    bool closing = false;                    // a close waits for the page's flush
  };

  std::uint64_t next_serial = 1;

  Options options;
  std::thread::id gtk_thread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  std::atomic<App*> app{nullptr};
  // Work posted to the GTK thread checks it, so none runs after the shell
  // is gone (both sides are on the GTK thread).
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  mutable std::mutex mu;  // guards `windows`; GTK objects are touched on the GTK thread only
  std::vector<std::unique_ptr<Window>> windows;  // creation order
  // Last, so it stops (running what is queued) while the rest still stands.
  BridgeWorker bridge_worker;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  // Runs `fn` on the GTK thread and waits for its answer.
  template <class F>
  auto on_gtk(F fn) -> decltype(fn()) {
    if (on_gtk_thread()) return fn();
    std::promise<decltype(fn())> done;
    auto answer = done.get_future();
    post_to_gtk([&] { done.set_value(fn()); });
    return answer.get();
  }

  Window* find(std::string_view label) const {
    std::lock_guard lock(mu);
    for (const auto& w : windows)
      if (w->config.label == label) return w.get();
    return nullptr;
  }

  // Drops the record; the widgets are gone or going. Its destroyed handler
  // runs later on the loop, as after a close by the user.
  void forget(Window* w, bool notify = true) {
    std::function<void()> destroyed;
    {
      std::lock_guard lock(mu);
      destroyed = std::move(w->on_destroyed);
      std::erase_if(windows, [w](const auto& p) { return p.get() == w; });
    }
    if (notify && destroyed)
      // Not once the application is detached: the handler may refer to it.
      post_to_gtk([this, alive = std::weak_ptr<int>(alive), destroyed = std::move(destroyed)] {
        if (alive.lock() && app.load()) destroyed();
      });
  }

  Window* find_serial(std::uint64_t serial) const {
    std::lock_guard lock(mu);
    for (const auto& w : windows)
      if (w->serial == serial) return w.get();
    return nullptr;
  }

  // Asks the page of `w` to store what it holds; GTK thread.
  void flush_page(Window& w, std::function<void(bool)> done) {
    auto* f = new PageFlush{std::move(done), 0, 2, w.config.label};
    const auto limit = static_cast<guint>(std::max<std::int64_t>(1, options.page_flush_limit.count()));
    f->timer = g_timeout_add(limit, &PageFlush::on_limit, f);
    webkit_web_view_call_async_javascript_function(w.view, kFlushCall, -1, nullptr, kBridgeWorld, nullptr, nullptr,
                                                   &PageFlush::on_answer, f);
  }

  // The window manager's close (or the person's, through it): what the page
  // has not stored yet goes out first, then the window goes as before.
  static gboolean on_close_request(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->closing) return TRUE;
    w->closing = true;
    Impl* impl = w->impl;
    impl->flush_page(*w, [impl, serial = w->serial, alive = std::weak_ptr<int>(impl->alive)](bool) {
      if (!alive.lock()) return;
      if (Window* gone = impl->find_serial(serial)) impl->tear_down(gone);
    });
    return TRUE;
  }

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string host;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* h = g_uri_get_host(uri)) host = h;
      g_uri_unref(uri);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto page = page_response(host, path ? path : "", impl->options.assets,
                                     impl->policy_for(webkit_uri_scheme_request_get_web_view(request), path));
    if (!page) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(page->asset->size);
    GInputStream* stream = g_memory_input_stream_new_from_data(page->asset->data, size, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
    // Headers given replace the derived ones, so the type goes in as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->mime_type.c_str());
    if (page->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The label of the window whose view made a request; empty for a view of
  // no window of ours.
  std::string label_of(WebKitWebView* view) const {
    std::lock_guard lock(mu);
    for (const auto& w : windows)
      if (w->view == view && view != nullptr) return w->config.label;
    return {};
  }

  // Copies the label and the URI and returns; the answer comes back to the
  // GTK thread when it is built. The decrypted bytes go to WebKit as they
  // are (no copy the page could read as data) and are wiped once it lets
  // them go.
  static void serve_attachment(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    App* app = impl->app.load();
    if (!app) return finish_attachment(request, kelo_core::plugins::attachments::server_error());
    std::string label = impl->label_of(webkit_uri_scheme_request_get_web_view(request));
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    g_object_ref(request);
    handle_attachment_request(*app, std::move(label), uri ? uri : "",
                              [request](kelo_core::plugins::attachments::SchemeResponse r) {
                                post_to_gtk([request, r = std::move(r)]() mutable {
                                  finish_attachment(request, std::move(r));
                                  g_object_unref(request);
                                });
                              });
  }

  static void finish_attachment(WebKitURISchemeRequest* request, kelo_core::plugins::attachments::SchemeResponse r) {
    using Body = std::vector<std::uint8_t>;
    auto* body = new Body(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) {
                                                 auto* b = static_cast<Body*>(p);
                                                 kelo::secure_wipe(b->data(), b->size());
                                                 delete b;
                                               },
                                               body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The window's policy for a response to `path`; a request no window of
  // ours made gets no nonce.
  std::string policy_for(WebKitWebView* view, const char* path) const {
    std::optional<std::string> nonce;
    {
      std::lock_guard lock(mu);
      for (const auto& w : windows)
        if (w->view == view && view != nullptr) nonce = w->style_nonce;
    }
    return page_policy(options.content_security_policy, options.script_hashes, path ? path : "", nonce);
  }

  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, kNotOurCall);
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    w->impl->bridge_worker.post(
        [impl = w->impl, text = message_text(value), token = w->token, label = w->config.label, reply]() mutable {
          impl->take_call(std::move(text), token, label, reply);
        });
    return TRUE;
  }

  // On the bridge worker: parses the relay's message, then hands the call to
  // the application, which checks it before anything runs.
  void take_call(std::string text, const std::string& token, const std::string& label,
                 WebKitScriptMessageReply* reply) {
    auto answer = [reply](IpcAnswer a) {
      PendingReply text(bridge_reply(a, kReplyMark));
      kelo::wipe_string(a.json);  // may hold note text
      post_to_gtk([reply, text = std::move(text)] { reply_on_gtk(reply, text.text); });
    };
    BridgeIntake intake;
    try {
      intake = take_bridge_message(text, token, label);
    } catch (...) {  // out of memory for the parse
      intake.answer = IpcAnswer{false, shell_error_json(ShellError::CommandFailed)};
    }
    kelo::wipe_string(text);
    if (intake.answer) return answer(std::move(*intake.answer));
    if (!intake.call) {
      post_to_gtk([reply] {
        webkit_script_message_reply_return_error_message(reply, kNotOurCall);
        webkit_script_message_reply_unref(reply);
      });
      return;
    }
    if (App* a = app.load())
      a->invoke(std::move(*intake.call), std::move(answer));
    else
      answer({false, shell_error_json(ShellError::CommandDropped)});
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (navigation::decide(uri ? uri : "", w->config.label, w->impl->options.refusal_log)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Closed by the window manager or the application: the label is free
  // again. The view is still alive here (children go after the handlers).
  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    w->impl->forget(w);
  }

  // The page's bridge script goes into the top frame of the application's
  // own pages only; the relay into every frame of them, in its own world,
  // which alone holds the message handler. Documents of any other origin get
  // neither: no `window.kelo`, no token, no way to post to the shell.
  static void install_bridge(WebKitUserContentManager* content, Window& w,
                             const std::optional<std::string>& handed_over) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::kelo", G_CALLBACK(on_call), &w);
    const std::string pages = page_origin() + "/*";
    const char* const allow[] = {pages.c_str(), nullptr};
    const std::string script = bridge_script(w.token, w.style_nonce.value_or(""), handed_over);
    WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    const std::string relay_source = bridge_relay_script();
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
  }

  // A dead web process leaves the window on its last frame: the page is
  // loaded anew, and learns its lock state from the back end as after an
  // idle lock. Three deaths each within 10 s of the last reload stop that.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const gint64 now = g_get_monotonic_time();
    const bool quick = w->last_restart_us && now - w->last_restart_us < 10 * G_USEC_PER_SEC;
    w->quick_restarts = quick ? w->quick_restarts + 1 : 0;
    const bool reload = w->quick_restarts < 3;
    kelo::log::warn("kelo_desktop_lib::webview",
                    reload ? "web process ended; reloading the page" : "web process keeps ending; page left as is",
                    {{"event", "web_process_terminated"},
                     {"reason", termination_reason(reason)},
                     {"webview", w->config.label},
                     {"reload", reload}});
    if (!reload) return;
    w->last_restart_us = now;
    webkit_web_view_load_uri(view, page_url(w->config.page).c_str());
  }

  static gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  // Until the page paints, window and view show its background rather than
  // the theme's light one; the view offers no browser menu (Back, Reload).
  static const char* background_of(const Window& w) {
    if (w.config.label == kPrintWindowLabel) return kPrintBackground;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_widget_get_settings(w.window), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme, nullptr);
    const char* env = g_getenv("GTK_THEME");
    const char* colour = first_frame_background(prefer_dark, theme ? theme : "", env ? env : "");
    g_free(theme);
    return colour;
  }

  static void dress_window(Window& w) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + background_of(w) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  static void dress_view(Window& w, WebKitWebView* view) {
    GdkRGBA background{};
    gdk_rgba_parse(&background, background_of(w));
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  }

  // A view of `w`'s page, not yet in its window: the bridge with the
  // window's token and nonce (and what the page before it handed over), the
  // init script, the settings, the policies and, when automated, the flag a
  // WebDriver session follows. Each is a view of its own, never a related
  // one, so WebKit gives it a web process of its own.
  WebKitWebView* make_view(Window& w, const std::optional<std::string>& handed_over) {
    const WindowConfig& c = w.config;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content, w, handed_over);
    if (!c.init_script.empty()) {
      const std::string pages = page_origin() + "/*";
      const char* const allow[] = {pages.c_str(), nullptr};
      WebKitUserScript* init = webkit_user_script_new(c.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, init);
      webkit_user_script_unref(init);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation", options.automation, nullptr));
    g_object_ref_sink(view);
    g_object_unref(content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, c.javascript);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    if (options.automation) automation::close_destroys_window(view, w.window);
    dress_view(w, view);
    return view;
  }

  // Puts `view` (one reference held) into `w`'s window and loads the page.
  void place_view(Window& w, WebKitWebView* view) {
    {
      std::lock_guard lock(mu);
      w.view = view;
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
    g_object_unref(view);  // the window holds it
    webkit_web_view_load_uri(view, page_url(w.config.page).c_str());
  }

  // The page of `w` goes with its web process, so nothing it held stays in
  // memory: what it hands over is asked for first, a new view with a fresh
  // token takes its place, and the old one is destroyed, which ends its
  // process. `done` runs on the GTK thread once the new view is in (or the
  // window is gone).
  void renew(Window& w, std::function<void()> done) {
    auto* h = new HandOver{};
    h->done = [this, serial = w.serial, done = std::move(done),
               alive = std::weak_ptr<int>(alive)](std::optional<std::string> text) {
      if (alive.lock())
        if (Window* now = find_serial(serial)) swap_view(*now, text);
      if (done) done();
    };
    h->timer = g_timeout_add(kHandOverLimitMs, &HandOver::on_limit, h);
    webkit_web_view_call_async_javascript_function(w.view, kHandOverCall, -1, nullptr, kBridgeWorld, nullptr,
                                                   nullptr, &HandOver::on_answer, h);
  }

  void swap_view(Window& w, const std::optional<std::string>& handed_over) {
    WebKitWebView* old = w.view;
    g_signal_handlers_disconnect_by_data(old, &w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(old), &w);
    {
      std::lock_guard lock(mu);
      w.token = new_token();
    }
    WebKitWebView* view = make_view(w, handed_over);
    gtk_widget_destroy(GTK_WIDGET(old));
    place_view(w, view);
    gtk_widget_show(GTK_WIDGET(view));
    // What WebKit held for the old page is let go as its process ends, and
    // the pages of its allocator empty as what lay beside it goes too.
    release_freed_memory();
    for (const guint seconds : {2u, 10u})
      g_timeout_add_seconds(seconds, [](gpointer) -> gboolean {
        release_freed_memory();
        return G_SOURCE_REMOVE;
      }, nullptr);
    kelo::log::info("kelo_desktop_lib::webview", "the page was loaded in a fresh web process",
                    {{"event", "webview_renewed"}, {"webview", w.config.label}});
  }

  void build(Window& w) {
    const WindowConfig& c = w.config;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, c.title.c_str());
    gtk_window_set_default_size(gw, static_cast<gint>(c.width), static_cast<gint>(c.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (c.min_width || c.min_height) {
      geometry.min_width = static_cast<gint>(c.min_width.value_or(0));
      geometry.min_height = static_cast<gint>(c.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      geometry.max_width = static_cast<gint>(c.max_width.value_or(G_MAXINT16));
      geometry.max_height = static_cast<gint>(c.max_height.value_or(G_MAXINT16));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(gw, c.resizable);
    gtk_window_set_decorated(gw, c.decorations);
    gtk_window_set_deletable(gw, c.closable);
    gtk_window_set_skip_taskbar_hint(gw, c.skip_taskbar);
    gtk_window_set_keep_above(gw, c.always_on_top);
    gtk_window_set_keep_below(gw, c.always_on_bottom);
    gtk_window_set_accept_focus(gw, c.focusable);
    gtk_window_set_focus_on_map(gw, c.focus);
    if (c.visible_on_all_workspaces) gtk_window_stick(gw);
    if (c.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (c.maximized) gtk_window_maximize(gw);
    if (c.fullscreen) gtk_window_fullscreen(gw);
    if (options.application) gtk_window_set_application(gw, options.application);

    g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), &w);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), &w);
    w.window = window;
    dress_window(w);
    place_view(w, make_view(w, std::nullopt));
    if (c.visible) gtk_widget_show_all(window);
  }

  // Disconnects first, so no callback sees the record after it is gone.
  void tear_down(Window* w, bool notify = true) {
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    GtkWidget* window = w->window;
    forget(w, notify);
    gtk_widget_destroy(window);
  }

  // Acts on the window `label` on the GTK thread and records its visibility.
  kelo::Result<void, WindowError> change(std::string_view label, void (*act)(GtkWidget*), bool visible) {
    return on_gtk([&]() -> kelo::Result<void, WindowError> {
      Window* w = find(label);
      if (!w) return kelo::err(WindowError::NotFound);
      act(w->window);
      std::lock_guard lock(mu);
      w->visible = visible;
      return {};
    });
  }

  void deliver_on_gtk(const std::vector<std::string>& labels, const std::string& event, const std::string& payload) {
    for (const auto& label : labels) {
      Window* w = find(label);
      if (!w) continue;
      // The relay passes events on to a document of the page origin only.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "e", "s", event.c_str());
      g_variant_dict_insert(&args, "p", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(
          w->view, "if (window.__keloDeliver) window.__keloDeliver(e, p);", -1, g_variant_dict_end(&args),
          kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    }
  }
};

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->context = new_web_context();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), &Impl::serve_page, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Secure, so the pages are a secure context; CORS-enabled, so their own
  // fetches of assets work.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Attachments: secure, and CORS-enabled so the page origin the answers
  // name may read them; the handler decides which views are served.
  const std::string attachments(kAttachmentScheme);
  webkit_web_context_register_uri_scheme(impl_->context, attachments.c_str(), &Impl::serve_attachment, impl_.get(),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, attachments.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, attachments.c_str());
  if (impl_->options.automation)
    automation::allow(impl_->context, [impl = impl_.get()]() -> WebKitWebView* {
      const Impl::Window* w = impl->find("main");
      return w ? w->view : nullptr;
    });
}

GtkShell::~GtkShell() {
  detach();
  for (;;) {
    Impl::Window* w = nullptr;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->windows.empty()) break;
      w = impl_->windows.back().get();
    }
    impl_->tear_down(w, false);  // the application is detached: nobody to tell
  }
  g_object_unref(impl_->context);
}

void GtkShell::attach(App& app) { impl_->app.store(&app); }
void GtkShell::detach() {
  impl_->app.store(nullptr);
  // A call already handed to the application finishes before it may go;
  // one that waits for the GTK thread is served meanwhile.
  const bool on_gtk = impl_->on_gtk_thread();
  impl_->bridge_worker.quiesce([on_gtk] {
    if (on_gtk)
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
  });
}

kelo::Result<void, WindowError> GtkShell::create_window(const WindowConfig& config) {
  if (!is_valid_window_label(config.label)) return kelo::err(WindowError::InvalidLabel);
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = nullptr;
    {
      std::lock_guard lock(impl_->mu);
      for (const auto& existing : impl_->windows)
        if (existing->config.label == config.label) return kelo::err(WindowError::LabelTaken);
      auto record = std::make_unique<Impl::Window>();
      record->impl = impl_.get();
      record->config = config;
      record->visible = config.visible;
      record->token = new_token();
      record->style_nonce = new_style_nonce();
      record->serial = impl_->next_serial++;
      w = record.get();
      impl_->windows.push_back(std::move(record));
    }
    impl_->build(*w);
    return {};
  });
}

kelo::Result<void, WindowError> GtkShell::show_window(std::string_view label) {
  return impl_->change(label, gtk_widget_show_all, true);
}

kelo::Result<void, WindowError> GtkShell::present_window(std::string_view label) {
  return impl_->change(
      label,
      [](GtkWidget* window) {
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
      },
      true);
}

kelo::Result<void, WindowError> GtkShell::hide_window(std::string_view label) {
  return impl_->change(label, gtk_widget_hide, false);
}

namespace {

// The one completion of a print, taken by whichever of its signals comes
// first: WebKit emits "failed" before "finished" when a print fails.
struct PrintSlot {
  std::mutex mu;
  PrintDone done;
  std::string uri;  // the file printed to
  void complete(std::optional<CaptureFailureKind> outcome) {
    PrintDone taken;
    {
      std::lock_guard lock(mu);
      taken = std::move(done);
      done = nullptr;
    }
    if (taken) taken(outcome);
  }
};

// GTK's file backend registers its printer under the translated name, so
// the English one finds nothing in another language.
std::string file_printer_name() { return g_dgettext("gtk30", "Print to File"); }

}  // namespace

bool GtkShell::print_window_to_pdf(std::string_view label, const std::string& path, PrintDone done) {
  return impl_->on_gtk([&]() -> bool {
    Impl::Window* w = impl_->find(label);
    if (!w || !w->view) return false;
    auto slot = std::make_shared<PrintSlot>();
    slot->done = std::move(done);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
      g_clear_error(&error);
      slot->complete(CaptureFailureKind::NativePrintFailed);
      return true;
    }
    // GTK's file printer adds the file it wrote (the export's temporary)
    // to the desktop's recently used list once the print is done.
    slot->uri = uri;
    recent_files::keep_out(slot->uri);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, file_printer_name().c_str());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    // The paper the print system gives, with margins that keep the text clear
    // of the footer stamped later: its baseline sits 28 pt (about 10 mm)
    // above the bottom edge, 56.7 pt (20 mm) in from each side.
    GtkPageSetup* page = gtk_page_setup_new();
    gtk_page_setup_set_top_margin(page, 18, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(page, 22, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(page, 20, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(page, 20, GTK_UNIT_MM);
    webkit_print_operation_set_page_setup(op, page);
    g_object_unref(page);
    using Slot = std::shared_ptr<PrintSlot>;
    g_signal_connect_data(
        op, "failed",
        G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer p) {
          (*static_cast<Slot*>(p))->complete(CaptureFailureKind::NativePrintFailed);
        }),
        new Slot(slot), [](gpointer p, GClosure*) { delete static_cast<Slot*>(p); }, GConnectFlags{});
    g_signal_connect_data(
        op, "finished",
        G_CALLBACK(+[](WebKitPrintOperation* op, gpointer p) {
          recent_files::keep_out((*static_cast<Slot*>(p))->uri);
          (*static_cast<Slot*>(p))->complete(std::nullopt);
          g_object_unref(op);  // the reference taken at the start
        }),
        new Slot(slot), [](gpointer p, GClosure*) { delete static_cast<Slot*>(p); }, GConnectFlags{});
    webkit_print_operation_print(op);
    return true;
  });
}

kelo::Result<void, WindowError> GtkShell::reload_window(std::string_view label) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    webkit_web_view_reload(w->view);
    return {};
  });
}

kelo::Result<void, WindowError> GtkShell::renew_window(std::string_view label) {
  auto finished = std::make_shared<std::promise<kelo::Result<void, WindowError>>>();
  auto answer = finished->get_future();
  const bool waits = !impl_->on_gtk_thread();
  auto start = [impl = impl_.get(), label = std::string(label), finished] {
    Impl::Window* w = impl->find(label);
    if (!w || !w->view) return finished->set_value(kelo::err(WindowError::NotFound));
    impl->renew(*w, [finished] { finished->set_value({}); });
  };
  if (!waits) {
    start();
    if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return answer.get();
    return {};
  }
  post_to_gtk(std::move(start));
  // The hand-over has its own limit; a loop that stopped never answers.
  if (answer.wait_for(std::chrono::milliseconds(kHandOverLimitMs) + std::chrono::seconds(10)) !=
      std::future_status::ready)
    return kelo::err(WindowError::Backend);
  return answer.get();
}

kelo::Result<void, WindowError> GtkShell::set_window_decorated(std::string_view label, bool decorated) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    gtk_window_set_decorated(GTK_WINDOW(w->window), decorated ? TRUE : FALSE);
    return {};
  });
}

namespace {

// Physical pixels over the toolkit's logical ones.
int window_scale(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// The decorations around the client area, in logical pixels: what the
// outer frame adds to the size GTK sets and reports.
std::pair<int, int> frame_extra(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !gtk_widget_get_mapped(window)) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {std::max(0, frame.width - gdk_window_get_width(gdk)), std::max(0, frame.height - gdk_window_get_height(gdk))};
}

}  // namespace

kelo::Result<void, WindowError> GtkShell::set_window_position(std::string_view label, WindowPosition position) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    const int scale = window_scale(w->window);
    gtk_window_move(GTK_WINDOW(w->window), position.x / scale, position.y / scale);
    return {};
  });
}

kelo::Result<void, WindowError> GtkShell::set_window_size(std::string_view label, WindowSize size) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    const int scale = window_scale(w->window);
    const auto [extra_w, extra_h] = frame_extra(w->window);
    // GTK sizes the client area and takes nothing below one pixel.
    const auto logical = [scale](std::uint32_t px, int extra) {
      const auto v = static_cast<std::int64_t>(px / static_cast<std::uint32_t>(scale)) - extra;
      return static_cast<int>(std::clamp<std::int64_t>(v, 1, G_MAXINT16));
    };
    gtk_window_resize(GTK_WINDOW(w->window), logical(size.width, extra_w), logical(size.height, extra_h));
    return {};
  });
}

kelo::Result<WindowPosition, WindowError> GtkShell::window_position(std::string_view label) const {
  return impl_->on_gtk([&]() -> kelo::Result<WindowPosition, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    const int scale = window_scale(w->window);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    return WindowPosition{x * scale, y * scale};
  });
}

kelo::Result<WindowSize, WindowError> GtkShell::window_size(std::string_view label) const {
  return impl_->on_gtk([&]() -> kelo::Result<WindowSize, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    const int scale = window_scale(w->window);
    const auto [extra_w, extra_h] = frame_extra(w->window);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return WindowSize{static_cast<std::uint32_t>(std::max(0, width + extra_w) * scale),
                      static_cast<std::uint32_t>(std::max(0, height + extra_h) * scale)};
  });
}

namespace {

MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo m;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {r.x * scale, r.y * scale};
  m.size = {static_cast<std::uint32_t>(std::max(0, r.width) * scale),
            static_cast<std::uint32_t>(std::max(0, r.height) * scale)};
  m.scale_factor = scale;
  return m;
}

}  // namespace

kelo::Result<WindowFacts, WindowError> GtkShell::window_facts(std::string_view label) const {
  return impl_->on_gtk([&]() -> kelo::Result<WindowFacts, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    GtkWindow* window = GTK_WINDOW(w->window);
    WindowFacts facts;
    const int scale = window_scale(w->window);
    facts.scale_factor = scale;
    facts.maximized = gtk_window_is_maximized(window) != FALSE;
    facts.focused = gtk_window_is_active(window) != FALSE;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      const GdkWindowState state = gdk_window_get_state(gdk);
      facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      facts.inner_position = {x * scale, y * scale};
      if (GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window), gdk))
        facts.monitor = monitor_info(m);
    }
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    facts.inner_size = {static_cast<std::uint32_t>(std::max(0, width) * scale),
                        static_cast<std::uint32_t>(std::max(0, height) * scale)};
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      facts.theme = dark ? "dark" : "light";
    }
    return facts;
  });
}

std::vector<MonitorInfo> GtkShell::monitors() const {
  return impl_->on_gtk([&] {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary) out.push_back(monitor_info(primary));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m != primary) out.push_back(monitor_info(m));
    }
    return out;
  });
}

std::optional<WindowPosition> GtkShell::cursor_position() const {
  return impl_->on_gtk([&]() -> std::optional<WindowPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return WindowPosition{x, y};
  });
}

kelo::Result<void, WindowError> GtkShell::toggle_maximize(std::string_view label) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    GtkWindow* window = GTK_WINDOW(w->window);
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return {};
  });
}

kelo::Result<void, WindowError> GtkShell::start_dragging(std::string_view label) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return kelo::err(WindowError::Backend);
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

kelo::Result<void, WindowError> GtkShell::on_window_destroyed(std::string_view label, std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  for (const auto& w : impl_->windows)
    if (w->config.label == label) {
      w->on_destroyed = std::move(handler);
      return {};
    }
  return kelo::err(WindowError::NotFound);
}

kelo::Result<void, WindowError> GtkShell::destroy_window(std::string_view label) {
  return impl_->on_gtk([&]() -> kelo::Result<void, WindowError> {
    Impl::Window* w = impl_->find(label);
    if (!w) return kelo::err(WindowError::NotFound);
    impl_->tear_down(w);
    return {};
  });
}

std::optional<WindowInfo> GtkShell::find_window(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& w : impl_->windows)
    if (w->config.label == label) return WindowInfo{w->config, w->visible};
  return std::nullopt;
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> labels;
  for (const auto& w : impl_->windows) labels.push_back(w->config.label);
  return labels;
}

std::optional<kelo::SecretString> GtkShell::clipboard_text() {
  return impl_->on_gtk([]() -> std::optional<kelo::SecretString> {
    // Waits in a nested loop for the owner, which may be this process.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::nullopt;
    const std::size_t size = std::strlen(text);
    kelo::SecretString copy{std::string_view(text, size)};
    kelo::secure_wipe(text, size);
    g_free(text);
    return copy;
  });
}

bool GtkShell::set_clipboard_text(const kelo::SecretString& text) {
  return impl_->on_gtk([&text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    return true;
  });
}

bool GtkShell::deliver_event(const EventTarget& target, std::string_view event,
                             std::string_view payload_json) noexcept {
  try {
    std::vector<std::string> labels;
    {
      std::lock_guard lock(impl_->mu);
      for (const auto& w : impl_->windows)
        if (!target.label || w->config.label == *target.label) labels.push_back(w->config.label);
    }
    if (target.label && labels.empty()) return false;
    post_to_gtk([impl = impl_.get(), alive = std::weak_ptr<int>(impl_->alive), labels = std::move(labels),
                 e = std::string(event), p = std::string(payload_json)] {
      if (alive.lock()) impl->deliver_on_gtk(labels, e, p);
    });
    return true;
  } catch (...) {
    return false;
  }
}

bool GtkShell::flush_pages() {
  std::vector<Impl::Window*> open;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& w : impl_->windows) open.push_back(w.get());
  }
  struct Count {
    int waiting = 0;
    bool all_answered = true;
  };
  auto count = std::make_shared<Count>();
  for (Impl::Window* w : open) {
    ++count->waiting;
    impl_->flush_page(*w, [count](bool answered) {
      --count->waiting;
      count->all_answered = count->all_answered && answered;
    });
  }
  // Each flush ends by its answer or its timer, both sources of this loop.
  while (count->waiting > 0) g_main_context_iteration(nullptr, TRUE);
  return count->all_answered;
}

GtkWidget* GtkShell::gtk_window(std::string_view label) const {
  const Impl::Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

WebKitWebView* GtkShell::webview(std::string_view label) const {
  const Impl::Window* w = impl_->find(label);
  return w ? w->view : nullptr;
}

}  // namespace desktop
