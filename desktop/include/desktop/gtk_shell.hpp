// GtkShell: the shell interface on GTK 3 and WebKitGTK. Each window holds one
// webview (labelled as its window) showing a page of the page scheme, with
// the page bridge, given to the application's own pages only: calls reach
// App::invoke with the window's label and the origin of the frame that sent
// them; events reach the page's listeners. Every navigation passes the
// navigation policy. The views keep no website data, show the page's
// background before it paints, offer no browser menu, and reload their page
// when their web process dies. A window renewed (at a lock) gets a fresh view
// in a web process of its own in place of the old one, which ends with its
// process; what the old page handed over reaches the new page through the
// bridge, and with automation on the new view is one a WebDriver session
// finds as a new window. A window the window manager closes first
// asks its page to store what it holds, and goes once it has (or after
// `page_flush_limit`).
//
// Thread safety: construct, destroy and use the GTK accessors on the GTK
// thread (the one that runs the main loop). The Shell members may be called
// from any thread: window operations from another thread wait for the GTK
// thread, so they must not be called from a thread the GTK thread waits on;
// event delivery never waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/navigation.hpp"
#include "desktop/page_policy.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/shell_interface.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop {

class App;

// The colour a main or note window shows until its page paints: the page's
// own background in the light or dark the view will give it, so the first
// frame is the colour of the screen that follows. The view draws dark when
// GTK prefers a dark variant, the theme's name ends in "-dark", or the
// GTK_THEME override ends in ":dark".
const char* first_frame_background(bool prefer_dark, std::string_view theme_name, std::string_view gtk_theme) noexcept;

class GtkShell final : public Shell {
 public:
  struct Options {
    AssetLookup assets;  // what the page scheme serves
    // The configured policy: with the script hashes and each window's own
    // style nonce added, sent with every HTML page and script.
    std::string content_security_policy;
    navigation::RefusalLog refusal_log = navigation::log_refusal;
    // When set, every window belongs to it, so the application runs while a
    // window is open.
    GtkApplication* application = nullptr;
    ScriptHashes script_hashes;  // of the scripts `assets` serves
    // WebDriver may drive the views (the program was started for it): they
    // are created as controlled by automation, a session gets the main
    // window's view, and closing a view destroys its window.
    bool automation = false;
    // How long a page may take to store what it holds when asked (see
    // flush_pages); the window or the exit waits no longer.
    std::chrono::milliseconds page_flush_limit{10000};
  };

  explicit GtkShell(Options options);
  ~GtkShell() override;  // destroys the windows left
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Where page calls go. Until attached (and after detach), calls are
  // answered as dropped.
  void attach(App& app);
  void detach();

  kelo::Result<void, WindowError> create_window(const WindowConfig& config) override;
  kelo::Result<void, WindowError> show_window(std::string_view label) override;
  kelo::Result<void, WindowError> hide_window(std::string_view label) override;
  kelo::Result<void, WindowError> destroy_window(std::string_view label) override;
  // In physical pixels, the outer frame (decorations included once mapped).
  kelo::Result<void, WindowError> set_window_position(std::string_view label, WindowPosition position) override;
  kelo::Result<void, WindowError> set_window_size(std::string_view label, WindowSize size) override;
  kelo::Result<WindowPosition, WindowError> window_position(std::string_view label) const override;
  kelo::Result<WindowSize, WindowError> window_size(std::string_view label) const override;
  // The handler is posted to the loop after the window is gone.
  kelo::Result<void, WindowError> on_window_destroyed(std::string_view label, std::function<void()> handler) override;
  std::optional<WindowInfo> find_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool deliver_event(const EventTarget& target, std::string_view event,
                     std::string_view payload_json) noexcept override;
  // WebKit's print operation into a file, through GTK's file printer.
  bool print_window_to_pdf(std::string_view label, const std::string& path, PrintDone done) override;
  // Both run on the GTK thread while the caller waits.
  std::optional<kelo::SecretString> clipboard_text() override;
  bool set_clipboard_text(const kelo::SecretString& text) override;

  // Brings the window to the front (unminimised, shown, focused).
  kelo::Result<void, WindowError> present_window(std::string_view label) override;
  kelo::Result<void, WindowError> reload_window(std::string_view label) override;
  // Waits for the GTK thread (and the old page's hand-over, within a bound of
  // its own) unless called on it; there it starts the renewal and returns.
  kelo::Result<void, WindowError> renew_window(std::string_view label) override;
  kelo::Result<void, WindowError> set_window_decorated(std::string_view label, bool decorated) override;
  kelo::Result<WindowFacts, WindowError> window_facts(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<WindowPosition> cursor_position() const override;
  kelo::Result<void, WindowError> toggle_maximize(std::string_view label) override;
  kelo::Result<void, WindowError> start_dragging(std::string_view label) override;

  // Asks every window's page to store what it holds (the bridge's flush
  // callbacks) and runs the GTK loop until each has answered or
  // `page_flush_limit` has passed; true when all answered. For the exit,
  // once the loop has ended: a window the window manager closes is flushed
  // the same way before it goes. GTK thread only.
  bool flush_pages();

  // GTK thread only; null when there is no such window.
  GtkWidget* gtk_window(std::string_view label) const;
  WebKitWebView* webview(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
