// The "notes" commands whose bodies are the notes plugin's own: the snapshot
// on demand and the single-note exports; the notes handler hands them every
// name it does not answer itself.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

bool handle_notes_exports(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
