// Restoring a backup container into a new, locked vault. The container is
// verified whole before anything is written, extracted into a private
// staging directory under "vaults", flushed to disk directory by directory,
// and published with one rename under a fresh id: after a crash at any
// moment the vaults directory holds no new vault or a complete one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/fs_walk.hpp"
#include "plugins/backup/progress.hpp"
#include "plugins/backup/restore.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::backup {
namespace fs = std::filesystem;
namespace bc = kelo_format::backup_container;
using kelo_format::fs_walk::Fd;
using RKind = BackupRestoreError::Kind;
using CKind = bc::BackupContainerErrorKind;

namespace {

constexpr std::string_view kRestoreTarget = "kelo_core::plugins::backup::restore";
constexpr std::string_view kStagingPrefix = ".restore-staging-";
// Bounds both loops that draw a new name after a clash: the staging directory and the published
// id.
constexpr int kPublishAttempts = 16;

// Shared by the whole process, so concurrent restores get different staging names.
std::atomic<std::uint64_t> g_staging_counter{0};
std::atomic<RestoreStepObserver> g_observer{nullptr};

void step(RestoreStep s) {
  // Loaded once, so the pointer tested is the one called even if the observer is changed
  // meanwhile.
  if (auto* o = g_observer.load()) o(s);
}

kelo::Unexpected<BackupRestoreError> fail(RKind k) { return kelo::err(BackupRestoreError::of(k)); }
kelo::Unexpected<BackupRestoreError> fail_io(bc::IoErrorKind k) {
  return kelo::err(BackupRestoreError::io_error(bc::io_failure_kind(k)));
}
kelo::Unexpected<BackupRestoreError> fail_errno(int errnum) {
  return kelo::err(BackupRestoreError::from_os(std::error_code(errnum, std::generic_category())));
}

// The restore error a container failure stands for; `bad_magic` is what a
// foreign magic means at that step.
BackupRestoreError restore_error_from_container(const bc::BackupContainerError& e, RKind bad_magic) {
  switch (e.kind) {
    case CKind::Io:
      return BackupRestoreError::io_error(bc::io_failure_kind(e.io));
    case CKind::Cancelled:
      return BackupRestoreError::of(RKind::Cancelled);
    // A file that ends too early or has an unknown version is reported as no backup at all, while
    // kinds that fall to the default mean a container that was recognised but is damaged.
    case CKind::TooShort:
    case CKind::UnsupportedVersion:
      return BackupRestoreError::of(RKind::NotABackupFile);
    case CKind::BadMagic:
      return BackupRestoreError::of(bad_magic);
    default:
      return BackupRestoreError::of(RKind::DamagedBackup);
  }
}

// A later generation of the container is told apart by its magic alone.
RKind newer_format_test(const fs::path& source) {
  // Opens the file anew and reads only its first four bytes. If that fails, the answer stays
  // NotABackupFile.
  auto file = bc::FileSource::open(source.string());
  if (!file) return RKind::NotABackupFile;
  std::array<std::uint8_t, 4> magic{};
  if (!file->read_exact(magic)) return RKind::NotABackupFile;
  return magic == std::array<std::uint8_t, 4>{'K', 'L', 'B', '5'} ? RKind::FutureVersionBackup
                                                                   : RKind::NotABackupFile;
}

// Every directory of the tree below `dirfd`, deepest first, then `dirfd`
// itself; links are never followed. 0 or the first errno.
int fsync_tree(int dirfd) {
  std::vector<std::string> names;
  int entry_error = 0;
  // The names are collected before descending. A failure partway through the listing arrives in
  // entry_error and counts as an error too, because an unlisted directory would go unflushed.
  if (const int e = kelo_format::fs_walk::list_names(dirfd, names, entry_error)) return e;
  if (entry_error != 0) return entry_error;
  for (const std::string& name : names) {
    Fd sub(kelo_format::fs_walk::open_dir_at(dirfd, name));
    if (sub.get() < 0) {
      // ENOTDIR is a plain file and ELOOP a symbolic link. Neither holds entries to flush, so both
      // are passed over; any other errno ends the walk.
      if (errno == ENOTDIR || errno == ELOOP) continue;  // a file
      return errno;
    }
    if (const int e = fsync_tree(sub.get())) return e;
  }
  // Comes after the children. Only directories are flushed here; this makes their entries durable,
  // not the contents of the files.
  return ::fsync(dirfd) == 0 ? 0 : errno;
}

// Removes the staging directory `name` of `vaults_dir`; failures are left
// for a later sweep.
void remove_staging(const fs::path& vaults_dir, const fs::path& staging) {
  Fd dir(::open(vaults_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  // Required by remove_tree but not looked at, as the caller is already returning another error.
  kelo_format::fs_walk::Removal steps;
  kelo_format::fs_walk::remove_tree(dir.get(), staging.filename().string(), steps);
}

// Best effort: by the time it runs the rename has taken place, so a failure could not undo the
// restore and is ignored.
void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// Creates a fresh staging directory 0700; a name already taken (by anything
// at all) is never written through.
kelo::Result<fs::path, BackupRestoreError> create_staging(const fs::path& vaults_dir) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = staging_dir(vaults_dir);
    // mkdir both tests and claims the name in one step, and it fails with EEXIST for a file or a
    // link as well. Mode 0700 keeps other users out while the vault is being unpacked.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another try, and staging_dir gives a new number each time. The
    // sixteenth clash is returned as an error.
    if (errno != EEXIST || attempt + 1 == kPublishAttempts) return fail_errno(errno);
  }
}

// Extraction, then the flush of every directory the rename will publish.
kelo::Result<void, BackupRestoreError> extract_and_flush(const fs::path& source, const ValidatedBackup& backup,
                                                         const fs::path& staging, bc::ContainerHooks& hooks,
                                                         kelo::runtime::Runtime& runtime) {
  // The skipped paths go along, so members that failed verification in a salvage are not
  // extracted.
  if (auto r = bc::extract_all_members(source, backup.members, staging, hooks, backup.skipped, &runtime); !r) {
    return kelo::err(restore_error_from_container(r.error(), RKind::NotABackupFile));
  }
  // O_NOFOLLOW makes this fail if the staging path has become a link.
  Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail_errno(errno);
  if (const int e = fsync_tree(root.get())) return fail_errno(e);
  return {};
}

// Sums up what was restored, from the member records rather than from the disk.
RestoreOutcome outcome_of(const ValidatedBackup& backup, std::string vault_id, std::optional<std::string> collided) {
  RestoreOutcome o;
  o.vault_id = std::move(vault_id);
  o.collided_vault_id = std::move(collided);
  o.skipped = backup.skipped;
  for (const bc::MemberRecord& m : backup.members) {
    // Skipped members stay out of every count and out of the byte total; they appear only in
    // o.skipped.
    if (std::find(backup.skipped.begin(), backup.skipped.end(), m.path) != backup.skipped.end()) continue;
    ++o.members;
    o.bytes += m.size;
    // A path that fits no class is treated like vault.meta: it adds to members and bytes but to
    // none of the three specific counts.
    switch (bc::classify_member_path(m.path).value_or(bc::MemberClass::VaultMeta)) {
      case bc::MemberClass::Note:
        ++o.notes;
        break;
      case bc::MemberClass::Snapshot:
        ++o.snapshots;
        break;
      case bc::MemberClass::Attachment:
        ++o.attachments;
        break;
      default:
        break;
    }
  }
  return o;
}

}  // namespace

