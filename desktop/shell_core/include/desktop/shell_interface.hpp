// The shell interface: what the application needs of a window system. The
// WebKitGTK backend implements it with real windows; HeadlessShell
// implements it with records, so every plugin is tested without a display.
//
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_config.hpp"
#include "kelo/result.hpp"

namespace desktop {

// Who an event goes to: every window, or the window with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: every window

  static EventTarget all() { return {}; }
  static EventTarget window(std::string label) { return {std::move(label)}; }
  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

enum class WindowError {
  InvalidLabel,  // empty, or a character outside letters, digits, "-", "/", ":", "_"
  LabelTaken,    // a window with that label exists
  NotFound,
  Backend,  // the window system refused
};

std::string_view to_string(WindowError e) noexcept;

struct WindowInfo {
  WindowConfig config;  // as created
  bool visible = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

bool is_valid_window_label(std::string_view label) noexcept;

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
  // Keeps or drops the window's frame and title bar.
  virtual kelo::Result<void, WindowError> set_window_decorated(std::string_view label, bool decorated) = 0;
  // The label is free again afterwards.
  virtual kelo::Result<void, WindowError> destroy_window(std::string_view label) = 0;
  virtual std::optional<WindowInfo> find_window(std::string_view label) const = 0;
  // Labels of the existing windows, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;
};

class Shell : public WindowRegistry {
 public:
  // Hands an event, whose name is already validated, to the target's page(s).
  // Returns false when it could not; never throws. A window target that does
  // not exist is a failure.
  virtual bool deliver_event(const EventTarget& target, std::string_view event,
                             std::string_view payload_json) noexcept = 0;
};

}  // namespace desktop
