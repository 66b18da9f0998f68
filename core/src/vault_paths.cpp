/*
 * Maps vault ids to directories below the app data directory and back, and prepares the notes and
 * snapshots folders inside a vault root. The "from_base" functions work on a given data directory;
 * the "from_host" ones first ask the host for it and give nothing or an error when it has none.
 * Functions ending in "_io" do their probing and creating through VaultIo, the others directly on
 * the file system. Resolving a root does not create it, except in the two vault_dir_for_id
 * functions when an id is given.
 */
#include "kelo_core/vault_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kelo_format/fs_walk.hpp"

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

namespace kelo_core::paths {

namespace {

kelo::Unexpected<IoError> io_fail(IoFailureKind kind, const char* message) {
  return kelo::err(IoError{kind, message});
}

bool is_vault_named_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  // An entry whose type cannot be determined is treated as no vault.
  if (!entry.is_directory(ec) || ec) return false;  // follows links
  return VaultId::parse(entry.path().filename().string()).has_value();
}

PathResult subdir_under(const fs::path& root, const char* name) {
  std::error_code ec;
  // The root must already exist. create_directories would otherwise make the missing parents too,
  // and a removed vault would come back as an empty folder.
  if (!fs::is_directory(root, ec)) return io_fail(IoFailureKind::NotFound, kRootMissing);
  fs::path dir = root / name;
  fs::create_directories(dir, ec);
  // An error is ignored when the directory is there after all, for example because someone else
  // created it in the meantime.
  if (ec && !fs::is_directory(dir)) return kelo::err(IoError::from(ec));
  return dir;
}

}  // namespace

fs::path vaults_dir_under(const fs::path& data_dir) { return data_dir / "vaults"; }

fs::path vault_root_for_id_from_base(const fs::path& data_dir, const VaultId& id) {
  // The legacy id is the one exception to the vaults/<id> layout, and vault_id_from_root maps
  // "vault" back to it.
  if (id == legacy_vault_id()) return data_dir / "vault";
  return vaults_dir_under(data_dir) / id.to_string();
}

// Chooses a root when no id is known: the single vault-named directory under "vaults", or the
// legacy one. With two such directories the count ends at 2 and the legacy root is returned, so
// the listing order never decides which vault is opened.
fs::path current_vault_root_from_base(const fs::path& data_dir) {
  const fs::path legacy = data_dir / "vault";
  std::error_code ec;
  fs::directory_iterator it(vaults_dir_under(data_dir), ec);
  // A "vaults" directory that is missing or cannot be opened is not an error.
  if (ec) return legacy;
  std::optional<fs::path> only;
  std::size_t count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_vault_named_dir(*it)) continue;
    if (++count == 1) only = it->path();
  }
  if (count == 1) return *only;
  return legacy;
}

fs::path active_vault_root_from_base(const fs::path& data_dir, const std::optional<VaultId>& id) {
  if (id) return vault_root_for_id_from_base(data_dir, *id);
  return current_vault_root_from_base(data_dir);
}

fs::path vault_root_of_meta(const fs::path& meta_path) {
  return meta_path.has_parent_path() ? meta_path.parent_path() : meta_path;
}

VaultId vault_id_from_root(const fs::path& root) {
  fs::path name = root.filename();
  if (name.empty()) name = root.parent_path().filename();  // "…/<id>/"
  // Any name that does not parse as an id yields the legacy id, so this function cannot report
  // failure. Callers that must tell the cases apart have to check the path themselves.
  if (auto id = VaultId::parse(name.string())) return *id;
  return legacy_vault_id();
}

std::optional<fs::path> vault_root_for_id_from_host(const HostCtx& host, const VaultId& id) {
  auto d = host.app_data_dir();
  if (!d) return std::nullopt;
  return vault_root_for_id_from_base(*d, id);
}

std::optional<fs::path> current_vault_root_from_host(const HostCtx& host) {
  auto d = host.app_data_dir();
  if (!d) return std::nullopt;
  return current_vault_root_from_base(*d);
}

