#include "kelo_core/vault_open.hpp"

#include "kelo/log/log.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

void finish_lock(VaultRuntimeState& state, VaultLifecycleHooks& hooks, Slot slot) {
  state.clear_pending_admission();
  kelo::log::info("kelo_core::plugins::vault_unlock::commands", "vault slot dropped; its key containers wipe themselves",
                  {{"event", "vault_locked"}, {"from_slot_kind", slot_log_name(slot.kind())}});
  slot = Slot{};  // its key containers wipe themselves
  hooks.teardown_on_slot_drop(state);
  hooks.apply_screen_capture(true, "lock_reset");
}

}  // namespace

void lock_from_host(VaultRuntimeState& state, VaultLifecycleHooks& hooks) {
  // A running sync cycle ends first, at its next request, and none starts
  // until the slot is gone: nothing of it lands in the vault after the lock.
  const auto ended = state.unguarded_work().end_all_for_lock();
  // Written while the vault's keys are still in the slot; the live flush
  // first, so the search entries it updates are persisted too.
  hooks.flush_live_sessions(state);
  hooks.persist_staged_workspace(state);
  hooks.persist_search_index(state);
  // Choosing and removing happen under one write lock (take_for_lock), so
  // an install racing with the lock either lands before it and is taken,
  // or finds the lock generation moved and is dropped.
  finish_lock(state, hooks, state.take_for_lock().second);
}

bool lock_from_host_if_idle(VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                            const std::function<bool()>& still_idle) {
  // A cycle is stopped only for a lock that looks due.
  if (!still_idle()) return false;
  const auto ended = state.unguarded_work().end_all_for_lock();
  hooks.flush_live_sessions(state);
  hooks.persist_staged_workspace(state);
  hooks.persist_search_index(state);
  auto taken = state.take_unlocked_if_idle(still_idle);
  if (!taken) return false;
  finish_lock(state, hooks, std::move(taken->second));
  return true;
}

void teardown_vault_features(VaultLifecycleHooks& hooks) {
  hooks.live_session_teardown_on_lock();
  hooks.zeroize_search_index();
  hooks.zeroize_spell();
  hooks.clear_staged_descriptor();
  hooks.pdf_export_teardown_on_lock();
  hooks.agent_teardown_on_lock();
  hooks.detached_windows_teardown_on_lock();
  hooks.clear_device_session_key();
  hooks.zeroize_vault_indices();
  hooks.zeroize_attachment_refs();
  hooks.abort_active_recording();
}

std::optional<UnguardedWork::LockHold> flush_before_switch(VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                           const VaultId& target) {
  const auto active = state.active_vault_id();
  if (!active || *active == target) return std::nullopt;
  std::optional<UnguardedWork::LockHold> ended(state.unguarded_work().end_all_for_lock());
  hooks.flush_live_sessions(state);
  hooks.persist_search_index(state);
  return ended;
}

void finish_vault_switch(VaultRuntimeState& state, VaultLifecycleHooks& hooks, const std::optional<VaultId>& prior,
                         const VaultId& target) {
  import_source::close_all(state);
  if (!prior || *prior == target) return;
  teardown_vault_features(hooks);
  state.evict_cached_label(*prior);
  state.evict_cached_icon(*prior);
}

}  // namespace kelo_core::plugins::vault_unlock
