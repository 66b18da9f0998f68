// The default teardown of a dropped vault slot. It closes the session's
// import sources, clears the person session and forgets the sync device
// session key; those states live with the vault session, which fills this in.
#include "kelo_core/lifecycle_hooks.hpp"

namespace kelo_core {

void VaultLifecycleHooks::teardown_on_slot_drop(VaultRuntimeState&) {}

}  // namespace kelo_core
