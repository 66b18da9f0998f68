// The unlock's VaultMetaLifecycle as the vault lifecycle operations serve
// it: the resume of an interrupted owner-to-group migration and the discard
// of a staged vault.meta.incoming.
//
// Thread safety: stateless; called by the unlock with the authentication
// permit and the vault.meta writer lock held.
#pragma once

#include "kelo_core/plugins/vault_unlock/neighbours.hpp"

namespace kelo_core::plugins::vault_migrate {

class CoreVaultMetaLifecycle final : public vault_unlock::VaultMetaLifecycle {
 public:
  // An I/O failure of the resume is Io, every other failure Content.
  kelo::Result<void, vault_unlock::MigrationRecoveryFailure> recover_pending_b2b_migration(
      const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
  void discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
};

}  // namespace kelo_core::plugins::vault_migrate
