#include "kelo_core/lifecycle_hooks.hpp"

namespace kelo_core {

std::uint32_t effective_auto_lock_secs(std::optional<std::uint32_t> preference) noexcept {
  if (!preference) return 300;
  if (*preference < 30) return 30;
  if (*preference > 3600) return 3600;
  return *preference;
}

std::uint32_t VaultLifecycleHooks::effective_auto_lock_secs(
    std::optional<std::uint32_t> preference) {
  return kelo_core::effective_auto_lock_secs(preference);
}

SnapshotCaptureOutcome VaultLifecycleHooks::capture_snapshot_reporting(const SnapshotRequest&) {
  return SnapshotNothingCaptured{};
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
