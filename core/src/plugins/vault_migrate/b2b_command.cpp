#include "kelo_core/plugins/vault_migrate/b2b_command.hpp"

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/sync/state.hpp"
#include "kelo_core/vault_meta_hash.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

namespace b2b_command {
namespace {

namespace fs = std::filesystem;
using sync::SyncDeviceError;
using CommandResult = kelo::Result<B2bMigrationResult, SyncDeviceError>;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_migrate::b2b";

struct OwnerKeys {
  Key32 root_key;
  Key32 items_key;
};

// Copies of the active slot's keys; the guard is gone when this returns.
kelo::Result<OwnerKeys, SyncDeviceError> copy_owner_keys(const VaultRuntimeState& state) {
  const auto guard = state.slot_read_active();
  const UnlockedVault* open = guard->unlocked();
  if (!open) return kelo::err(SyncDeviceError::NotEnrolled);
  if (!open->root_key) return kelo::err(SyncDeviceError::NotOwner);
  return OwnerKeys{copy_key(*open->root_key), copy_key(open->items_key)};
}

void arm_rebase_logged(const kelo_format::VaultIo& io, const fs::path& root) {
  auto armed = sync::state::arm_rekey_rebase(io, root);
  if (armed) return;
  kelo::log::warn(kLogTarget,
                  "the re-base flag could not be persisted; the next cycle will refuse the server's head as a "
                  "forgery instead of re-basing",
                  {{"stage", "arm_rekey_rebase"},
                   {"error_kind", "Internal"},
                   {"error", std::string(sync::config::to_string(armed.error()))}});
}

// The already-migrated answer: the recorded epoch when the file parses.
CommandResult already_migrated(const kelo_format::Bytes& meta) {
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_ntv6(meta);
  if (!parsed) return kelo::err(SyncDeviceError::BadRequest);
  return B2bMigrationResult{parsed->group_key_epoch, 0};
}

}  // namespace
}  // namespace b2b_command

std::string to_json_text(const B2bMigrationResult& result) {
  return nlohmann::json{{"group_key_epoch", result.group_key_epoch},
                        {"singletons_migrated", result.singletons_migrated}}
      .dump();
}

kelo::Result<B2bMigrationResult, sync::SyncDeviceError> start_b2b_migration_from_host(
    const CommandEnv& env, const B2bMigrationServices& services, std::string_view owner_display_name) {
  namespace bc = b2b_command;
  using sync::SyncDeviceError;
  bc::OwnerKeys keys;
  KELO_TRY(keys, bc::copy_owner_keys(env.state));
  const std::unique_ptr<PersonKeyPair> owner = env.state.clone_person_identity();
  const std::optional<Id16> person_id = env.state.clone_person_id();
  if (!owner || !person_id) return kelo::err(SyncDeviceError::NotEnrolled);

  // A taken permit means another credential operation is running: busy,
  // not a network failure.
  const auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return kelo::err(SyncDeviceError::Busy);

  const std::optional<VaultId> id = env.state.active_vault_id();
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Transport);
  const std::filesystem::path root = paths::active_vault_root_from_base(*data_dir, id);
  auto old_meta = env.io.read(root / "vault.meta");
  if (!old_meta) return kelo::err(SyncDeviceError::Transport);
  const Digest32 old_digest = vault_meta_hash::vault_meta_sha256(*old_meta);

  const MigrationInputs inputs{keys.root_key.span(), keys.items_key.span(), *owner, *person_id, owner_display_name,
                               services.roster_parser};
  auto joined = env.runtime.run_blocking([&] { return migrate_owner_vault_to_ntv6(env.io, root, inputs); });
  if (!joined) return kelo::err(SyncDeviceError::Internal);
  if (!*joined) {
    if (joined->error() == B2bMigrationError::AlreadyMigrated) return bc::already_migrated(*old_meta);
    kelo::log::error(bc::kLogTarget, "the owner-to-group migration failed",
                     {{"stage", "b2b_migration"}, {"error_kind", std::string(to_string(joined->error()))}});
    return kelo::err(SyncDeviceError::BadRequest);
  }
  const MigrationOutcome& outcome = **joined;

  if (id) {
    env.state.refresh_meta_hash_if(*id, old_digest, outcome.meta_sha256);
    env.state.set_group_key(*id, outcome.group_key.span());
  }
  bc::arm_rebase_logged(env.io, root);
  if (services.carrier) services.carrier->refresh_carrier_best_effort(env.host, env.io, env.state, *person_id, *owner);
  return B2bMigrationResult{1, outcome.singletons_migrated};
}

}  // namespace kelo_core::plugins::vault_migrate::b2b
