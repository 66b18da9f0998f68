// The steps of an unlock below its commands: the pending journals, the
// credential sequence on a known vault.meta, and the whole unlock around it
// (the vault chosen by id text, closing import sources, tearing down the
// previous vault's states, the post-unlock pipeline).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_open.hpp"

namespace kelo_core::plugins::vault_unlock {

// What interrupted multi-file writes left in a vault nobody has open,
// finished before its vault.meta is read: the owner-to-group migration
// (under the vault.meta writer lock; its failure is returned, and the
// vault.meta on disk is then not the one to read), then the multi-note
// transaction and the group-key rotation (their failures are logged and
// keep their journals). Run holding the authentication permit, by the
// unlock and by the recovery with the phrase.
kelo::Result<void, MigrationRecoveryFailure> finish_pending_journals(const kelo_format::VaultIo& io,
                                                                     VaultMetaLifecycle& lifecycle,
                                                                     const std::filesystem::path& root);

UnlockResult<void> unlock_with_credential(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                          const std::filesystem::path& meta_path, std::optional<VaultId> id,
                                          UnlockCredential credential);

UnlockResult<void> unlock_from_host_credential(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                               std::optional<std::string_view> vault_id_text,
                                               UnlockCredential credential);

}  // namespace kelo_core::plugins::vault_unlock
