// The adapters of the theme library and of the editor and appearance
// setters, called by the "themes" and "prefs" handlers.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

// "themes_list", "themes_read", "themes_export", "themes_import",
// "themes_delete"; false for any other name.
bool handle_themes_library(const Options& o, Invocation& inv);
// The editor and appearance setters of "prefs"; false for any other name.
bool handle_prefs_look(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
