// The bodies of the commands around the cycle, with the cycle's seams
// open for the tests.
//
// Thread safety: any worker.
#pragma once

#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_commands.hpp"
#include "plugins/sync/commands/status.hpp"
#include "plugins/sync/cycle/cycle.hpp"

namespace kelo_core::plugins::sync::status {

// Runs one cycle with a push requested and maps its outcome to a status;
// emits "sync://changed" after a cycle that changed something.
SyncRuntimeStatus sync_now_from_host(const CommandEnv& env, const cycle::CycleDeps& deps);

// sync_now with the given seams: the cell takes the live part of the
// status, and "sync://status-changed" follows every cycle.
std::string sync_now_with(const CommandEnv& env, SyncRuntimeStatusCell* cell, const cycle::CycleDeps& deps);

}  // namespace kelo_core::plugins::sync::status
