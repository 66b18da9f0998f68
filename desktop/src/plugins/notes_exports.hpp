// The "notes" commands whose bodies are the notes plugin's own: the snapshot
// on demand and the single-note exports; the notes plugin dispatches over
// these rows after its own.
#pragma once

#include <span>

#include "plugins/adapter.hpp"

namespace desktop::plugins {

std::span<const CommandRow> notes_export_rows();

// The environment of a command that runs no hook: the managed hooks when the
// call took them, else hooks that do nothing.
kelo_core::CommandEnv env_of(const CallEnv& e, kelo_core::NoopHooks& none);

}  // namespace desktop::plugins
