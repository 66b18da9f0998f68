// The legacy single-vault migration: a vault kept directly in <data>/vault/
// moves into its own directory <data>/vaults/<id>/ at start-up, before any
// vault is opened. The copy is built owner-only in a staging directory inside
// vaults/, compared byte for byte with the original, committed by one rename
// and only then is the original retired by a second one, so a crash at any
// point leaves the untouched legacy vault, a complete copy, or both, and the
// next start finishes the job without ever keeping two copies: before the
// commit, <data>/vault.migrating-to names the id the copy is committed under,
// and a start that finds that copy in place only retires vault/.
//
// No walk here follows a link: the legacy tree is read entry by entry inside
// directories already open, a link in it is refused rather than copied, and
// every removal unlinks a link itself.
//
// Thread safety: blocking; run once per process, on the setup thread, before
// any vault is opened. The residue counter alone is shared (atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::vault_migration {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::vault_migration";
inline constexpr std::string_view kStagingPrefix = ".migration-staging-";
inline constexpr std::string_view kTrashPrefix = ".migration-trash-";
// In the data directory, beside vault/: the id a copy is being committed as.
inline constexpr std::string_view kMarkerName = "vault.migrating-to";
inline constexpr const char* kVerifyFailedMessage = "migrated vault failed verification";
// Deeper legacy trees are refused: a vault is three levels deep at most.
inline constexpr int kMaxTreeDepth = 64;

// The operating system's error, or one made here with a message of its own
// (verification: std::errc::bad_message).
using MigrationError = std::system_error;
template <class T>
using MigrationResult = kelo::Result<T, MigrationError>;

struct MigrationOutcome {
  enum class Kind { NoLegacy, RemovedEmpty, SkippedUnrecognized, Migrated };
  Kind kind = Kind::NoLegacy;
  std::filesystem::path migrated_to;  // Migrated: <data>/vaults/<id>
  friend bool operator==(const MigrationOutcome&, const MigrationOutcome&) = default;
};

// Points of a migration, for tests that stop the process at each one.
enum class MigrationStep {
  Copied,     // the staging copy is complete and flushed
  Verified,   // and equal to the legacy tree
  Marked,     // vault.migrating-to names the id
  Committed,  // the copy has its vault directory name
  Retired,    // vault/ is in the trash directory
};
using StepHook = std::function<void(MigrationStep)>;

// Staging and trash names share it: in one run staging takes <n>, trash <n>+1.
extern std::atomic<std::uint64_t> RESIDUE_COUNTER;

// The whole migration on the app data directory. `at_step` (may be empty)
// runs after each step.
MigrationResult<MigrationOutcome> migrate_legacy_vault(const std::filesystem::path& data_dir,
                                                       const StepHook& at_step = {});

// The setup sequence's slot: the migration, its failure as the coarse kind.
std::optional<kelo_format::IoFailureKind> migrate_at_setup(const std::filesystem::path& data_dir);

// Copy, verify, mark, commit and retire; the committed directory.
MigrationResult<std::filesystem::path> stage_verify_commit(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& vaults_dir,
                                                           const std::filesystem::path& legacy_dir,
                                                           const std::filesystem::path& staging_dir,
                                                           const StepHook& at_step = {});

// Copies the tree at `source` into `destination` (created with its missing
// parents, 0700): directories 0700, files 0600 written atomically, each
// directory flushed once filled. A link, or anything but a file or a
// directory, fails the copy (ELOOP, EINVAL); an existing target too.
MigrationResult<void> copy_dir_recursive(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

// Whether the two trees hold the same names, the same kinds and the same
// bytes; a link on either side is a difference.
MigrationResult<bool> same_tree(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `legacy_dir` into the trash in `vaults_dir`, flushes the legacy
// directory's parent, then removes the trash (errors there ignored).
MigrationResult<void> retire_old_vault(const std::filesystem::path& legacy_dir,
                                       const std::filesystem::path& vaults_dir);

// `vaults_dir` joined with `prefix`, the process id, "-" and the next counter.
std::filesystem::path residue_dir(const std::filesystem::path& vaults_dir,
                                  std::string_view prefix = kStagingPrefix);

// Opens `dir` read-only and fsyncs it; every error ignored.
void sync_dir_best_effort(const std::filesystem::path& dir);

// Whether `dir` holds only directories that are themselves effectively
// empty and the litter files ".DS_Store", "Thumbs.db" and "desktop.ini".
// Any other entry is content, and so is a name that is not UTF-8; a link is
// judged by its name alone.
MigrationResult<bool> dir_is_effectively_empty(const std::filesystem::path& dir);

}  // namespace desktop::vault_migration
