// The X11 half of auto-lock's idle source, kept out of the unity batches:
// Xlib's macros (Status, Bool, None, ...) would leak into the other sources.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <memory>
#include <optional>

#include "desktop/auto_lock.hpp"

namespace desktop::auto_lock {

namespace {

class X11IdleSource final : public IdleSource {
 public:
  std::optional<std::chrono::milliseconds> desktop_idle() override {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<std::chrono::milliseconds> idle;
    int event_base = 0;
    int error_base = 0;
    const int screen = DefaultScreen(display);
    if (screen < ScreenCount(display) && XScreenSaverQueryExtension(display, &event_base, &error_base)) {
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(display, RootWindow(display, screen), info) != 0)
          idle = std::chrono::milliseconds(info->idle);
        XFree(info);
      }
    }
    XCloseDisplay(display);
    return idle;
  }
};

}  // namespace

std::unique_ptr<IdleSource> x11_idle_source() { return std::make_unique<X11IdleSource>(); }

}  // namespace desktop::auto_lock
