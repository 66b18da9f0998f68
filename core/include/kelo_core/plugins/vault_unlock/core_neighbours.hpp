// The neighbours of an unlock and its post-unlock pipeline in this build:
// the environment's preference store, the account record with labels and
// bindings (the platform's label keychain), the person account's record,
// device enrolment, the vault.meta lifecycle and this device's signing key
// in the desktop keyring (for the binding claim and the orphan check), and
// the drain of the rotation outbox; no publication yet.
// Also what a creation and a recovery borrow of them.
//
// Thread safety: made for one command on its worker.
#pragma once

#include <memory>

#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/plugins/vault_unlock/account_services.hpp"

namespace kelo_core::plugins::vault_unlock {

// The rotation outbox's drain, with its requests on the runtime's blocking
// pool, and the signing key's presence over the device key store.
class CoreGroupTrustServices final : public GroupTrustServices {
 public:
  CoreGroupTrustServices(kelo::runtime::Runtime& rt, const device_binding::DeviceKeyStore& store)
      : rt_(rt), store_(store) {}
  std::optional<sync::SyncDeviceError> drain_rotation_outbox_from_host(const HostCtx& host,
                                                                       const kelo_format::VaultIo& io,
                                                                       VaultRuntimeState& state) override;
  SigningKeyPresence load_key(std::string_view context) override;

 private:
  kelo::runtime::Runtime& rt_;
  const device_binding::DeviceKeyStore& store_;
};

struct CoreNeighbours {
  explicit CoreNeighbours(const CommandEnv& env);
  CoreNeighbours(const CoreNeighbours&) = delete;
  CoreNeighbours& operator=(const CoreNeighbours&) = delete;

  PipelineServices pipeline() { return {prefs.get(), &account, &person, &group_trust, &enrolment}; }
  UnlockNeighbours unlock() { return {lifecycle, pipeline()}; }

  std::shared_ptr<PrefsSource> prefs;
  device_binding::ClaimServices claims{.key_store = &device_binding::secret_service_device_key_store()};
  CoreAccountServices account;  // after `claims`, which it borrows
  sync::person_auth::CorePersonServices person;
  CoreEnrolmentServices enrolment;
  vault_migrate::CoreVaultMetaLifecycle lifecycle;
  CoreGroupTrustServices group_trust;
};

}  // namespace kelo_core::plugins::vault_unlock
