/*
 * Passes one attachment id, with the managed vault state, to refresh_attachment_docs on the hooks;
 * nothing happens when the state is absent or the managed hooks are not CoreHooks.
 */
#include "desktop/plugins/notes/attachment_docs.hpp"

#include "desktop/app.hpp"
#include "kelo_core/core_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop::search_sync {

void refresh_attachment_docs_for(App& app, std::string_view attachment_id) {
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  const auto hooks = std::dynamic_pointer_cast<kelo_core::CoreHooks>(app.states().get<kelo_core::VaultLifecycleHooks>());
  if (!state || !hooks) return;
  hooks->refresh_attachment_docs(*state, attachment_id);
}

}  // namespace desktop::search_sync
