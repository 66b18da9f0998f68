/*
 * Decides whether the windows should ask for protection against screen capture, and logs that the
 * request cannot be carried out on this platform. ScreenCaptureState holds the last request and
 * two opt-outs, one read through the host at startup and one from the command line; either opt-out
 * overrules the request. At startup the opt-outs are read first, then `init` makes the request and
 * shows the main window, which must already exist. Later changes go through `apply`, and bringing
 * the window back replays the stored request. Where the state is not managed, each path logs that
 * and picks its own fallback.
 */
#include "desktop/screen_capture.hpp"

#include <cctype>
#include <cstdlib>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/screen_capture_override.hpp"

namespace desktop::screen_capture {

namespace {

constexpr std::string_view kCaptureTarget = "kelo_desktop_lib::screen_capture";
constexpr std::string_view kCaptureMain = "main";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void state_absent(std::string_view message, std::string_view site) {
  kelo::log::warn(kCaptureTarget, message, {{"event", "screen_capture_state_absent"}, {"site", std::string(site)}});
}

}  // namespace

bool ScreenCaptureState::effective() const noexcept {
  return requested.load() && !file_disabled.load() && !via_flag.load();
}

std::string override_status_json(const ScreenCaptureState& state) {
  const bool disabled = state.file_disabled.load();
  const bool flag = state.via_flag.load();
  // The third value is the combined outcome: with the file opt-out false and the flag true it is
  // true. The current request plays no part in it.
  return kelo_core::screen_capture_override::to_json_text({disabled, flag, disabled || flag, false});
}

// An argument that starts with "kelo:", in any letter case and after any leading spaces, turns the
// flag off for the whole command line. That is why all arguments are checked for it first: the
// flag followed by " KELO:x" gives false. The flag itself must match exactly.
bool opt_out_in(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::size_t start = 0;
    while (start < arg.size() && std::isspace(static_cast<unsigned char>(arg[start]))) ++start;
    if (lower_ascii(std::string_view(arg).substr(start)).starts_with("kelo:")) return false;
  }
  for (const auto& arg : args)
    if (arg == kOptOutFlag) return true;
  return false;
}

