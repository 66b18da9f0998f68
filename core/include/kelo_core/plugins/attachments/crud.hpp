// The library view of the attachment store: listing, filing into display
// folders, renaming and deleting (a deletion leaves a tombstone in the
// catalog and queues it for sync, then removes the blob and its cached text).
//
// Each rewrite changes the catalog in memory and reaches the disk only by one
// atomic replacement, so a failure leaves vault.attachments as it was.
//
// Lock order of a rewrite: the slot read guard, a shared quiesce permit, the
// catalog mutex (begin_catalog_write); released in reverse.
//
// Thread safety: run on a worker; file work goes through the VaultIo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kCrudLogTarget = "kelo_core::plugins::attachments::commands::crud";

// One row of a listing.
struct CatalogEntry {
  std::string id;
  std::string content_type;
  std::uint64_t created_at = 0;
  std::string filename;
  std::string folder;
  std::uint64_t size = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
CatalogEntry catalog_entry(const std::string& id, const AttachmentMeta& meta);
// A JSON array of {"id", "content_type", "created_at", "filename", "folder",
// "size"}, the keys in that order.
std::string to_json_text(const std::vector<CatalogEntry>& rows);

// The error kinds of the library commands; each command uses its own subset
// (see the functions). Serialised {"kind"}, Io with "detail": the kind name.
enum class CrudErrorKind : std::uint8_t {
  Locked,
  InvalidId,
  InvalidFolder,
  EmptyFilename,
  AttachmentNotFound,
  Io,
  InvalidVaultMeta,
  EncodeFailed,
  CatalogUndecodable,
};
struct CrudError {
  CrudErrorKind kind = CrudErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  friend bool operator==(const CrudError&, const CrudError&) = default;
};
std::string_view to_string(CrudErrorKind kind) noexcept;
nlohmann::json to_json_value(const CrudError& e);
template <class T>
using CrudResult = kelo::Result<T, CrudError>;

// Live library attachments (no tombstones, no chat attachments), ascending
// by id. A catalog that cannot be read or opened lists as empty. Errors:
// Locked, Io, InvalidVaultMeta.
CrudResult<std::vector<CatalogEntry>> catalog_list_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                                            const std::filesystem::path& dir,
                                                            const kelo_format::VaultIo& io);

// The stored form of a folder: trimmed, empty pieces dropped, "/" after each
// piece, NFC; "" for unfiled. Nothing for a "." or ".." piece, a NUL or a
// backslash.
std::optional<std::string> canonical_display_folder(std::string_view folder);

struct FolderAssignment {
  std::string id;
  std::string folder;
};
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
CrudResult<std::vector<CatalogEntry>> catalog_list_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io);
CrudResult<void> attachment_set_folders_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                  const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                                  const std::vector<FolderAssignment>& assignments);
CrudResult<void> attachment_rename_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             std::string_view id, std::string_view filename);
CrudResult<void> attachment_delete_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             AttachmentSyncQueue& queue, std::string_view id);

}  // namespace kelo_core::plugins::attachments
