// A feature that reaches up, through a door and through a private header of
// a sync room, and defines a seam that another folder owns: the check must
// name all three.
#include "kelo_core/live.hpp"
#include "plugins/sync/cycle/note_queue.hpp"

namespace kelo::core {

void VaultLifecycleHooks::teardown_on_slot_drop(VaultRuntimeState&) {}

}  // namespace kelo::core
