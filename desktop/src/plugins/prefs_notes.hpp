// The "prefs" commands of the note, date, folder, calendar and attachment
// settings, and of the screen-capture, auto-lock, rate-limit, icon, label,
// developer-mode and device-name settings; the preference plugin's handler
// hands them every name it does not answer itself.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

// True when the command is one of these (the call is then answered).
bool handle_prefs_notes(const Options& o, Invocation& inv);
bool handle_prefs_security(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
