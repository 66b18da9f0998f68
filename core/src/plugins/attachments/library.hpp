// The library commands' bodies over a resolved vault directory and their
// _from_host layer, which the front door calls.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments {

// Live library attachments (no tombstones, no chat attachments), ascending
// by id. A catalog that cannot be read or opened lists as empty. Errors:
// Locked, Io, InvalidVaultMeta.
CrudResult<std::vector<CatalogEntry>> catalog_list_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                                            const std::filesystem::path& dir,
                                                            const kelo_format::VaultIo& io);

// Every assignment is checked before the vault is read; one catalog write at
// most, none when nothing moves. Errors: InvalidId, InvalidFolder, Locked,
// InvalidVaultMeta, Io, CatalogUndecodable, AttachmentNotFound, EncodeFailed.
CrudResult<void> attachment_set_folders_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                                 const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                                 const std::vector<FolderAssignment>& assignments);

// Always writes (the version rises even for the same name). Errors:
// InvalidId, EmptyFilename and those of placement.
CrudResult<void> attachment_rename_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                            const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                            std::string_view id, std::string_view filename);

// The live entry becomes a tombstone, the id is queued, the blob and the
// cached text are removed; a re-run finishes an interrupted deletion. Errors:
// InvalidId, Locked, InvalidVaultMeta, Io, CatalogUndecodable, EncodeFailed.
CrudResult<void> attachment_delete_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                            const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                            AttachmentSyncQueue& queue, std::string_view id);

// The _from_host layer: the active vault's directory, then the body; the
// writers call bump_local_change after every success.
CrudResult<void> attachment_set_folders_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                  const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                                  const std::vector<FolderAssignment>& assignments);
CrudResult<void> attachment_rename_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             std::string_view id, std::string_view filename);
CrudResult<void> attachment_delete_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             AttachmentSyncQueue& queue, std::string_view id);

// ---- Unused attachments

enum class PersonScoped : std::uint8_t { Yes, No, CannotTell };
// "NTV6", or "NTV5" with a membership roster: a member's conversations may
// live in that person's private store. An "NTV5" with the owner's own
// membership and no roster is a personal vault.
PersonScoped vault_conversations_may_be_person_scoped(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root);

struct CleanupNeighbours {
  AttachmentSyncQueue& sync;
  ConversationReferences& conversations;
  const OpenSessionEmbeds& sessions;
};

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours);

kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours, const std::vector<std::string>& ids);

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io,
    const CleanupNeighbours& neighbours);
// bump_local_change after a success that deleted something.
kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
    const CleanupNeighbours& neighbours, const std::vector<std::string>& ids);

// ---- Export

kelo::Result<void, AttachmentExportError> attachment_export_with_dir(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                     const VaultRuntimeState& state,
                                                                     const kelo_format::VaultIo& io,
                                                                     std::string_view id,
                                                                     const std::filesystem::path& destination,
                                                                     bool overwrite);

// ---- The reference map

// The three command bodies: only while the active slot is Unlocked.
kelo::Result<void, AttachmentRefsError> attachment_refs_apply(const VaultRuntimeState& runtime,
                                                              AttachmentRefsState& refs, std::string_view note_id,
                                                              const std::vector<std::string>& attachment_ids);
kelo::Result<void, AttachmentRefsError> attachment_refs_remove(const VaultRuntimeState& runtime,
                                                               AttachmentRefsState& refs, std::string_view note_id);
kelo::Result<std::vector<std::string>, AttachmentRefsError> attachment_refs_referencing(
    const VaultRuntimeState& runtime, const AttachmentRefsState& refs, std::string_view attachment_id);

}  // namespace kelo_core::plugins::attachments