// Passing null turns the notifications off. The observer is called on the thread that runs the
// restore.
void set_restore_step_observer(RestoreStepObserver observer) noexcept { g_observer.store(observer); }

// Only makes up a name and creates nothing. Process 4711 gets .restore-staging-4711-0 first, then
// -1, and so on.
fs::path staging_dir(const fs::path& vaults_dir) {
  const std::uint64_t n = g_staging_counter.fetch_add(1);
  return vaults_dir / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n));
}

// Clears staging directories that earlier processes left behind. It is best effort: if the
// directory can't be opened or listed, nothing is removed and the restore goes on.
void sweep_stale_staging(const fs::path& vaults_dir) {
  Fd dir(::open(vaults_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  std::vector<std::string> names;
  int entry_error = 0;
  if (kelo_format::fs_walk::list_names(dir.get(), names, entry_error) != 0) return;
  // This process's own names are spared, since another restore may be filling one. The closing
  // dash matters: without it process 12 would also spare the leftovers of process 123.
  const std::string own = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-";
  for (const std::string& name : names) {
    if (!kelo::utf8::is_valid(name) || !name.starts_with(kStagingPrefix) || name.starts_with(own)) continue;
    kelo_format::fs_walk::Removal steps;
    kelo_format::fs_walk::remove_tree(dir.get(), name, steps);
  }
}

// Verifies the container and returns its members, the paths a salvage had to skip, and the
// identity from vault.meta. Without `salvage` the first bad member fails the whole call; with it,
// bad members are listed in `skipped` and the rest is kept.
kelo::Result<ValidatedBackup, BackupRestoreError> validate_backup_file(const fs::path& source,
                                                                       bc::ContainerHooks& hooks, bool salvage,
                                                                       kelo::runtime::Runtime* runtime) {
  // A foreign magic may be a later generation of the container.
  const auto verify_error = [&](const bc::BackupContainerError& e) {
    return kelo::err(restore_error_from_container(
        e, e.kind == CKind::BadMagic ? newer_format_test(source) : RKind::NotABackupFile));
  };
  ValidatedBackup v;
  {
    auto file = bc::FileSource::open(source.string());
    if (!file) return fail_io(file.error());
    if (salvage) {
      auto t = bc::read_and_verify_members_tolerant(*file, hooks, runtime);
      if (!t) return verify_error(t.error());
      v.members = std::move(t->members);
      v.skipped = std::move(t->failed_paths);
    } else {
      auto t = bc::read_and_verify_container_hooked(*file, hooks, runtime);
      if (!t) return verify_error(t.error());
      v.members = std::move(*t);
    }
  }
  // A salvage can do without other members but not this one, as the identity comes from it. This
  // is tested before the lookup, so a damaged vault.meta is told apart from a missing one.
  if (std::find(v.skipped.begin(), v.skipped.end(), "vault.meta") != v.skipped.end()) {
    return fail(RKind::InvalidVaultMeta);
  }
  // Opened again because the first handle was consumed by verification and closed with its block.
  auto file = bc::FileSource::open(source.string());
  if (!file) return fail_io(file.error());
  auto meta = bc::extract_member(*file, v.members, "vault.meta");
  if (!meta) return kelo::err(restore_error_from_container(meta.error(), RKind::NotABackupFile));
  // The extraction itself worked but found no such member.
  if (!*meta) return fail(RKind::MissingVaultMeta);
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(**meta);
  if (!parsed) return fail(RKind::InvalidVaultMeta);
  v.identity = parsed->account_number_hash.bytes;
  return v;
}

// Returns the id of the first vault found with the same account number hash. The hash is read from
// the vault's header without a key, so locked vaults are compared too.
std::optional<std::string> detect_collision(const fs::path& data_dir, const std::array<std::uint8_t, 16>& identity) {
  for (const auto& vault : vault_registry::discover_vaults(data_dir)) {
    if (read_account_number_hash_from_header(vault.path) == identity) return vault.id.to_string();
  }
  return std::nullopt;
}

// Goes from validation to staging to publishing. Until the rename the new vault exists only as a
// staging directory, so each failure after that directory is made passes through `abandon`, which
// removes it. Success is decided by the rename alone.
kelo::Result<RestoreOutcome, BackupRestoreError> restore_backup_core(const CommandEnv& env, const fs::path& data_dir,
                                                                     const fs::path& source,
                                                                     bc::ContainerHooks& hooks, bool salvage,
                                                                     std::optional<CollisionPolicy> policy) {
  auto validated = env.runtime.run_blocking([&] { return validate_backup_file(source, hooks, salvage, &env.runtime); });
  // The outer result fails when the task itself did; the validation's own error is passed on in
  // the next line.
  if (!validated) return fail(RKind::JoinFailure);
  if (!*validated) return kelo::err(validated->error());
  const ValidatedBackup& backup = **validated;
  step(RestoreStep::Validated);

  std::optional<std::string> collided = detect_collision(data_dir, backup.identity);
  // Without a policy an existing copy stops the restore before anything is written. Any policy at
  // all lets it go on, and the collision is then only reported in the outcome.
  if (collided && !policy) return kelo::err(BackupRestoreError::already_exists(*collided));

  const fs::path vaults_dir = data_dir / "vaults";
  std::error_code ec;
  fs::create_directories(vaults_dir, ec);
  if (ec) return kelo::err(BackupRestoreError::from_os(ec));
  // Runs before this restore creates its own directory.
  sweep_stale_staging(vaults_dir);
  auto staging = create_staging(vaults_dir);
  if (!staging) return kelo::err(staging.error());
  // Takes the error by value and removes the staging directory before handing it back.
  const auto abandon = [&](BackupRestoreError e) {
    remove_staging(vaults_dir, *staging);
    return kelo::err(std::move(e));
  };

  auto extracted = env.runtime.run_blocking([&] { return extract_and_flush(source, backup, *staging, hooks, env.runtime); });
  if (!extracted) return abandon(BackupRestoreError::of(RKind::JoinFailure));
  if (!*extracted) return abandon(extracted->error());
  step(RestoreStep::Extracted);

  // Taken only now, so the long validation and extraction don't block authentication. It is held
  // until return, covering the second collision check and the rename.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return abandon(BackupRestoreError::of(RKind::AuthOperationInProgress));
  step(RestoreStep::PermitTaken);
  // The last point at which a cancellation counts; from here on the vault is published or an error
  // is returned.
  if (hooks.cancelled()) return abandon(BackupRestoreError::of(RKind::Cancelled));
  // Repeated under the permit, since a restore publishes only while holding it. With a policy set
  // a duplicate is allowed, so there is nothing to look for.
  if (!collided && !policy) {
    // A restore of the same vault may have published meanwhile.
    if (auto now = detect_collision(data_dir, backup.identity)) {
      return abandon(BackupRestoreError::already_exists(*now));
    }
  }

  step(RestoreStep::BeforeRename);
  for (int attempt = 0;; ++attempt) {
    // A new id is drawn on each attempt, because a clash means the previous one is now in use.
    const VaultId id = vault_registry::mint_unique_vault_id(data_dir);
    const fs::path published = vaults_dir / id.to_string();
    // Never onto an entry that appeared after the id was drawn.
    if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, published.c_str(), RENAME_NOREPLACE) == 0) {
      step(RestoreStep::Renamed);
      // The rename is an entry in this directory, and without flushing it a crash could lose the
      // vault that was just reported as restored.
      fsync_dir(vaults_dir);
      return outcome_of(backup, id.to_string(), std::move(collided));
    }
    // Saved at once, because later calls such as the clean-up in `abandon` may overwrite errno.
    const int e = errno;
    // Only an occupied name is retried, and the sixteenth clash gives up with EEXIST.
    if (e != EEXIST || attempt + 1 == kPublishAttempts) {
      return abandon(BackupRestoreError::from_os(std::error_code(e, std::generic_category())));
    }
  }
}

