// The snapshot commands over the environment.
#include "kelo_core/snapshots.hpp"

#include "kelo_core/command_env.hpp"
#include "plugins/snapshots/snapshot_commands.hpp"

namespace kelo_core::plugins::snapshots::commands {

kelo::Result<std::vector<SnapshotMeta>, SnapshotError> snapshot_list(const CommandEnv& env,
                                                                     std::string_view note_id) {
  // Every revision resolves against one index, built once per listing.
  const auto index = revision_author_index(env);
  // The index is lent by reference from this frame, so it has to be complete before the call and
  // live until it returns.
  return snapshot_list_from_host(env.runtime, env.state, env.host, env.io, note_id, index);
}

kelo::Result<kelo::SecretString, SnapshotError> snapshot_preview(const CommandEnv& env,
                                                                 const SnapshotVersion& version) {
  return snapshot_preview_from_host(env.runtime, env.state, env.host, env.io, version.note_id,
                                    version.snapshot_uuid);
}

kelo::Result<std::size_t, SnapshotError> snapshot_prune(const CommandEnv& env, std::string_view note_id) {
  return snapshot_prune_from_host(env.runtime, env.state, env.host, env.io, note_id);
}

// Gathers what the other commands here do without: the lifecycle hooks, a live road and a device
// id.
kelo::Result<void, SnapshotError> snapshot_restore(const CommandEnv& env, const SnapshotVersion& version) {
  // Only road.get() goes down, so this local keeps ownership and must outlive the restore call.
  const auto road = live_restore_road(env);
  // The actor of a CRDT edit: this installation's device of the vault.
  std::optional<DeviceId> device;
  // A notes directory that does not resolve is no error here: device stays empty and the restore
  // still runs, so the callee has to accept nullopt.
  if (auto dir = notes::commands::resolve_notes_dir(env.host, env.io, env.state.active_vault_id()))
    device = notes::commands::note_device_id(env.host, env.io, *dir);
  return snapshot_restore_from_host(env.runtime, env.state, env.hooks, road.get(), env.host, env.io, version.note_id,
                                    version.snapshot_uuid, device);
}

}  // namespace kelo_core::plugins::snapshots::commands
