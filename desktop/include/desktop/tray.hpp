// The meeting tray icon: shown while a meeting is recorded, its tooltip the
// time recorded so far, a click on it asks the web UI to stop the meeting
// ("meeting:tray-stop", payload null, to every window).
//
// The icon is a StatusNotifierItem on the session bus: the tray host's
// primary click (Activate) is the click that stops; SecondaryActivate,
// ContextMenu and Scroll do nothing; hidden is the status "Passive". It is
// created on the first show and kept for the process; a creation that fails
// (no bus, no StatusNotifierWatcher) is logged once per attempt and the
// next show tries again.
//
// Thread safety: any thread. The bus work runs on a thread of the icon's
// own, which also runs the click handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace desktop {
class App;
}

namespace desktop::tray {

inline constexpr const char* kTrayId = "meeting-session";

// "Meeting session · 0:59", "… · 1:00:00".
std::string elapsed_tooltip(std::uint64_t seconds);

// What the meeting recorder drives.
class MeetingTray {
 public:
  virtual ~MeetingTray() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Nothing before the first show.
  virtual void set_elapsed(std::uint64_t seconds) = 0;
};

class StatusNotifierTray final : public MeetingTray {
 public:
  struct Options {
    std::string bus_address;       // empty: the session bus
    std::string icon_name;         // the application's icon; empty: none
    std::function<void()> on_stop;  // the primary click
  };
  explicit StatusNotifierTray(Options options);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  void show() override;
  void hide() override;
  void set_elapsed(std::uint64_t seconds) override;

  // The bus name the icon is registered under; empty while none exists.
  std::string bus_name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A tray whose click emits "meeting:tray-stop" to every window of `app`.
std::shared_ptr<MeetingTray> meeting_tray(App& app, std::string bus_address = {});

// On the managed MeetingTray. The first show manages one on the session
// bus when none is; hide and set_elapsed do nothing without one.
void show(App& app);
void hide(App& app);
void set_elapsed(App& app, std::uint64_t seconds);

}  // namespace desktop::tray