std::string restore_outcome_json(const RestoreOutcome& o) {
  // The ordered variant keeps the keys in the order they are set here; plain json would sort them.
  nlohmann::ordered_json j;
  j["vault_id"] = o.vault_id;
  j["members"] = o.members;
  j["bytes"] = o.bytes;
  j["notes"] = o.notes;
  j["snapshots"] = o.snapshots;
  j["attachments"] = o.attachments;
  // The key is present even without a collision, with null as its value.
  j["collided_vault_id"] = o.collided_vault_id ? nlohmann::ordered_json(*o.collided_vault_id) : nullptr;
  j["skipped"] = o.skipped;
  return j.dump();
}

// Wraps restore_backup_core with progress events, a cancel flag and a closing log entry that names
// the error kind or the member count.
kelo::Result<RestoreOutcome, BackupRestoreError> vault_restore_backup(const CommandEnv& env, BackupRuntime& backups,
                                                                      const RestoreBackupRequest& request) {
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(BackupRestoreError::io_error(kelo_format::IoFailureKind::Other));

  auto result = with_progress_forwarder(env, [&](std::shared_ptr<bc::ProgressSender> sender) {
    // Registered as a Restore: backup_cancel reaches it, while the preemption for user
    // authentication passes it by.
    const BackupRuntime::Running running = backups.start(BackupRuntime::Operation::Restore);
    // The sender moves into the hooks, which end with this lambda. That closes the channel and
    // lets the forwarder finish; a sender kept beyond this point would leave
    // with_progress_forwarder waiting in join.
    bc::ContainerHooks hooks(std::move(sender), running.flag());
    return restore_backup_core(env, *data_dir, fs::path(request.source), hooks, request.options.salvage,
                               request.options.on_collision);
  });

  if (result) {
    kelo::log::info(kRestoreTarget, "vault restored from backup",
                    {{"event", "vault_backup_restored"}, {"members", result->members}});
  } else {
    kelo::log::warn(kRestoreTarget, "vault restore failed",
                    {{"stage", "restore_backup"}, {"error_kind", to_string(result.error().kind)}});
  }
  return result;
}

}  // namespace kelo_core::plugins::backup
