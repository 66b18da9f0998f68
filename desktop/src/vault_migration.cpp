/*
 * Moves a single data_dir/vault directory to vaults/<id>/ so that a stop at any step can be picked
 * up at the next start. migrate_legacy_vault clears leftovers, lets finish_interrupted complete an
 * earlier run, sorts out a missing, empty or unrecognised directory, and otherwise hands over to
 * stage_verify_commit. That one copies, compares, writes a marker, renames the copy into place and
 * then retires the original. What one run tells the next lies on disk: the marker file and the
 * prefixed staging and trash names. Internal helpers mostly return an errno value with 0 for
 * success, which their callers wrap in a MigrationError.
 */
#include "desktop/vault_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/fs_walk.hpp"

namespace desktop::vault_migration {

// Together with the process id this keeps residue names apart within one process, even when
// several threads ask for one.
std::atomic<std::uint64_t> RESIDUE_COUNTER{0};

namespace {

namespace fs = std::filesystem;
namespace fw = kelo_format::fs_walk;

using Bytes = std::vector<std::uint8_t>;

// A marker holds a 36-character id; anything longer is not ours.
constexpr std::size_t kMarkerReadLimit = 64;

MigrationError os_error(int code, const char* what) { return MigrationError(code, std::generic_category(), what); }

// Turns a failure kind back into an errno value, so errors from the artefact check carry a code
// like the others. Kinds without a match here become EIO.
MigrationError kind_error(kelo_format::IoFailureKind kind, const char* what) {
  using K = kelo_format::IoFailureKind;
  const int code = kind == K::PermissionDenied ? EACCES
                   : kind == K::NotFound       ? ENOENT
                   : kind == K::NoSpace        ? ENOSPC
                                               : EIO;
  return os_error(code, what);
}

void log_stage(kelo::log::Level level, std::string_view stage, std::string_view message) {
  kelo::log::event(level, kLogTarget, message, {{"stage", stage}});
}

// Exact, case-sensitive names that file managers leave behind. Callers test the type first, so a
// directory with such a name is still looked into.
bool is_litter(const std::string& name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini";
}

// A directory itself, never a link to one.
bool is_real_dir(const fs::path& path) {
  struct stat st{};
  // With a trailing slash lstat would follow a link to the directory behind it, so the separators
  // are stripped first. Any failure, such as a missing path or a denied lookup, also answers
  // false.
  return ::lstat(fw::without_trailing_separators(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` opened as a directory, a link at its last component refused.
int open_tree(const fs::path& path, fw::Fd& out) {
  fw::Root root;
  if (const int e = fw::open_root(path, root)) return e;
  // Opened by name relative to its parent, so the caller then works on a descriptor, which keeps
  // meaning the same directory even if the path is renamed.
  fw::Fd fd(fw::open_dir_at(root.parent.get(), root.name));
  if (fd.get() < 0) return errno;
  out = std::move(fd);
  return 0;
}

// A new, renamed or removed name survives a power loss for certain only once the directory holding
// it has been flushed; flushing a file does not cover its name.
int fsync_dir(const fs::path& dir) {
  fw::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// An error on a single entry fails the whole listing. A partial list could make a vault look
// empty, or a short copy look complete.
int list_all(int dirfd, std::vector<std::string>& names) {
  int entry_error = 0;
  if (const int e = fw::list_names(dirfd, names, entry_error)) return e;
  return entry_error;
}

// The whole of the regular file `name` in `dirfd`; a link, a pipe or a
// device is refused before anything is read.
int read_file_at(int dirfd, const std::string& name, Bytes& out) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOFOLLOW refuses a
  // link. The type is then checked on the open descriptor, so what was checked is what gets read.
  fw::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  // The size is just a hint for the allocation; the loop reads until end of file, so a file that
  // grew in the meantime is still read to its end.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.insert(out.end(), buf, buf + n);
  }
}

// Removes `name` in `dirfd`, whatever it is, without following a link.
void remove_entry_tree(int dirfd, const std::string& name) {
  // Removal is best effort: what stays behind in vaults/ carries a residue prefix and is tried
  // again by sweep_residue.
  fw::Removal ignored;
  fw::remove_tree(dirfd, name, ignored);
}

void remove_path_tree(const fs::path& path) {
  fw::Root root;
  if (fw::open_root(path, root) == 0) remove_entry_tree(root.parent.get(), root.name);
}

// --- the empty rule ---

int scan_effectively_empty(int dirfd, int depth, bool& empty) {
  // The answer in empty counts only when 0 is returned. The walk stops at the first real content.
  // A directory holding nothing but .DS_Store and nested empty directories is effectively empty.
  std::vector<std::string> names;
  if (const int e = list_all(dirfd, names)) return e;
  for (const auto& name : names) {
    // A name that is not valid UTF-8 counts as content, so it can never lead to a removal.
    if (!kelo::utf8::is_valid(name)) return empty = false, 0;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
      if (!is_litter(name)) return empty = false, 0;
      continue;
    }
    // Each level keeps a descriptor open and uses stack, so the depth is bounded. The top is depth
    // 0; a directory found inside one at kMaxTreeDepth gives an error, not a guess.
    if (depth >= kMaxTreeDepth) return ELOOP;
    fw::Fd sub(fw::open_dir_at(dirfd, name));
    if (sub.get() < 0) return errno;
    if (const int e = scan_effectively_empty(sub.get(), depth + 1, empty)) return e;
    // The nested call has found content, and going on would let the assignment at the end
    // overwrite that answer.
    if (!empty) return 0;
  }
  empty = true;
  return 0;
}

// Removes the effectively empty directory `name` in `dirfd`: only litter is
// unlinked and only empty directories go, so content that appeared since the
// test stops the removal (ENOTEMPTY) rather than going with it.
int remove_effectively_empty(int dirfd, const std::string& name, int depth) {
  {
    // The enclosing block closes this descriptor before the directory itself is removed below.
    fw::Fd dir(fw::open_dir_at(dirfd, name));
    if (dir.get() < 0) return errno;
    std::vector<std::string> names;
    if (const int e = list_all(dir.get(), names)) return e;
    for (const auto& child : names) {
      struct stat st{};
      if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxTreeDepth) return ELOOP;
        if (const int e = remove_effectively_empty(dir.get(), child, depth + 1)) return e;
      } else if (kelo::utf8::is_valid(child) && is_litter(child)) {
        if (::unlinkat(dir.get(), child.c_str(), 0) != 0) return errno;
      } else {
        // Litter seen before this entry may already be gone, but nothing that counts as content
        // has been touched.
        return ENOTEMPTY;
      }
    }
  }
  // The kernel refuses to remove a directory that is not empty, which also catches an entry
  // created after the listing above.
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// --- copy and compare ---

MigrationResult<void> copy_tree_at(int srcfd, const fs::path& destination, int depth) {
  // Runs before the listing, so an empty source directory also gets its counterpart;
  // compare_trees_at would otherwise see a difference.
  if (const auto ec = fw::create_private_dirs(destination))
    return kelo::err(MigrationError(ec, "could not create a staging directory"));
  std::vector<std::string> names;
  if (const int e = list_all(srcfd, names)) return kelo::err(os_error(e, "could not list the legacy vault"));
  for (const auto& name : names) {
    const fs::path target = destination / name;
    struct stat st{};
    if (::fstatat(srcfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return kelo::err(os_error(errno, "could not read a legacy vault entry"));
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxTreeDepth) return kelo::err(os_error(ELOOP, "the legacy vault nests too deep"));
      fw::Fd sub(fw::open_dir_at(srcfd, name));
      if (sub.get() < 0) return kelo::err(os_error(errno, "could not open a legacy vault directory"));
      if (auto copied = copy_tree_at(sub.get(), target, depth + 1); !copied) return copied;
    } else if (S_ISLNK(st.st_mode)) {
      // One link fails the whole copy. Skipping it would leave a copy that lacks something the
      // original had, and the original is deleted later.
      return kelo::err(os_error(ELOOP, "the legacy vault holds a link; links are not followed"));
    } else if (S_ISREG(st.st_mode)) {
      // Each file is held in memory whole. The write is given a path and bytes alone, so the
      // source's permissions and times are not carried over.
      Bytes bytes;
      if (const int e = read_file_at(srcfd, name, bytes))
        return kelo::err(os_error(e, "could not read a legacy vault file"));
      if (auto written = kelo_format::atomic_write::atomic_write_unclobbered_private(target, bytes, false); !written)
        return kelo::err(std::move(written.error()));
    } else {
      return kelo::err(os_error(EINVAL, "the legacy vault holds an entry that is neither a file nor a directory"));
    }
  }
  // The files' own writes flushed their entries; this makes the directory's
  // entries for its subdirectories durable too.
  if (const int e = fsync_dir(destination)) return kelo::err(os_error(e, "could not flush the staging copy"));
  return {};
}

// Compares names, types and contents, not permissions or times. As in the empty scan, the answer
// in same counts only when 0 is returned.
int compare_trees_at(int afd, int bfd, int depth, bool& same) {
  std::vector<std::string> a_names, b_names;
  if (const int e = list_all(afd, a_names)) return e;
  if (const int e = list_all(bfd, b_names)) return e;
  // Directory listings come in no fixed order, so both are sorted before they are compared. Once
  // they are equal, walking one list covers both trees.
  std::sort(a_names.begin(), a_names.end());
  std::sort(b_names.begin(), b_names.end());
  if (a_names != b_names) return same = false, 0;
  for (const auto& name : a_names) {
    struct stat sa{}, sb{};
    if (::fstatat(afd, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (::fstatat(bfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode)) {
      if (depth >= kMaxTreeDepth) return ELOOP;
      fw::Fd suba(fw::open_dir_at(afd, name));
      if (suba.get() < 0) return errno;
      fw::Fd subb(fw::open_dir_at(bfd, name));
      if (subb.get() < 0) return errno;
      if (const int e = compare_trees_at(suba.get(), subb.get(), depth + 1, same)) return e;
      if (!same) return 0;
    } else if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
      // A size difference settles it without reading either file.
      if (sa.st_size != sb.st_size) return same = false, 0;
      Bytes a, b;
      if (const int e = read_file_at(afd, name, a)) return e;
      if (const int e = read_file_at(bfd, name, b)) return e;
      if (a != b) return same = false, 0;
    } else {
      // A file against a directory, or a link or device on either side, is a difference and not an
      // error.
      return same = false, 0;
    }
  }
  same = true;
  return 0;
}

// --- the residue and the marker ---

// A rename that never replaces what is at `to`: a directory renamed over an
// empty one would silently take its place.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel do the existence check and the rename as one step; an
  // occupied target gives EEXIST.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Removes what an interrupted run left in vaults/; nothing else is touched,
// and nothing here can fail the migration.
void sweep_residue(const fs::path& vaults_dir) {
  fw::Fd dir;
  // On a first run vaults/ may not exist yet, which simply means there is nothing to sweep.
  if (open_tree(vaults_dir, dir) != 0) return;
  std::vector<std::string> names;
  int entry_error = 0;
  // An unreadable entry does not stop the sweep, unlike in list_all: missing one here just leaves
  // it for a later start. Names are matched by prefix and not by process id, since the run that
  // left them had another one.
  if (fw::list_names(dir.get(), names, entry_error) != 0) return;
  for (const auto& name : names)
    if (kelo::utf8::is_valid(name) && (starts_with(name, kStagingPrefix) || starts_with(name, kTrashPrefix)))
      remove_entry_tree(dir.get(), name);
}

fs::path marker_path(const fs::path& data_dir) { return data_dir / std::string(kMarkerName); }

// The id is written bare, without a line break; finish_interrupted still trims trailing spaces and
// line breaks before it parses.
MigrationResult<void> write_marker(const fs::path& data_dir, const kelo_core::VaultId& id) {
  const std::string text = id.to_string();
  const Bytes bytes(text.begin(), text.end());
  auto written = kelo_format::atomic_write::atomic_write_unclobbered_private(marker_path(data_dir), bytes, true);
  if (!written) return kelo::err(std::move(written.error()));
  return {};
}

// Nothing when there is no marker; a marker that cannot be read fails, since
// it might name a copy already committed.
MigrationResult<std::optional<std::string>> read_marker(const fs::path& data_dir) {
  // There are three answers: nothing when no marker exists, an empty text when something that is
  // not a regular file has its name, and otherwise the text as read. The empty text takes the
  // stale path in finish_interrupted, which removes the entry.
  const fs::path path = marker_path(data_dir);
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return std::optional<std::string>{std::string{}};  // a link is not ours: stale
    return kelo::err(os_error(errno, "could not read vault.migrating-to"));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return kelo::err(os_error(errno, "could not read vault.migrating-to"));
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{std::string{}};  // not ours: stale
  std::string text(kMarkerReadLimit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelo::err(os_error(errno, "could not read vault.migrating-to"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::optional<std::string>{std::move(text)};
}

// Drops the marker and makes its removal durable; a marker already gone is
// fine.
MigrationResult<void> drop_marker(const fs::path& data_dir) {
  if (::unlink(marker_path(data_dir).c_str()) != 0 && errno != ENOENT)
    return kelo::err(os_error(errno, "could not remove vault.migrating-to"));
  // A failed flush is ignored. A marker that comes back after a crash is examined again by
  // finish_interrupted at the next start.
  sync_dir_best_effort(data_dir);
  return {};
}

MigrationResult<bool> artifacts_in(const fs::path& dir) {
  const auto present = kelo_core::plugins::vault_creation::vault_artifacts_present(dir);
  if (!present) return kelo::err(kind_error(present.error(), "could not look for vault artefacts"));
  return *present;
}

MigrationResult<void> retire_with_steps(const fs::path& legacy_dir, const fs::path& vaults_dir,
                                        const StepHook& at_step) {
  // For "data/vault/" parent_path would give "data/vault" and not "data", and the flush below
  // would then go to the wrong directory.
  const fs::path legacy = fw::without_trailing_separators(legacy_dir);
  const fs::path trash = residue_dir(vaults_dir, kTrashPrefix);
  // One rename takes vault/ away as a whole, so a crash never leaves it half deleted under its own
  // name. The slow deletion happens afterwards, under a trash name that sweep_residue recognises.
  if (const int e = rename_no_replace(legacy, trash))
    return kelo::err(os_error(e, "could not retire the legacy vault"));
  if (legacy.has_parent_path())
    if (const int e = fsync_dir(legacy.parent_path()))
      return kelo::err(os_error(e, "could not flush the data directory"));  // the next start sweeps the trash
  if (at_step) at_step(MigrationStep::Retired);
  // The result is not looked at: the migration is already committed, and leftovers go at the next
  // sweep.
  remove_path_tree(trash);
  return {};
}

// A run that stopped after its commit left vault.migrating-to naming the
// copy: when that copy is in place and equal to vault/, only the retire is
// left to do. A marker naming no such copy is stale and goes.
MigrationResult<std::optional<MigrationOutcome>> finish_interrupted(const fs::path& data_dir,
                                                                    const fs::path& vaults_dir,
                                                                    const fs::path& legacy_dir) {
  // An empty optional tells migrate_legacy_vault to carry on as if there had been no earlier run;
  // an outcome tells it that the work is done. An error stops the migration, with vault/ still in
  // place unless the retire had already renamed it.
  auto marker = read_marker(data_dir);
  if (!marker) return kelo::err(std::move(marker.error()));
  if (!*marker) return std::optional<MigrationOutcome>{};
  std::string text = std::move(**marker);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const auto id = kelo_core::VaultId::parse_optional(std::optional<std::string_view>(text));
  // The path is built from the parsed id and not from the marker's raw text, so a marker holding
  // something like "../x" that is no id names nothing.
  const fs::path committed = id ? vaults_dir / id->to_string() : fs::path{};
  bool in_place = false;
  if (id && is_real_dir(committed)) {
    auto present = artifacts_in(committed);
    if (!present) return kelo::err(std::move(present.error()));
    in_place = *present;
  }
  // Covers text that is no id, a run that stopped after writing the marker but before the commit,
  // and a directory without vault artefacts.
  if (!in_place) {
    log_stage(kelo::log::Level::Info, "vault_migration_stale_marker",
              "vault.migrating-to names no committed vault — removed");
    if (auto dropped = drop_marker(data_dir); !dropped) return kelo::err(std::move(dropped.error()));
    return std::optional<MigrationOutcome>{};
  }
  // With vault/ gone there is nothing to compare or retire, and migrate_legacy_vault goes on to
  // report NoLegacy.
  if (!is_real_dir(legacy_dir)) {
    // The retire had happened; only the marker was left.
    if (auto dropped = drop_marker(data_dir); !dropped) return kelo::err(std::move(dropped.error()));
    return std::optional<MigrationOutcome>{};
  }
  // vault/ may have changed since the copy was committed, and retiring deletes it, so the two are
  // compared again in full.
  auto same = same_tree(legacy_dir, committed);
  if (!same) return kelo::err(std::move(same.error()));
  if (!*same) {
    // Not the copy this vault/ was committed as: keep both contents.
    log_stage(kelo::log::Level::Warn, "vault_migration_marker_mismatch",
              "legacy vault/ differs from the copy vault.migrating-to names — marker removed, migrating anew");
    // The committed copy stays where it is, and the run that follows gives the present vault/ an
    // id of its own.
    if (auto dropped = drop_marker(data_dir); !dropped) return kelo::err(std::move(dropped.error()));
    return std::optional<MigrationOutcome>{};
  }
  // If this fails the marker is still there, so the next start arrives here again.
  if (auto retired = retire_old_vault(legacy_dir, vaults_dir); !retired) return kelo::err(std::move(retired.error()));
  (void)drop_marker(data_dir);  // a marker left behind is dropped at the next start
  log_stage(kelo::log::Level::Info, "vault_migration_resumed",
            "interrupted migration already committed — old vault/ retired");
  return std::optional<MigrationOutcome>{MigrationOutcome{MigrationOutcome::Kind::Migrated, committed}};
}

}  // namespace

// Only builds a name and creates nothing. In process 4211 the first call gives the prefix followed
// by "4211-0", the next one "4211-1".
fs::path residue_dir(const fs::path& vaults_dir, std::string_view prefix) {
  const auto n = RESIDUE_COUNTER.fetch_add(1);
  return vaults_dir / (std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(n));
}

void sync_dir_best_effort(const fs::path& dir) { (void)fsync_dir(dir); }

// True also for nested directories that hold nothing but litter. A link at the path itself is
// refused with an error.
MigrationResult<bool> dir_is_effectively_empty(const fs::path& dir) {
  fw::Fd fd;
  if (const int e = open_tree(dir, fd)) return kelo::err(os_error(e, "could not open the legacy vault"));
  bool empty = false;
  if (const int e = scan_effectively_empty(fd.get(), 0, empty))
    return kelo::err(os_error(e, "could not examine the legacy vault"));
  return empty;
}

// The destination is created if needed. On failure a partial copy stays behind, and the caller has
// to remove it.
MigrationResult<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  fw::Fd src;
  if (const int e = open_tree(source, src)) return kelo::err(os_error(e, "could not open the legacy vault"));
  return copy_tree_at(src.get(), destination, 0);
}

// False means the trees were read and differ; trouble while reading is an error, so the two are
// never confused.
MigrationResult<bool> same_tree(const fs::path& a, const fs::path& b) {
  fw::Fd afd, bfd;
  if (const int e = open_tree(a, afd)) return kelo::err(os_error(e, "could not open a tree to compare"));
  if (const int e = open_tree(b, bfd)) return kelo::err(os_error(e, "could not open a tree to compare"));
  bool same = false;
  if (const int e = compare_trees_at(afd.get(), bfd.get(), 0, same))
    return kelo::err(os_error(e, "could not compare the staging copy"));
  return same;
}

MigrationResult<void> retire_old_vault(const fs::path& legacy_dir, const fs::path& vaults_dir) {
  return retire_with_steps(legacy_dir, vaults_dir, {});
}

// The order is the protection: vault/ is not touched until a compared copy has been renamed into
// place and flushed. Until the commit, an error leaves staging_dir to the caller; afterwards the
// marker lets the next start finish. at_step is called after each completed step.
MigrationResult<fs::path> stage_verify_commit(const fs::path& data_dir, const fs::path& vaults_dir,
                                              const fs::path& legacy_dir, const fs::path& staging_dir,
                                              const StepHook& at_step) {
  // Calling an empty std::function throws, so a missing hook is skipped here.
  const auto step = [&](MigrationStep s) {
    if (at_step) at_step(s);
  };
  // Flushes each directory as it goes, so the copy is on disk before anything refers to it.
  if (auto copied = copy_dir_recursive(legacy_dir, staging_dir); !copied) return kelo::err(std::move(copied.error()));
  step(MigrationStep::Copied);

  // Nothing visible has changed yet; a copy that is not the vault stops here.
  auto present = artifacts_in(staging_dir);
  if (!present) return kelo::err(std::move(present.error()));
  const char* failed = *present ? nullptr
                                : "staged copy failed the artefact-present verify; aborting before any visible change";
  // The full comparison runs only when the quicker artefact check has passed.
  if (!failed) {
    auto same = same_tree(legacy_dir, staging_dir);
    if (!same) return kelo::err(std::move(same.error()));
    if (!*same) failed = "staged copy differs from the legacy vault; aborting before any visible change";
  }
  if (failed) {
    log_stage(kelo::log::Level::Error, "vault_migration_verify_failed", failed);
    // bad_message sets a copy that does not match apart from the plain I/O errors returned above.
    return kelo::err(os_error(static_cast<int>(std::errc::bad_message), kVerifyFailedMessage));
  }
  step(MigrationStep::Verified);

  const auto id = kelo_core::vault_registry::mint_unique_vault_id(data_dir);
  const fs::path target = vaults_dir / id.to_string();
  // Written before the commit, so a start after a crash between the commit
  // and the retire finds this copy instead of making a second one.
  if (auto marked = write_marker(data_dir, id); !marked) return kelo::err(std::move(marked.error()));
  step(MigrationStep::Marked);

  // In migrate_legacy_vault both paths lie directly in vaults/, so this is one atomic rename
  // within a directory: the vault appears under its id complete or not at all. If it fails, the
  // marker names nothing and is dropped.
  if (const int e = rename_no_replace(staging_dir, target)) {
    (void)drop_marker(data_dir);
    return kelo::err(os_error(e, "could not commit the migrated vault"));
  }
  // The retire must never become durable before the commit: the trash is
  // deleted, so a lost commit with a kept retire would lose the vault.
  if (const int e = fsync_dir(vaults_dir)) return kelo::err(os_error(e, "could not flush the vaults directory"));
  step(MigrationStep::Committed);

  if (auto retired = retire_with_steps(legacy_dir, vaults_dir, at_step); !retired)
    return kelo::err(std::move(retired.error()));  // the marker stays: the next start retires
  (void)drop_marker(data_dir);
  log_stage(kelo::log::Level::Info, "vault_migration_complete", "migration committed — old vault/ retired");
  return target;
}

// Meant to run at each start. Without a marker or a vault/ directory it does little more than
// sweep and answer NoLegacy.
MigrationResult<MigrationOutcome> migrate_legacy_vault(const fs::path& data_dir, const StepHook& at_step) {
  using Kind = MigrationOutcome::Kind;
  const fs::path vaults_dir = kelo_core::paths::vaults_dir_under(data_dir);
  const fs::path legacy_dir = data_dir / "vault";
  // Comes before any new staging or trash is made in this call, so whatever carries those prefixes
  // is left from earlier.
  sweep_residue(vaults_dir);

  auto finished = finish_interrupted(data_dir, vaults_dir, legacy_dir);
  if (!finished) return kelo::err(std::move(finished.error()));
  if (*finished) return std::move(**finished);

  // A link named vault is not followed: what it points at is not ours to move.
  if (!is_real_dir(legacy_dir)) return MigrationOutcome{Kind::NoLegacy, {}};

  auto empty = dir_is_effectively_empty(legacy_dir);
  if (!empty) return kelo::err(std::move(empty.error()));
  // No copy is made in this case. The removal checks each entry again, so a file added since the
  // scan makes it fail instead of being deleted.
  if (*empty) {
    log_stage(kelo::log::Level::Info, "vault_migration_removed_empty_legacy",
              "legacy vault/ holds no content — removed; nothing migrated");
    // Removing a directory needs its parent, so the parent is opened and vault is named relative
    // to it.
    fw::Root root;
    if (const int e = fw::open_root(legacy_dir, root))
      return kelo::err(os_error(e, "could not open the data directory"));
    if (const int e = remove_effectively_empty(root.parent.get(), root.name, 0))
      return kelo::err(os_error(e, "could not remove the empty legacy vault"));
    if (const int e = fsync_dir(data_dir)) return kelo::err(os_error(e, "could not flush the data directory"));
    return MigrationOutcome{Kind::RemovedEmpty, {}};
  }

  auto recognised = artifacts_in(legacy_dir);
  if (!recognised) return kelo::err(std::move(recognised.error()));
  // Content without vault artefacts is reported as an outcome, not an error, so the same answer
  // comes back at each start while it stays there.
  if (!*recognised) {
    log_stage(kelo::log::Level::Warn, "vault_migration_skipped_unrecognized_legacy",
              "legacy vault/ holds unrecognized content — left untouched");
    return MigrationOutcome{Kind::SkippedUnrecognized, {}};
  }

  log_stage(kelo::log::Level::Info, "vault_migration_begin",
            "legacy vault/ present — migrating to vaults/<id>/ via staging");
  if (const auto ec = fw::create_private_dirs(vaults_dir))
    return kelo::err(MigrationError(ec, "could not create the vaults directory"));
  // Staging lies inside vaults/ so that the commit can be a rename; from another filesystem the
  // rename would fail with EXDEV.
  const fs::path staging = residue_dir(vaults_dir);
  auto committed = stage_verify_commit(data_dir, vaults_dir, legacy_dir, staging, at_step);
  if (!committed) {
    // Before the commit this clears the partial copy. After it the staging name no longer exists,
    // so the committed vault is not reached by this call.
    remove_path_tree(staging);  // gone already after a commit
    return kelo::err(std::move(committed.error()));
  }
  return MigrationOutcome{Kind::Migrated, std::move(*committed)};
}

// Nothing returned means the migration did not fail, which includes a missing, empty or
// unrecognised vault/. A failure is reduced to its kind; the message and the exact code are not
// passed on.
std::optional<kelo_format::IoFailureKind> migrate_at_setup(const fs::path& data_dir) {
  const auto migrated = migrate_legacy_vault(data_dir);
  if (migrated) return std::nullopt;
  return kelo_format::from_io_error_kind(migrated.error().code());
}

}  // namespace desktop::vault_migration
