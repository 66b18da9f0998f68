#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/backup_writer.hpp"
#include "kelo_format/fs_walk.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

namespace import_source_backup_impl {
namespace {

namespace fs = std::filesystem;
namespace bc = kelo_format::backup_container;
using kelo_format::fs_walk::Fd;
using Kind = ImportSourceOpenBackupErrorKind;
using CKind = bc::BackupContainerErrorKind;

constexpr std::string_view kStagingDir = "import-staging";
// Whole seconds: an entry this old or younger stays.
constexpr std::int64_t kStaleAfterSeconds = 86'399;

kelo::Unexpected<ImportSourceOpenBackupError> fail(Kind k) { return kelo::err(ImportSourceOpenBackupError{k}); }

// The staging directories this process's backup sources use, by name: from
// before the directory is made until the source is closed or abandoned.
// Everything else under import-staging is a killed import's.
std::mutex& in_use_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& in_use() {
  static std::set<std::string> names;
  return names;
}
void mark_in_use(const VaultId& id) {
  std::lock_guard lock(in_use_mutex());
  in_use().insert(id.to_string());
}
void mark_unused(const VaultId& id) {
  std::lock_guard lock(in_use_mutex());
  in_use().erase(id.to_string());
}

// On the blocking pool; a removal that fails or cannot run is left to the
// sweep.
void remove_staging(kelo::runtime::Runtime& runtime, const fs::path& staging, const VaultId& id) {
  (void)runtime.run_blocking([&] { remove_staging_for(staging); });
  mark_unused(id);
}

ImportSourceOpenBackupError from_container(const bc::BackupContainerError& e) {
  switch (e.kind) {
    case CKind::Io: return ImportSourceOpenBackupError::io_failure(bc::io_failure_kind(e.io));
    case CKind::Cancelled: return {Kind::Cancelled};
    case CKind::TooShort:
    case CKind::BadMagic:
    case CKind::UnsupportedVersion: return {Kind::NotABackupFile};
    default: return {Kind::DamagedBackup};
  }
}

// Verification, then every member unpacked into `staging`, made fresh.
kelo::Result<void, ImportSourceOpenBackupError> unpack(const fs::path& data_dir, const fs::path& staging,
                                                       const fs::path& backup, std::uint64_t now_unix_millis) {
  sweep_stale_staging(data_dir, now_unix_millis);
  remove_staging_for(staging);
  if (const auto ec = kelo_format::fs_walk::create_private_dirs(staging))
    return kelo::err(ImportSourceOpenBackupError::io_failure(kelo_format::from_io_error_kind(ec)));
  // Nothing shows progress and nothing raises the cancel flag.
  bc::ContainerHooks hooks;
  auto members = bc::read_and_verify_container_hooked(backup, hooks);
  if (!members) return kelo::err(from_container(members.error()));
  if (auto r = bc::extract_all_members(backup, *members, staging, hooks, {}); !r)
    return kelo::err(from_container(r.error()));
  return {};
}

}  // namespace
}  // namespace import_source_backup_impl

std::string_view to_string(ImportSourceOpenBackupErrorKind kind) noexcept {
#define KELO_IMPORT_SOURCE_OPEN_BACKUP_NAME(name, json) #json,
  return kelo::enum_names<ImportSourceOpenBackupErrorKind>(
             {KELO_IMPORT_SOURCE_OPEN_BACKUP_ERROR_KINDS(KELO_IMPORT_SOURCE_OPEN_BACKUP_NAME)})
      .name(kind, "vault_open_failed");
#undef KELO_IMPORT_SOURCE_OPEN_BACKUP_NAME
}

nlohmann::json to_json_value(const ImportSourceOpenBackupError& e) {
  nlohmann::json j{{"kind", std::string(to_string(e.kind))}};
  if (e.kind == ImportSourceOpenBackupErrorKind::Io) j["io_error_kind"] = e.io;
  return j;
}

ImportSourceOpenBackupError open_backup_error_from(const VaultUnlockError& e) {
  using K = ImportSourceOpenBackupErrorKind;
  switch (e.kind()) {
    case VaultUnlockErrorKind::InvalidCredentialOrVault: return {K::InvalidCredentialOrVault};
    case VaultUnlockErrorKind::InvalidVaultMeta: return {K::InvalidVaultMeta};
    case VaultUnlockErrorKind::IoError: return ImportSourceOpenBackupError::io_failure(e.io_kind());
    case VaultUnlockErrorKind::KdfMemoryExceedsHostCapability: return {K::KdfMemoryExceedsHostCapability};
    case VaultUnlockErrorKind::UnlockInProgress: return {K::UnlockInProgress};
    case VaultUnlockErrorKind::VaultOpenAsImportSource: return {K::VaultOpenAsImportSource};
    case VaultUnlockErrorKind::NoActiveVaultToImportInto: return {K::NoActiveVaultToImportInto};
    default: return {K::VaultOpenFailed};
  }
}

