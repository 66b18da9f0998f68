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

}  // namespace kelo_core
