// The shell interface: what the application needs of a window system. The
// WebKitGTK backend implements it with real windows; HeadlessShell
// implements it with records, so every plugin is tested without a display.
//
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_config.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop {

// Who an event goes to: every window, or the window with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: every window

  static EventTarget all() { return {}; }
  static EventTarget window(std::string label) { return {std::move(label)}; }
  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

#define KELO_WINDOW_ERROR_KINDS(X)                                                        \
  X(InvalidLabel) /* empty, or a character outside letters, digits, "-", "/", ":", "_" */ \
  X(LabelTaken) /* a window with that label exists */                                     \
  X(NotFound)                                                                             \
  X(Backend) /* the window system refused */
enum class WindowError { KELO_WINDOW_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(WindowError e) noexcept;

struct WindowInfo {
  WindowConfig config;  // as created
  bool visible = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

bool is_valid_window_label(std::string_view label) noexcept;

// A window's outer frame, in physical pixels.
struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct MonitorInfo {
  std::string name;
  WindowPosition position;
  WindowSize size;  // physical pixels
  double scale_factor = 1.0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// What the window system says of a window now, beyond its configuration.
struct WindowFacts {
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  double scale_factor = 1.0;
  WindowPosition inner_position;  // the content area, physical pixels
  WindowSize inner_size;
  std::optional<MonitorInfo> monitor;  // the one it is on
  std::optional<std::string> theme;    // "light" or "dark", when known
  friend bool operator==(const WindowFacts&, const WindowFacts&) = default;
};

class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;

  // Creates the window `config.label`, shown when `config.visible`.
  virtual kelo::Result<void, WindowError> create_window(const WindowConfig& config) = 0;
  virtual kelo::Result<void, WindowError> show_window(std::string_view label) = 0;
  virtual kelo::Result<void, WindowError> hide_window(std::string_view label) = 0;
  // Unminimises, shows and focuses the window.
  virtual kelo::Result<void, WindowError> present_window(std::string_view label) = 0;
  // Loads the window's page again, as "window.location.reload()" would.
  virtual kelo::Result<void, WindowError> reload_window(std::string_view label) = 0;
  // Loads the window's page in a fresh view whose web process is its own,
  // and ends the old view with its process, so nothing the page held stays
  // in memory; what the old page hands over reaches the new one. Returns
  // once the new view is in place.
  virtual kelo::Result<void, WindowError> renew_window(std::string_view label) = 0;
  // Keeps or drops the window's frame and title bar.
  virtual kelo::Result<void, WindowError> set_window_decorated(std::string_view label, bool decorated) = 0;
  // The outer frame's top-left corner and size, set and read back.
  virtual kelo::Result<void, WindowError> set_window_position(std::string_view label, WindowPosition position) = 0;
  virtual kelo::Result<void, WindowError> set_window_size(std::string_view label, WindowSize size) = 0;
  virtual kelo::Result<WindowPosition, WindowError> window_position(std::string_view label) const = 0;
  virtual kelo::Result<WindowSize, WindowError> window_size(std::string_view label) const = 0;
  // `handler` runs once after the window is destroyed, whether by
  // destroy_window or by the user; it replaces an earlier one. It may run on
  // another thread than the destroying call, and after it has returned.
  virtual kelo::Result<void, WindowError> on_window_destroyed(std::string_view label,
                                                              std::function<void()> handler) = 0;
  // The label is free again afterwards.
  virtual kelo::Result<void, WindowError> destroy_window(std::string_view label) = 0;
  virtual std::optional<WindowInfo> find_window(std::string_view label) const = 0;
  // Labels of the existing windows, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;

  // A registry without a window system answers from the configuration and
  // the frame it keeps: not maximised, no monitor, no cursor.
  virtual kelo::Result<WindowFacts, WindowError> window_facts(std::string_view label) const;
  virtual std::vector<MonitorInfo> monitors() const { return {}; }
  virtual std::optional<WindowPosition> cursor_position() const { return std::nullopt; }
  virtual kelo::Result<void, WindowError> toggle_maximize(std::string_view label);
  // Lets the person move the window by the pointer held down now.
  virtual kelo::Result<void, WindowError> start_dragging(std::string_view label);
};

#define KELO_CAPTURE_FAILURE_KINDS(X)                                              \
  X(Dispatch)          /* the print could not be handed to the window system */ \
  X(ChannelClosed)     /* the completion went without a result */               \
  X(Timeout)           /* no result in time */                                  \
  X(NativePrintFailed) /* no file URI for the path, or the print failed */     \
  X(OutputMissing)     /* no PDF where the print wrote */                       \
  X(Unsupported)
enum class CaptureFailureKind { KELO_CAPTURE_FAILURE_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(CaptureFailureKind e) noexcept;

// How a print ended: nothing on success.
using PrintDone = std::function<void(std::optional<CaptureFailureKind>)>;

class Shell : public WindowRegistry {
 public:
  // Prints the window's page into the file `path` as PDF, with the print
  // system's default page setup and no dialog. Returns false at once when
  // the print could not be handed to the window system (`done` never runs
  // then); otherwise `done` runs exactly once, later, on any thread.
  virtual bool print_window_to_pdf(std::string_view label, const std::string& path, PrintDone done) = 0;

  // Hands an event, whose name is already validated, to the target's page(s).
  // Returns false when it could not; never throws. A window target that does
  // not exist is a failure.
  virtual bool deliver_event(const EventTarget& target, std::string_view event,
                             std::string_view payload_json) noexcept = 0;

  // The system clipboard (the CLIPBOARD selection, not the primary one) as
  // text: none when it is empty, holds no text or cannot be read. Blocks
  // until the owner answers: call it from a blocking-pool thread, never from
  // the window system's own.
  virtual std::optional<kelo::SecretString> clipboard_text() = 0;
  // Makes `text` the clipboard's content, whoever offered the old one; false
  // when that failed. Blocks like clipboard_text.
  virtual bool set_clipboard_text(const kelo::SecretString& text) = 0;
};

}  // namespace desktop