std::filesystem::path staging_root(const std::filesystem::path& data_dir, const VaultId& id) {
  return data_dir / import_source_backup_impl::kStagingDir / id.to_string();
}

// The staging folder, opened without following a link, and the names in it;
// false when there is none to read.
bool list_staging(const std::filesystem::path& data_dir, kelo::UniqueFd& dir,
                  std::vector<std::string>& names) {
  using namespace import_source_backup_impl;  // NOLINT: the file's own helpers
  dir = Fd(::open((data_dir / kStagingDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  int entry_error = 0;
  return kelo_format::fs_walk::list_names(dir.get(), names, entry_error) == 0;
}

void sweep_stale_staging(const std::filesystem::path& data_dir, std::uint64_t now_unix_millis) {
  using namespace import_source_backup_impl;  // NOLINT: the file's own helpers
  Fd dir;
  std::vector<std::string> names;
  if (!list_staging(data_dir, dir, names)) return;
  const auto now_seconds = static_cast<std::int64_t>(now_unix_millis / 1000);
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t age = now_seconds - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (age <= kStaleAfterSeconds) continue;  // young, or from the future
    kelo_format::fs_walk::Removal steps;
    kelo_format::fs_walk::remove_tree(dir.get(), name, steps);
  }
}

void sweep_unused_staging(const std::filesystem::path& data_dir) {
  using namespace import_source_backup_impl;  // NOLINT: the file's own helpers
  Fd dir;
  std::vector<std::string> names;
  if (!list_staging(data_dir, dir, names)) return;
  // Held across the removals: a source being opened now made its name
  // known before its directory, so it is never among these.
  std::lock_guard lock(in_use_mutex());
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (in_use().contains(name)) continue;
    kelo_format::fs_walk::Removal steps;
    kelo_format::fs_walk::remove_tree(dir.get(), name, steps);
    ++removed;
  }
  if (removed > 0)
    kelo::log::info(kImportSourceTarget, "", {{"event", "import_staging_swept"}, {"removed", removed}});
}

kelo::Result<std::string, ImportSourceOpenBackupError> import_source_open_backup(const CommandEnv& env,
                                                                                 OpenBackupRequest request) {
  using namespace import_source_backup_impl;  // NOLINT: the file's own helpers
  auto credential = SourceCredential::from_ipc(std::move(request.password), std::move(request.recovery_phrase));
  if (!credential) return fail(Kind::InvalidCredentialOrVault);
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(ImportSourceOpenBackupError::io_failure(kelo_format::IoFailureKind::Other));
  const VaultId id = VaultId::mint();
  const fs::path staging = staging_root(*data_dir, id);
  const std::uint64_t now = env.host.now_unix_millis();
  mark_in_use(id);

  auto unpacked = env.runtime.run_blocking([&] { return unpack(*data_dir, staging, request.backup_path, now); });
  const auto abandon = [&](ImportSourceOpenBackupError e) {
    remove_staging(env.runtime, staging, id);
    return kelo::err(e);
  };
  if (!unpacked) return abandon({Kind::VaultOpenFailed});
  if (!*unpacked) return abandon(unpacked->error());

  if (auto opened = open_at_root(env, staging, id, std::move(*credential)); !opened)
    return abandon(open_backup_error_from(opened.error()));
  kelo::log::info(kImportSourceTarget, "a backup was opened for reading", {{"event", "import_source_backup_opened"}});
  return id.to_string();
}

kelo::Result<void, ImportSourceOpenBackupError> import_source_close_backup(const CommandEnv& env,
                                                                          std::string_view source_vault_id) {
  using namespace import_source_backup_impl;  // NOLINT: the file's own helpers
  const auto id = VaultId::parse_optional(source_vault_id);
  if (!id) return kelo::err(ImportSourceOpenBackupError{ImportSourceOpenBackupErrorKind::VaultOpenFailed});
  close(env.state, *id);
  // Without the data directory the staging directory is left to the sweep.
  if (const auto data_dir = env.host.app_data_dir()) remove_staging(env.runtime, staging_root(*data_dir, *id), *id);
  return {};
}

}  // namespace kelo_core::plugins::vault_unlock::import_source
