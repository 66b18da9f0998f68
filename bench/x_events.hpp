// What the X-server timing tools share: waiting for the next event, and the
// server's time of a raw input event.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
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

// The event numbers a tool watches by.
struct Opened {
  Display* display;
  int damage_event;  // XDamageNotify's
  int xi_opcode;
};

// Opens the display, asks for every raw XInput event of type `raw_type` and
// for the drawing done into `window`; none (said why) when the display or
// one of DAMAGE, XInput and XTEST is not there.
inline std::optional<Opened> open_watch(Window window, int raw_type) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no display\n");
    return std::nullopt;
  }
  Opened o{d, 0, 0};
  int error_base = 0;
  int event_base = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(d, &o.damage_event, &error_base) ||
      !XQueryExtension(d, "XInputExtension", &o.xi_opcode, &event_base, &error_base) ||
      !XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the server lacks DAMAGE, XInput or XTEST\n");
    XCloseDisplay(d);
    return std::nullopt;
  }
  o.damage_event += XDamageNotify;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, raw_type);
  XIEventMask events{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(d, DefaultRootWindow(d), &events, 1);
  XDamageCreate(d, window, XDamageReportRawRectangles);
  return o;
}

}  // namespace x_events
