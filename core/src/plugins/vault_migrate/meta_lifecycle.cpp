/*
 * Forwards two vault metadata steps, resuming a pending migration and discarding incoming
 * metadata, to the b2b and adopt code, and narrows the migration's error on the way to either Io
 * or Content.
 */
#include "kelo_core/vault_migrate.hpp"

#include "vault_meta_incoming.hpp"

namespace kelo_core::plugins::vault_migrate {

kelo::Result<void, vault_unlock::MigrationRecoveryFailure> CoreVaultMetaLifecycle::recover_pending_b2b_migration(
    const kelo_format::VaultIo& io, const std::filesystem::path& root) {
  auto resumed = b2b::recover_pending_b2b_migration(io, root);
  if (resumed) return {};
  // Io alone keeps its meaning; each other migration error becomes Content.
  return kelo::err(resumed.error() == b2b::B2bMigrationError::Io ? vault_unlock::MigrationRecoveryFailure::Io
                                                                 : vault_unlock::MigrationRecoveryFailure::Content);
}

void CoreVaultMetaLifecycle::discard_incoming_meta(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& root) {
  adopt::discard_incoming_meta(io, root);
}

}  // namespace kelo_core::plugins::vault_migrate
