/*
 * Reports whether the active vault's vault.meta can still be read and parsed, without using a key.
 * An unlocked vault's directory is resolved first and then probed, and the resulting state can be
 * written as JSON text.
 */
#include "kelo_core/plugins/vault_unlock/storage_health.hpp"

#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {
using State = StorageHealth::State;
using kelo_format::IoFailureKind;
}  // namespace

std::string to_json_text(const StorageHealth& health) {
  switch (health.state) {
    case State::Healthy: return R"({"state":"healthy"})";
    case State::NotUnlocked: return R"({"state":"not_unlocked"})";
    case State::Evicted: return R"({"state":"evicted"})";
    case State::Unopenable: return R"({"state":"unopenable"})";
    // Leaves the switch for the return below, since this is the one state whose text carries an
    // I/O kind.
    case State::Unknown: break;
  }
  return R"({"state":"unknown","io_error_kind":")" + std::string(kelo_format::to_string(health.io)) + "\"}";
}

StorageHealth probe_storage_health_at(const kelo_format::VaultIo& io, const std::filesystem::path& root) {
  const auto bytes = io.read(root / "vault.meta");
  if (bytes) {
    return {protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes) ? State::Healthy : State::Unopenable,
            IoFailureKind::Other};
  }
  // Only NotFound says that the file is gone; other failures leave the question open and keep
  // their kind.
  if (bytes.error() != IoFailureKind::NotFound) return {State::Unknown, bytes.error()};
  // With vault.meta missing, the directory decides: still there gives Unopenable, gone as well
  // gives Evicted.
  const auto present = io.exists(root);
  if (!present) return {State::Unknown, present.error()};
  return {*present ? State::Unopenable : State::Evicted, IoFailureKind::Other};
}

StorageHealth probe_storage_health(const HostCtx& host, const kelo_format::VaultIo& io,
                                   const VaultRuntimeState& state) {
  const auto id = state.active_vault_id();
  // A vault locked or switched since the id was taken is not probed.
  if (!id || state.slot_kind(*id) != SlotKind::Unlocked) return {State::NotUnlocked, IoFailureKind::Other};
  const auto root = paths::vault_root_for_id_from_host(host, *id);
  if (!root) return {State::Unknown, IoFailureKind::Other};
  return probe_storage_health_at(io, *root);
}

}  // namespace kelo_core::plugins::vault_unlock
