// What the X-server timing tools share: waiting for the next event, and the
// server's time of a raw input event.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <optional>

#include <poll.h>

namespace x_events {

// The next event within `ms`, or none.
inline std::optional<XEvent> next_event(Display* d, int ms) {
  if (XPending(d) == 0) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
  }
  XEvent e;
  XNextEvent(d, &e);
  return e;
}

// The server time of `e` when it is a raw XInput event of type `raw_type`
// (XI_RawKeyPress, XI_RawButtonPress).
inline std::optional<Time> raw_time(Display* d, int xi_opcode, XEvent& e, int raw_type) {
  if (e.xcookie.type != GenericEvent || e.xcookie.extension != xi_opcode) return std::nullopt;
  std::optional<Time> t;
  if (XGetEventData(d, &e.xcookie)) {
    if (e.xcookie.evtype == raw_type) t = static_cast<XIRawEvent*>(e.xcookie.data)->time;
    XFreeEventData(d, &e.xcookie);
  }
  return t;
}

}  // namespace x_events
