// The adapter of the "screen-capture" plugin: raising the main window with
// protection re-asserted, and reading or setting the device-wide override.
#include "desktop/screen_capture.hpp"
#include "kelo_core/screen_capture_override.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace capture = desktop::screen_capture;

bool handle_screen_capture(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "screen_capture_show_protected") {
    // The answer is null whatever the raise did; its outcome is not reported to the caller.
    inv.spawn([app = &inv.app()](Responder& r) {
      capture::show_protected(*app, "webview_reveal");
      r.resolve(nullptr);
    });
    return true;
  }
  if (c != "screen_capture_override_get" && c != "screen_capture_override_set") return false;
  ArgReader args(inv);
  const bool set = c == "screen_capture_override_set";
  // The `&&` keeps the reader from asking for "disabled" on a get, so a get without arguments is
  // not refused.
  const bool disabled = set && args.boolean("disabled");
  if (!args.ok()) return true;
  auto state = managed_or_fail<capture::ScreenCaptureState>(inv, "ScreenCaptureState");
  if (!state) return true;
  if (!set) {
    // A get is answered from the managed state alone and needs no call environment.
    inv.spawn([state](Responder& r) { r.resolve_text(capture::override_status_json(*state)); });
    return true;
  }
  auto e = call_env(inv, *o, Needs::Host);
  inv.spawn([e = *e, state, disabled](Responder& r) {
    namespace so = kelo_core::screen_capture_override;
    App& app = *e.app;
    // The callbacks through which the core reaches the shell: one stores the file's override in
    // the shared state, one reads whether a flag set it, and one applies protection again to the
    // target chosen by replay_target. They hold the state handle by value and the app by
    // reference, and the shell object lasts for this body.
    const so::ScreenCaptureShell shell{
        [state](bool value) { state->file_disabled.store(value); },
        [state] { return state->via_flag.load(); },
        [&app](std::string_view site) { capture::apply(app, capture::replay_target(app, site), site); },
    };
    answer(r, so::screen_capture_override_set(*e.host, *e.io, shell, disabled),
           [&](const so::ScreenCaptureOverrideAnswer& a) { r.resolve_text(so::to_json_text(a)); });
  });
  return true;
}

}  // namespace

Plugin screen_capture_plugin(Options o) {
  return make_plugin("screen-capture", std::move(o), handle_screen_capture);
}

}  // namespace desktop::plugins
