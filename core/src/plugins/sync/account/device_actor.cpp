/*
 * Looks up the id this installation edits a vault under, in the vault's sync state first and in
 * the person record second, and passes it to the note layer.
 */
#include "plugins/sync/account/device_actor.hpp"

#include "kelo_core/notes.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/account/state.hpp"

namespace kelo_core::plugins::sync::device_actor {

std::optional<DeviceId16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const std::filesystem::path& vault_dir) {
  auto record = state::read_sync_state(io, vault_dir);
  if (record) {
    if (record->device_id_hex) return devices::hex16(*record->device_id_hex);
  } else if (record.error() != config::SyncConfigError::from_io(kelo_format::IoFailureKind::NotFound)) {
    // Stops here because an unreadable record may hold an id; falling back could author under a
    // different one.
    return std::nullopt;
  }
  return from_person_auth(host, io);
}

std::optional<DeviceId16> from_person_auth(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return std::nullopt;
  auto record = person_auth::read_person_auth(io, *path);
  // A failed read and a record that does not exist both end as none.
  if (!record || !*record) return std::nullopt;
  return devices::hex16((*record)->device_id_hex);
}

std::optional<DeviceId16> actor_for_authoring(const HostCtx& host, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& vault_dir) {
  // A missing id is passed on, not returned early, so none comes back only when note_actor_bytes
  // itself yields nothing.
  auto actor = notes::crdt_note::note_actor_bytes(durable_device_id(host, io, vault_dir));
  if (!actor) return std::nullopt;
  return *actor;
}

}  // namespace kelo_core::plugins::sync::device_actor
