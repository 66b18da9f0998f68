// A click to the screen that shows what it asked for, as the X server sees
// it: clicks a point of a window through XTEST and times, on the server's
// own clock, the button's press against the last change drawn into a
// rectangle of that window before the rectangle first shows a given picture
// (a note's opening lines, taken once at rest). Nothing in the program
// measured takes part, so its own probes cannot move the figure.
//
//   x_click_to_screen <window id> <away x> <away y> <to x> <to y>
//                     <rect x> <rect y> <rect w> <rect h> <clicks>
//
// First clicks `to` and waits for the window to come to rest, taking the
// rectangle's picture then as the one wanted; then, per timed click, clicks
// `away` and waits for rest (so the rectangle shows something else), then
// clicks `to` and prints the milliseconds from its press to the drawing
// that completed the wanted picture, or "none" after five seconds. A
// picture counts as the wanted one when at most 1 in 200 of its pixels
// differ (a caret or a blink is not text).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "x_events.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Rect {
  int x, y, w, h;
};

struct Watch {
  Display* display;
  Window window;
  int damage_event;
  int xi_opcode;
  Rect rect;
};

using x_events::next_event;

std::optional<Time> raw_press(const Watch& w, XEvent& e) {
  return x_events::raw_time(w.display, w.xi_opcode, e, XI_RawButtonPress);
}

// The damage's server time when it touches the rectangle.
std::optional<Time> damage_in_rect(const Watch& w, const XEvent& e) {
  if (e.type != w.damage_event) return std::nullopt;
  const auto* n = reinterpret_cast<const XDamageNotifyEvent*>(&e);
  const Rect& r = w.rect;
  if (n->area.x >= r.x + r.w || n->area.y >= r.y + r.h || n->area.x + n->area.width <= r.x ||
      n->area.y + n->area.height <= r.y)
    return std::nullopt;
  return n->timestamp;
}

std::vector<std::uint32_t> picture(const Watch& w) {
  const Rect& r = w.rect;
  XImage* img = XGetImage(w.display, w.window, r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
  std::vector<std::uint32_t> px;
  if (img == nullptr) return px;
  px.reserve(static_cast<std::size_t>(r.w) * r.h);
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) px.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)));
  XDestroyImage(img);
  return px;
}

bool same_picture(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  return differ * 200 <= a.size();
}

// Waits until the window has drawn nothing for `quiet_ms`, at most `max_ms`.
void wait_rest(Display* d, int quiet_ms, int max_ms) {
  const auto start = Clock::now();
  while (next_event(d, quiet_ms) && Clock::now() - start < std::chrono::milliseconds(max_ms)) {
  }
}

void click(const Watch& w, int x, int y) {
  XWarpPointer(w.display, None, w.window, 0, 0, 0, 0, x, y);
  XTestFakeButtonEvent(w.display, 1, True, CurrentTime);
  XTestFakeButtonEvent(w.display, 1, False, CurrentTime);
  XFlush(w.display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr,
                 "usage: %s <window id> <away x> <away y> <to x> <to y> <rect x> <rect y> <rect w> <rect h> <clicks>\n",
                 argv[0]);
    return 2;
  }
  const int away_x = std::atoi(argv[2]);
  const int away_y = std::atoi(argv[3]);
  const int to_x = std::atoi(argv[4]);
  const int to_y = std::atoi(argv[5]);
  const Rect rect{std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9])};
  const int clicks = std::atoi(argv[10]);
  if (rect.w <= 0 || rect.h <= 0) {
    std::fprintf(stderr, "empty rectangle\n");
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const auto opened = x_events::open_watch(window, XI_RawButtonPress);
  if (!opened) return 1;
  Display* d = opened->display;
  Watch w{d, window, opened->damage_event, opened->xi_opcode, rect};
  XSync(d, False);

  click(w, to_x, to_y);
  wait_rest(d, 500, 10'000);
  const auto wanted = picture(w);
  click(w, away_x, away_y);
  wait_rest(d, 500, 10'000);
  if (same_picture(picture(w), wanted)) {
    std::fprintf(stderr, "the rectangle shows the same after the click away\n");
    return 1;
  }

  for (int i = 0; i < clicks; ++i) {
    click(w, away_x, away_y);
    wait_rest(d, 300, 10'000);
    click(w, to_x, to_y);
    std::optional<Time> pressed;
    std::optional<Time> last_drawn;
    std::optional<Time> shown;
    const auto start = Clock::now();
    while (!shown && Clock::now() - start < std::chrono::seconds(5)) {
      auto e = next_event(d, 1000);
      if (!e) continue;
      if (auto t = raw_press(w, *e)) {
        pressed = t;
        continue;
      }
      const auto t = damage_in_rect(w, *e);
      if (!t || !pressed || *t < *pressed) continue;
      last_drawn = t;
      // The picture is taken after every drawing the server did before it;
      // those drawings' events come ahead of its reply, so the last of them
      // is the one that completed it.
      if (XPending(d) > 0) continue;
      const auto now = picture(w);
      while (XEventsQueued(d, QueuedAlready) > 0) {
        XEvent more;
        XNextEvent(d, &more);
        if (auto m = damage_in_rect(w, more)) last_drawn = m;
      }
      if (same_picture(now, wanted)) shown = last_drawn;
    }
    if (shown)
      std::printf("%lu\n", *shown - *pressed);
    else
      std::printf("none\n");
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