bool flag_in_delivered_argv(const std::vector<std::string>& argv) {
  // With an empty list, `begin() + 1` below would point past the end. The first entry is the
  // program's own name and is skipped, so a list of one gives false.
  if (argv.empty()) return false;
  return opt_out_in(std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// Only resolves and logs the opt-outs; the caller has to put the returned flags into the
// ScreenCaptureState.
StartupFlags override_at_startup(App& app, const AppDirs& dirs, const std::vector<std::string>& argv) {
  StartupFlags flags;
  flags.via_flag = opt_out_in(argv);
  const auto host = desktop_host(app, dirs);
  const auto io = desktop_vault_io(app);
  flags.file_disabled = kelo_core::screen_capture_override::read_at_startup(*host, *io);
  kelo::log::info(kCaptureTarget, "",
                  {{"event", "screen_capture_override_resolved"},
                   {"file_disabled", flags.file_disabled},
                   {"via_flag", flags.via_flag},
                   {"site", "startup_init"}});
  return flags;
}

// Null, meaning the variable is unset, counts as no. " Yes " is trimmed and lowered to "yes" and
// gives true; "2" or blank text gives false.
bool frameless_requested(const char* value) {
  if (value == nullptr) return false;
  std::string_view text(value);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  const std::string v = lower_ascii(text);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

kelo::Result<void, WindowError> init(App& app) {
  if (!app.shell().find_window(kCaptureMain)) {
    kelo::log::error(kCaptureTarget, "the main window must exist before screen-capture protection starts", {});
    std::abort();
  }
  bool protect = true;
  if (const auto state = app.states().get<ScreenCaptureState>()) {
    // Each start requests protection anew; only the two opt-outs can lower the result.
    state->requested.store(true);
    protect = state->effective();
  } else {
    state_absent("screen-capture state not managed; applying the requested value unresolved", "startup_init");
  }
  // The request is made before the window is shown at the end, and a failure to drop the title bar
  // does not prevent the showing.
  apply_inner(app, kCaptureMain, protect, "startup_init");
  if (frameless_requested(std::getenv("KELO_FRAMELESS"))) {
    if (app.shell().set_window_decorated(kCaptureMain, false)) {
      kelo::log::info(kCaptureTarget, "", {{"event", "linux_frameless_enabled"}, {"site", "startup_init"}});
    } else {
      kelo::log::warn(kCaptureTarget, "main window keeps a client-side title bar",
                      {{"event", "linux_decorations_not_dropped"},
                       {"reason", "set_decorations_failed"},
                       {"site", "startup_init"}});
    }
  }
  return app.shell().show_window(kCaptureMain);
}

bool resolve(App& app, bool requested, std::string_view site) {
  const auto state = app.states().get<ScreenCaptureState>();
  if (!state) {
    state_absent("screen-capture state not managed; applying the requested value unresolved", site);
    return requested;
  }
  // The request is stored as it came, even when an opt-out overrules it, so it can be replayed
  // later.
  state->requested.store(requested);
  return requested && !state->via_flag.load() && !state->file_disabled.load();
}

bool mirror_effective(App& app, std::string_view site) {
  const auto state = app.states().get<ScreenCaptureState>();
  if (!state) {
    state_absent("screen-capture state not managed; protecting the detached window", site);
    // Without a state a detached window is protected even when the caller asked for no protection,
    // whereas `resolve` passes the caller's value through.
    return true;
  }
  return state->effective();
}

bool replay_target(App& app, std::string_view site) {
  const auto state = app.states().get<ScreenCaptureState>();
  if (!state) {
    state_absent("screen-capture state not managed; re-asserting protection", site);
    return true;
  }
  // This is the raw request and not the effective value, because show_protected feeds it back into
  // `resolve`, which stores it. With a request of true and the flag set, true is stored again and
  // false is applied; returning the effective value would overwrite the request with false.
  return state->requested.load();
}

bool main_window(App& app, std::string_view site) {
  if (app.shell().find_window(kCaptureMain)) return true;
  kelo::log::warn(kCaptureTarget, "",
                  {{"event", "screen_capture_protection_failed"},
                   {"site", std::string(site)},
                   {"reason", "window_not_found"}});
  return false;
}

void apply_inner(App& app, std::string_view label, bool protect, std::string_view site) {
  // The toolkit has no content protection: the request can only be made of
  // a window that exists, and is reported as not carried out.
  if (!app.shell().find_window(label)) {
    kelo::log::warn(kCaptureTarget, "",
                    {{"event", "screen_capture_protection_failed"},
                     {"platform", "linux"},
                     {"site", std::string(site)},
                     {"error_kind", "window_error"}});
    return;
  }
  kelo::log::warn(kCaptureTarget, "Screen-capture protection unavailable on Linux v0.1 (no portable API)",
                  {{"event", "screen_capture_protection_unsupported"},
                   {"platform", "linux"},
                   {"site", std::string(site)},
                   {"protect", protect}});
}

void apply(App& app, bool requested, std::string_view site) {
  // Resolved before the window check, so the request is remembered even if there is no main window
  // to apply it to.
  const bool effective = resolve(app, requested, site);
  if (!main_window(app, site)) return;
  apply_inner(app, kCaptureMain, effective, site);
  const auto detached = app.states().get<detached_window::DetachedWindowRegistry>();
  if (!detached) return;
  // The registry can list a label whose window is gone; it is skipped here, since apply_inner
  // would log it as a failure.
  for (const auto& label : detached->all_labels())
    if (app.shell().find_window(label)) apply_inner(app, label, mirror_effective(app, site), site);
}

void raise_sequence(App& app, std::string_view label, bool protect, std::string_view site) {
  // Asked for before the window is presented and again afterwards; the outcome of presenting does
  // not matter to the second request.
  apply_inner(app, label, protect, site);
  (void)app.shell().present_window(label);
  apply_inner(app, label, protect, site);
}

void show_protected(App& app, std::string_view site) {
  if (!main_window(app, site)) return;
  const bool effective = resolve(app, replay_target(app, site), site);
  raise_sequence(app, kCaptureMain, effective, site);
}

void on_second_launch(App& app, const std::vector<std::string>& argv) {
  if (const auto state = app.states().get<ScreenCaptureState>(); state && flag_in_delivered_argv(argv)) {
    // Set before the window is shown, so this launch already counts. A later launch without the
    // flag does not clear it.
    state->via_flag.store(true);
    kelo::log::info(kCaptureTarget, "", {{"event", "screen_capture_override_flag_relaunch"}, {"site", "single_instance_show"}});
  }
  show_protected(app, "single_instance_show");
}

}  // namespace desktop::screen_capture
