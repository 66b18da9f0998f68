// The application behind the command-line bridge: each request of a bridge
// connection runs on the application's runtime while the connection's
// thread waits, over the managed states looked up afresh per call. Every
// write made through it is announced to all windows with
// "kelo://cli-notes-changed" (payload null).
//
// Thread safety: shared by all connection threads; keeps no state. Never
// call it from a runtime worker: it blocks until the work is done.
#pragma once

#include <memory>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/cli_bridge/dispatch.hpp"

namespace desktop::cli_bridge {

inline constexpr const char* kCliNotesChangedEvent = "kelo://cli-notes-changed";

std::shared_ptr<NoteLister> make_app_lister(App& app, AppDirs dirs);

}  // namespace desktop::cli_bridge
