// Where vaults live. With D the application data directory: "vaults" under D
// holds one directory per vault named by its id (and registry.json); "vault"
// under D is the legacy single vault. Inside a root: "notes", "snapshots".
//
// The functions taking a data directory are pure path computations unless
// noted; the synchronous ones that touch the disk are for code already on
// the blocking pool; the *_io ones go through VaultIo. None of them logs.
//
// Thread safety: free of shared state.
#pragma once

#include <filesystem>
#include <optional>

#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/io_error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::paths {

inline constexpr const char* kRootResolutionFailed = "vault root resolution failed";
inline constexpr const char* kRootMissing = "vault root does not exist";
inline constexpr const char* kRootProbeFailed = "vault root probe failed";
inline constexpr const char* kNotesDirCreationFailed = "notes dir creation failed";
inline constexpr const char* kCreateDirAllFailed = "create_dir_all failed";

using PathResult = kelo::Result<std::filesystem::path, IoError>;

std::filesystem::path vaults_dir_under(const std::filesystem::path& data_dir);

// "vault" under D for the legacy id, else "vaults/<id>" under D.
std::filesystem::path vault_root_for_id_from_base(const std::filesystem::path& data_dir,
                                                  const VaultId& id);
// The only vault-named directory under "vaults" when there is exactly one,
// else the legacy root (whether or not it exists). Reads the disk.
std::filesystem::path current_vault_root_from_base(const std::filesystem::path& data_dir);
std::filesystem::path active_vault_root_from_base(const std::filesystem::path& data_dir,
                                                  const std::optional<VaultId>& id);
// The root's last component when it is a valid id, else the legacy id.
VaultId vault_id_from_root(const std::filesystem::path& root);
// The vault root holding a vault.meta path (the path itself when it has no
// parent).
std::filesystem::path vault_root_of_meta(const std::filesystem::path& meta_path);

// Through a host; nothing when it has no data directory.
std::optional<std::filesystem::path> vault_root_for_id_from_host(const HostCtx& host,
                                                                 const VaultId& id);
std::optional<std::filesystem::path> current_vault_root_from_host(const HostCtx& host);
// The host's sole vault id is not consulted.
std::optional<std::filesystem::path> vault_root_for_id_optional_from_host(
    const HostCtx& host, const std::optional<VaultId>& id);
// The given id, else the host's sole vault id, else the current root.
std::optional<std::filesystem::path> active_vault_root_from_host(
    const HostCtx& host, const std::optional<VaultId>& active);
// As above; no data directory is Other, "vault root resolution failed".
PathResult active_vault_root_io_from_host(const HostCtx& host,
                                          const std::optional<VaultId>& active);
// With an id the root is created (mode 0700, missing parents too) and set to
// 0700 when it existed already, then returned; without one the current root
// is returned and nothing is created.
PathResult vault_dir_for_id_from_host(const HostCtx& host, const std::optional<VaultId>& id);

// "notes" / "snapshots" under an existing root, created when missing. A root
// that is not a directory is NotFound, "vault root does not exist".
PathResult notes_dir_under(const std::filesystem::path& root);
PathResult snapshots_dir_under(const std::filesystem::path& root);

// The same through VaultIo; a "snapshots" that cannot be made fails with the
// VaultIo's kind.
PathResult notes_dir_under_io(const kelo_format::VaultIo& io, const std::filesystem::path& root);
PathResult snapshots_dir_under_io(const kelo_format::VaultIo& io, const std::filesystem::path& root);
PathResult notes_dir_for_host_io(const HostCtx& host, const kelo_format::VaultIo& io,
                                 const std::optional<VaultId>& active);
PathResult vault_dir_for_id_from_host_io(const HostCtx& host, const kelo_format::VaultIo& io,
                                         const std::optional<VaultId>& id);

}  // namespace kelo_core::paths
