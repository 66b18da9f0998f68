/*
 * Tells whether the files of the unlocked vault are still there and still parse, by reading
 * vault.meta again from disk. The host-level probe picks the vault and its root, the root-level
 * one turns the read into a state, and to_json_text words it. Nothing is changed or decrypted.
 */
#include "kelo_core/vault_open.hpp"

#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {
using HealthState = StorageHealth::State;
using kelo_format::IoFailureKind;
}  // namespace

std::string to_json_text(const StorageHealth& health) {
  switch (health.state) {
    case HealthState::Healthy: return R"({"state":"healthy"})";
    case HealthState::NotUnlocked: return R"({"state":"not_unlocked"})";
    case HealthState::Evicted: return R"({"state":"evicted"})";
    case HealthState::Unopenable: return R"({"state":"unopenable"})";
    case HealthState::Unknown: break;
  }
  // Only Unknown carries the I/O kind, because only there did a failed look at the disk decide the
  // state.
  return R"({"state":"unknown","io_error_kind":")" + std::string(kelo_format::to_string(health.io)) + "\"}";
}

StorageHealth probe_storage_health_at(const kelo_format::VaultIo& io, const std::filesystem::path& root) {
  const auto bytes = io.read(root / "vault.meta");
  if (bytes) {
    // Other fills the I/O field here without meaning a failure; readers should look at it only
    // when the state is Unknown.
    return {protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes) ? HealthState::Healthy : HealthState::Unopenable,
            IoFailureKind::Other};
  }
  // A failure other than NotFound, such as a refused read, does not show that the file is gone, so
  // it must not be reported as Evicted.
  if (bytes.error() != IoFailureKind::NotFound) return {HealthState::Unknown, bytes.error()};
  const auto present = io.exists(root);
  if (!present) return {HealthState::Unknown, present.error()};
  // With vault.meta gone, the directory decides: still present, the vault cannot be opened; gone
  // as well, the whole vault has been taken away.
  return {*present ? HealthState::Unopenable : HealthState::Evicted, IoFailureKind::Other};
}

StorageHealth probe_storage_health(const HostCtx& host, const kelo_format::VaultIo& io,
                                   const VaultRuntimeState& state) {
  const auto id = state.active_vault_id();
  // A vault locked or switched since the id was taken is not probed.
  if (!id || state.slot_kind(*id) != SlotKind::Unlocked) return {HealthState::NotUnlocked, IoFailureKind::Other};
  const auto root = paths::vault_root_for_id_from_host(host, *id);
  if (!root) return {HealthState::Unknown, IoFailureKind::Other};
  return probe_storage_health_at(io, *root);
}

}  // namespace kelo_core::plugins::vault_unlock
