// The command "sync_start_b2b_migration" of the "sync" plugin: turns the
// active owner vault into a group vault, then brings the unlocked slot (its
// digest and group key, so its singleton tier is the group tier at once),
// the sync state's re-base flag and the person's vault carrier in line.
//
// The authentication permit is tried, never waited for, and held for the
// whole command; the active vault's id and keys are read under it. The
// publication runs with the slot map held for writing and then the quiesce
// lock, and the slot switches tiers before either is released. A failure
// that leaves a journal behind closes the vault (with the lock's teardown):
// the next unlock finishes the migration.
//
// Thread safety: run on a worker; the migration runs on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/plugins/vault_migrate/b2b.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

// The person-account writer of the active vault's person-vault carrier.
class CarrierRefresher {
 public:
  virtual ~CarrierRefresher() = default;
  // Best effort: logs its own outcome, never fails its caller.
  virtual void refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                           VaultRuntimeState& state, const Id16& person_id,
                                           const PersonKeyPair& key_pair) = 0;
};

// The command's neighbours; null members are owners not present in this
// build (no roster parser: a vault whose membership field carries a roster
// is refused; no carrier writer: no refresh).
struct B2bMigrationServices {
  const LocalRosterParser* roster_parser = nullptr;
  CarrierRefresher* carrier = nullptr;
};

struct B2bMigrationResult {
  std::uint64_t group_key_epoch = 0;
  std::size_t singletons_migrated = 0;
  friend bool operator==(const B2bMigrationResult&, const B2bMigrationResult&) = default;
};

// {"group_key_epoch":E,"singletons_migrated":N}
std::string to_json_text(const B2bMigrationResult& result);

// Failures, in this order: Busy (the authentication permit is taken),
// NotEnrolled (no Unlocked active slot, or no person identity or person id
// in the session), NotOwner (the slot holds no root key), Transport (no app
// data directory, vault.meta missing), BadRequest (any migration failure,
// keys that do not open this vault.meta, the slot gone or changed before
// publication, or an "NTV6" vault.meta that does not parse; when a journal
// was left the vault is closed), Internal (the blocking task failed). An
// already migrated vault succeeds with its epoch and 0 files.
kelo::Result<B2bMigrationResult, sync::SyncDeviceError> start_b2b_migration_from_host(
    const CommandEnv& env, const B2bMigrationServices& services, std::string_view owner_display_name);


}  // namespace kelo_core::plugins::vault_migrate::b2b
