// The default teardown of a dropped vault slot: close the session's import
// sources, clear the person session, then the per-feature teardowns in their
// fixed order. The desktop keeps this body.
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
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

void VaultLifecycleHooks::hydrate_note_indices(VaultRuntimeState& state) {
  hydrate_attachment_refs(state);
  hydrate_search_index(state);
}

void VaultLifecycleHooks::flush_live_sessions(VaultRuntimeState&) {}
void VaultLifecycleHooks::index_pulled_note(VaultRuntimeState&, std::string_view, std::string_view) {}

void VaultLifecycleHooks::persist_staged_workspace(VaultRuntimeState&) {}

// The sync device identity keeps this device's signing key for the session;
// it forgets it here once it exists.
void VaultLifecycleHooks::clear_device_session_key() {}

}  // namespace kelo_core
