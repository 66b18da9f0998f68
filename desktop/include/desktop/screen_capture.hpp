// Screen-capture protection of the application's windows. Whether it is in
// effect comes from three flags: the device-wide override file
// ("screen-capture.json"), the command-line opt-out
// "--disable-screen-capture-protection" (at start or from a later launch),
// and the protection last requested (by the vault's preference, or by a
// lock). It is applied to the main window and every detached note window,
// re-asserted whenever the main window is raised, and served to the web UI
// by the "screen-capture" plugin.
//
// This platform's toolkit cannot keep a window out of screen captures: every
// request is still made and then logged as unsupported, and the override
// status says "supported": false. Every log record carries `site`, naming
// who asked.
//
// Thread safety: any thread; the state's flags are separate atomics.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"

namespace desktop::screen_capture {

inline constexpr std::string_view kOptOutFlag = "--disable-screen-capture-protection";

struct ScreenCaptureState {
  std::atomic<bool> file_disabled{false};
  std::atomic<bool> via_flag{false};
  std::atomic<bool> requested{true};

  // requested && !file_disabled && !via_flag
  bool effective() const noexcept;
};

// {"disabled":..,"via_flag":..,"effective":..,"supported":false}
std::string override_status_json(const ScreenCaptureState& state);

// The command-line rule over arguments: false when any, left-trimmed and
// lower-cased, starts with "kelo:"; else whether one is exactly the opt-out.
bool opt_out_in(const std::vector<std::string>& args);
// The rule over a later launch's arguments, its program path first.
bool flag_in_delivered_argv(const std::vector<std::string>& argv);

struct StartupFlags {
  bool file_disabled = false;
  bool via_flag = false;
  bool requested = true;
};
// The rule over this process's arguments and the override file (every
// problem reading it counts as not disabled); logged.
StartupFlags override_at_startup(App& app, const AppDirs& dirs, const std::vector<std::string>& argv);

// KELO_FRAMELESS, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool frameless_requested(const char* value);

// The main window's first protection, the frameless choice (KELO_FRAMELESS)
// and its showing; the window must exist. Fails when it cannot be shown.
kelo::Result<void, WindowError> init(App& app);

// Records `requested`; answers the effective value (with no managed state:
// `requested`, logged).
bool resolve(App& app, bool requested, std::string_view site);
// The effective value for a detached window, state unchanged (no state: true).
bool mirror_effective(App& app, std::string_view site);
// The recorded request (no state: true).
bool replay_target(App& app, std::string_view site);
// Whether "main" exists (logged when not).
bool main_window(App& app, std::string_view site);
// The protection request to one window, logged.
void apply_inner(App& app, std::string_view label, bool protect, std::string_view site);
// Records the request and applies the effective value to the main window and
// then every detached window; nothing at all without a main window.
void apply(App& app, bool requested, std::string_view site);
// Protection asserted, the window brought to the front, asserted again.
void raise_sequence(App& app, std::string_view label, bool protect, std::string_view site);
// Raises the main window with the recorded request.
void show_protected(App& app, std::string_view site);
// A later launch: its opt-out turns protection off for the rest of the
// process; the main window is raised in any case ("single_instance_show").
void on_second_launch(App& app, const std::vector<std::string>& argv);

}  // namespace desktop::screen_capture
