#include "kelo_core/vault_migrate.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/sync_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

namespace b2b_command {
namespace {

namespace fs = std::filesystem;
using sync::SyncDeviceError;
using CommandResult = kelo::Result<B2bMigrationResult, SyncDeviceError>;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_migrate::b2b";

struct OwnerKeys {
  VaultId id;
  Key32 root_key;
  Key32 items_key;
};

// The active vault's id and copies of its keys, from one slot read; the
// guard is gone when this returns.
kelo::Result<OwnerKeys, SyncDeviceError> copy_owner_keys(const VaultRuntimeState& state) {
  const auto guard = state.slot_read_active();
  const UnlockedVault* open = guard->unlocked();
  if (!open) return kelo::err(SyncDeviceError::NotEnrolled);
  if (!open->root_key) return kelo::err(SyncDeviceError::NotOwner);
  return OwnerKeys{guard.id(), copy_key(*open->root_key), copy_key(open->items_key)};
}

bool same_key(const Key32& a, const Key32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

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
  using HeldChange = VaultRuntimeState::HeldChange;
  const std::unique_ptr<PersonKeyPair> owner = env.state.clone_person_identity();
  const std::optional<Id16> person_id = env.state.clone_person_id();
  // A taken permit means another credential operation is running: busy,
  // not a network failure.
  const auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return kelo::err(SyncDeviceError::Busy);
  // The keys are read under the permit, with the id they belong to: no
  // unlock can swap the vault between the two.
  bc::OwnerKeys keys;
  KELO_TRY(keys, bc::copy_owner_keys(env.state));
  if (!owner || !person_id) return kelo::err(SyncDeviceError::NotEnrolled);

  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Transport);
  const std::filesystem::path root = paths::active_vault_root_from_base(*data_dir, keys.id);
  // An unreadable vault.meta is the caller's transport failure, before any
  // work; the publication reads it again under its locks.
  auto old_meta = env.io.read(root / "vault.meta");
  if (!old_meta) return kelo::err(SyncDeviceError::Transport);

  const MigrationInputs inputs{keys.root_key.span(), keys.items_key.span(), *owner, *person_id, owner_display_name,
                               services.roster_parser};
  std::optional<B2bResult<MigrationOutcome>> result;
  bool slot_gone = false;
  // On the blocking pool the migration runs with the slot map held for
  // writing before the quiesce lock (their order): a singleton writer
  // parked on its slot read guard gets the group tier, never the owner tier
  // over a resealed file.
  auto joined = env.runtime.run_blocking([&] {
    auto prepared = prepare_owner_migration(*old_meta, inputs);
    if (!prepared) {
      result.emplace(kelo::err(prepared.error()));
      return;
    }
    const Digest32 old_digest = vault_meta_hash::vault_meta_sha256(prepared->old_meta);
    const HeldChange change = env.state.change_unlocked_or_take(keys.id, [&](UnlockedVault& open) {
      if (!open.root_key || !bc::same_key(*open.root_key, keys.root_key)) {
        result.emplace(kelo::err(B2bMigrationError::InvalidData));
        return true;
      }
      const auto quiesce = singleton_quiesce::exclusive();
      result.emplace(publish_prepared_migration(env.io, root, inputs, std::move(*prepared)));
      if (*result) {
        if (open.meta_sha256 == old_digest) open.meta_sha256 = (*result)->meta_sha256;
        open.set_group_key((*result)->group_key.span());
        return true;
      }
      // Some files may be sealed under the new group key already: nothing
      // may write under the owner tier until an unlock resumes the journal.
      return !env.io.exists(journal_path(root)).value_or(true);
    });
    if (change == HeldChange::NotUnlocked) result.emplace(kelo::err(B2bMigrationError::InvalidData));
    slot_gone = change == HeldChange::Taken;
  });
  if (slot_gone) env.hooks.teardown_on_slot_drop(env.state);
  if (!joined || !result) return kelo::err(SyncDeviceError::Internal);
  if (!*result) {
    if (result->error() == B2bMigrationError::AlreadyMigrated) {
      return bc::already_migrated(*old_meta);
    }
    kelo::log::error(bc::kLogTarget, "the owner-to-group migration failed",
                     {{"stage", "b2b_migration"},
                      {"error_kind", std::string(to_string(result->error()))},
                      {"vault_closed", slot_gone ? "true" : "false"}});
    return kelo::err(SyncDeviceError::BadRequest);
  }
  const MigrationOutcome& outcome = **result;
  bc::arm_rebase_logged(env.io, root);
  if (services.carrier) services.carrier->refresh_carrier_best_effort(env.host, env.io, env.state, *person_id, *owner);
  // As a vault made shared at its creation is: a member reads the owner's
  // name off her device's row.
  if (services.claims)
    (void)env.runtime.run_blocking([&] {
      device_binding::claim_own_binding_best_effort(env.io, env.state, root, env.host, *services.claims);
    });
  return B2bMigrationResult{1, outcome.singletons_migrated};
}

}  // namespace kelo_core::plugins::vault_migrate::b2b
