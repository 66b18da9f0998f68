// Keystroke to screen as the X server sees it: presses a key through XTEST
// with the pointer over a point of a window, and times, on the server's own
// clock, the key's press against the first change drawn into that window
// after it. Nothing in the program measured takes part, so its own probes
// cannot move the figure.
//
//   x_key_to_screen <window id> <x> <y> <keys> <interval ms>
//
// Prints one line per key: the milliseconds from press to drawn, or "none"
// when nothing was drawn within a second. A key is pressed only once the
// window has drawn nothing for 40 ms, and no sooner than the interval after
// the one before.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "x_events.hpp"

namespace {

constexpr int kQuietMs = 40;

struct Watch {
  Display* display;
  int damage_event;
  int xi_opcode;
};

// The server time of a raw key press, if `e` is one.
std::optional<Time> raw_press(const Watch& w, XEvent& e) {
  return x_events::raw_time(w.display, w.xi_opcode, e, XI_RawKeyPress);
}

using x_events::next_event;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <window id> <x> <y> <keys> <interval ms>\n", argv[0]);
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  const int keys = std::atoi(argv[4]);
  const int interval_ms = std::atoi(argv[5]);
  const auto opened = x_events::open_watch(window, XI_RawKeyPress);
  if (!opened) return 1;
  Display* d = opened->display;
  Watch w{d, opened->damage_event, opened->xi_opcode};
  // Without a window manager the key goes to the window under the pointer.
  XWarpPointer(d, None, window, 0, 0, 0, 0, x, y);
  const KeyCode key = XKeysymToKeycode(d, XK_x);
  XSync(d, False);

  for (int i = 0; i < keys; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // What the key before drew last must not count for this one: the press
    // waits until the window has drawn nothing for a while.
    while (next_event(d, kQuietMs) && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    }
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XFlush(d);
    std::optional<Time> pressed;
    std::optional<Time> drawn;
    while (!drawn) {
      auto e = next_event(d, 1000);
      if (!e) break;
      if (auto t = raw_press(w, *e)) {
        pressed = t;
      } else if (e->type == w.damage_event && pressed) {
        const auto* n = reinterpret_cast<const XDamageNotifyEvent*>(&*e);
        if (n->timestamp >= *pressed) drawn = n->timestamp;
      }
    }
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XFlush(d);
    if (drawn)
      std::printf("%lu\n", *drawn - *pressed);
    else
      std::printf("none\n");
    std::fflush(stdout);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(interval_ms));
  }
  XCloseDisplay(d);
  return 0;
}