std::optional<fs::path> vault_root_for_id_optional_from_host(const HostCtx& host,
                                                             const std::optional<VaultId>& id) {
  auto d = host.app_data_dir();
  if (!d) return std::nullopt;
  return active_vault_root_from_base(*d, id);
}

std::optional<fs::path> active_vault_root_from_host(const HostCtx& host,
                                                    const std::optional<VaultId>& active) {
  auto d = host.app_data_dir();
  if (!d) return std::nullopt;
  // An explicit id comes first, then the host's sole vault id, and with neither the directory scan
  // decides. vault_root_for_id_optional_from_host leaves out the middle step.
  return active_vault_root_from_base(*d, active ? active : host.sole_vault_id());
}

PathResult active_vault_root_io_from_host(const HostCtx& host,
                                          const std::optional<VaultId>& active) {
  auto root = active_vault_root_from_host(host, active);
  if (!root) return io_fail(IoFailureKind::Other, kRootResolutionFailed);
  return *root;
}

PathResult vault_dir_for_id_from_host(const HostCtx& host, const std::optional<VaultId>& id) {
  auto d = host.app_data_dir();
  if (!d) return io_fail(IoFailureKind::Other, kRootResolutionFailed);
  // Without an id the path is returned as resolved, neither created nor given new permissions.
  if (!id) return current_vault_root_from_base(*d);
  fs::path root = vault_root_for_id_from_base(*d, *id);
  if (auto ec = kelo_format::fs_walk::create_private_dirs(root)) return kelo::err(IoError::from(ec));
  // The root of an existing vault is made private too: vault.meta (salts,
  // wrapped root key) must not be readable by other local users.
  if (::chmod(root.c_str(), 0700) != 0) return kelo::err(IoError::from(std::error_code(errno, std::generic_category())));
  return root;
}

PathResult notes_dir_under(const fs::path& root) { return subdir_under(root, "notes"); }
PathResult snapshots_dir_under(const fs::path& root) { return subdir_under(root, "snapshots"); }

PathResult notes_dir_under_io(const kelo_format::VaultIo& io, const fs::path& root) {
  auto present = io.exists(root);
  // A failed probe is kept apart from a missing root: the first is Other, the second NotFound.
  // snapshots_dir_under_io reports both as NotFound.
  if (!present) return io_fail(IoFailureKind::Other, kRootProbeFailed);
  if (!*present) return io_fail(IoFailureKind::NotFound, kRootMissing);
  fs::path notes = root / "notes";
  if (!io.create_dir_all(notes)) return io_fail(IoFailureKind::Other, kNotesDirCreationFailed);
  return notes;
}

PathResult snapshots_dir_under_io(const kelo_format::VaultIo& io, const fs::path& root) {
  auto present = io.is_dir(root);
  if (!present || !*present) return io_fail(IoFailureKind::NotFound, kRootMissing);
  fs::path dir = root / "snapshots";
  if (auto made = io.create_dir_all(dir); !made) return io_fail(made.error(), "snapshots dir creation failed");
  return dir;
}

PathResult notes_dir_for_host_io(const HostCtx& host, const kelo_format::VaultIo& io,
                                 const std::optional<VaultId>& active) {
  auto root = active_vault_root_io_from_host(host, active);
  if (!root) return kelo::err(root.error());
  return notes_dir_under_io(io, *root);
}

PathResult vault_dir_for_id_from_host_io(const HostCtx& host, const kelo_format::VaultIo& io,
                                         const std::optional<VaultId>& id) {
  // As in the variant without VaultIo, only a root named by an id is created; a root found by
  // scanning is returned untouched.
  if (!id) {
    auto root = current_vault_root_from_host(host);
    if (!root) return io_fail(IoFailureKind::Other, kRootResolutionFailed);
    return *root;
  }
  auto root = vault_root_for_id_from_host(host, *id);
  if (!root) return io_fail(IoFailureKind::Other, kRootResolutionFailed);
  if (!io.create_dir_all(*root)) return io_fail(IoFailureKind::Other, kCreateDirAllFailed);
  return *root;
}

}  // namespace kelo_core::paths
