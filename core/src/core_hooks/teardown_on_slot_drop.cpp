// The default teardown of a dropped vault slot: close the session's import
// sources, clear the person session, then the per-feature teardowns in their
// fixed order. The desktop keeps this body. It is defined here, above every
// feature it tears down, while the hooks it belongs to sit on the ground.
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core {

void VaultLifecycleHooks::teardown_on_slot_drop(VaultRuntimeState& state) {
  plugins::vault_unlock::import_source::close_all(state);
  // The returned key pair is dropped (wiped) at once.
  (void)state.clear_person_session();
  plugins::vault_unlock::teardown_vault_features(*this);
  plugins::sync::state::forget_remembered_records();
}

}  // namespace kelo_core
