// The legacy single-vault migration: what each shape of <data>/vault leads
// to, the private and byte-identical copy, a copy that does not verify, and a
// process killed at each step followed by another start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "desktop/setup.hpp"
#include "desktop/vault_migration.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_id.hpp"
#include "testkit/temp_dir.hpp"

namespace vault_migration_test {

namespace {

namespace fs = std::filesystem;
namespace vm = desktop::vault_migration;
using Kind = vm::MigrationOutcome::Kind;
using vm::MigrationStep;

// Named once because the tamper test has to overwrite this very note in the copy.
constexpr const char* kNoteName = "0190a6e4-0000-7000-8000-00000000beef.kln";

using testkit::ScopedUmask;

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// A directory that doesn't exist gives an empty list through the error code. The names are sorted
// because directory order is unspecified and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// diff -r exits with 0 only if both trees hold the same names and the same bytes, empty
// directories included. It doesn't compare permissions, which have a test of their own.
bool same_by_diff(const fs::path& a, const fs::path& b) {
  const std::string cmd = "diff -r '" + a.string() + "' '" + b.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Matches the quoted stage field anywhere in a line, so the closing quote keeps a longer stage
// name with the same beginning from matching.
bool logged(const kelo_core::testing::LogCapture& log, std::string_view stage) {
  const std::string wanted = "stage=\"" + std::string(stage) + "\"";
  return std::any_of(log.lines->begin(), log.lines->end(),
                     [&](const std::string& l) { return l.find(wanted) != std::string::npos; });
}

// Each test gets its own temporary directory, with the data directory and the reference copy side
// by side in it, so the migration never works on the tree that holds the reference.
class VaultMigration : public ::testing::Test {
 protected:
  fs::path data() const { return tmp / "data"; }
  fs::path legacy() const { return data() / "vault"; }
  fs::path vaults() const { return data() / "vaults"; }
  fs::path marker() const { return data() / "vault.migrating-to"; }
  fs::path reference() const { return tmp / "reference"; }

  // A legacy vault of every kind of file, and a copy to compare against.
  void make_legacy_vault() {
    // The length is given because the text holds a NUL; without it the string would end after
    // "meta" and lose the last six bytes.
    testkit::put_file(legacy() / "vault.meta", std::string("meta\0salts", 10));
    testkit::put_file(legacy() / "vault.prefs", "prefs");
    testkit::put_file(legacy() / "notes" / kNoteName, "sealed note");
    testkit::put_file(legacy() / "attachments" / "ab" / "blob", std::string(200000, 'x'));
    // An empty file, and further down an empty directory, are easy to lose in a copy; the
    // comparison with the reference would report either.
    testkit::put_file(legacy() / "snapshots" / "s.kln", "");
    testkit::put_file(legacy() / "notes" / "\xff\xfe.kln", "a name that is not UTF-8");
    fs::create_directories(legacy() / "empty");
    // Taken now because a successful migration removes the original. The copy doesn't overwrite,
    // so the reference must not exist yet with these files in it.
    fs::copy(legacy(), reference(), fs::copy_options::recursive);
  }

  // The directories under vaults/ named by a vault id.
  std::vector<std::string> vault_dirs() const {
    // Staging and trash directories don't parse as ids and are left out, so the result counts
    // committed copies and other vaults only.
    std::vector<std::string> ids;
    for (const auto& n : names_in(vaults()))
      if (kelo_core::VaultId::parse_optional(std::optional<std::string_view>(n))) ids.push_back(n);
    return ids;
  }

  // After a whole migration: one copy equal to the original, nothing else.
  void expect_migrated_once() {
    const auto ids = vault_dirs();
    // Must hold before front() is used on the list.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(same_by_diff(reference(), vaults() / ids.front()));
    // Both lists come sorted from the same directory, so they are equal only if each entry there
    // is a vault id.
    EXPECT_EQ(names_in(vaults()), ids);  // no residue
    EXPECT_FALSE(exists_no_follow(legacy()));
    EXPECT_FALSE(exists_no_follow(marker()));
  }

  testkit::TempDir tmp;
};

// The migration in a child process that dies right after `stop`.
void run_killed_at(const fs::path& data, MigrationStep stop) {
  // A real process is used so that nothing in it can tidy up after the stop; what the next start
  // finds is what was on disk at that moment.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)vm::migrate_legacy_vault(data, [stop](MigrationStep s) {
      // _exit runs no destructors and no exit handlers. Status 0 tells the parent that the stop
      // was reached; a migration that returns without reaching it ends in status 1.
      if (s == stop) ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  // Waiting for the child makes sure it has ended before the caller looks at the directory or
  // starts a second migration on it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child never reached its stop";
}

}  // namespace

TEST_F(VaultMigration, WhatEachLegacyShapeLeadsTo) {
  // The links in the rows point in here. These files must come through unchanged, which shows that
  // the migration neither deletes nor writes through a link.
  const fs::path outside = tmp / "outside";
  testkit::put_file(outside / "a.kln", "not in the vault");
  testkit::put_file(outside / "vault.meta", "someone else's");
  struct Row {
    const char* name;
    std::function<void(const fs::path& legacy)> make;
    // Not looked at in the rows that fail.
    Kind outcome;        // when it succeeds
    bool fails;          // an I/O error instead
    bool legacy_stays;
    // With nullptr nothing is checked in the log, so a row without a stage doesn't claim that the
    // log is empty.
    const char* stage;   // the event logged, if any
  } rows[] = {
      {"no legacy", [](const fs::path&) {}, Kind::NoLegacy, false, false, nullptr},
      {"a file", [](const fs::path& l) { testkit::put_file(l, "x"); }, Kind::NoLegacy, false, true, nullptr},
      {"a link to a vault", [&](const fs::path& l) { fs::create_directory_symlink(outside, l); }, Kind::NoLegacy,
       false, true, nullptr},
      {"litter and an empty notes",
       [](const fs::path& l) {
         fs::create_directories(l / "notes");
         testkit::put_file(l / "Thumbs.db", "");
         testkit::put_file(l / "deep" / "er" / ".DS_Store", "");
       },
       Kind::RemovedEmpty, false, false, "vault_migration_removed_empty_legacy"},
      {"a link named as litter",
       [&](const fs::path& l) {
         fs::create_directories(l);
         fs::create_symlink(outside / "a.kln", l / "desktop.ini");
       },
       Kind::RemovedEmpty, false, false, "vault_migration_removed_empty_legacy"},
      {"a file of its own", [](const fs::path& l) { testkit::put_file(l / "readme.txt", "mine"); },
       Kind::SkippedUnrecognized, false, true, "vault_migration_skipped_unrecognized_legacy"},
      {"a name that is not UTF-8", [](const fs::path& l) { testkit::put_file(l / "\xff", ""); },
       Kind::SkippedUnrecognized, false, true, "vault_migration_skipped_unrecognized_legacy"},
      {"notes a link to a directory",
       [&](const fs::path& l) {
         testkit::put_file(l / "vault.meta", "meta");
         fs::create_directory_symlink(outside, l / "notes");
       },
       Kind::NoLegacy, true, true, "vault_migration_begin"},
      {"a link to a file",
       [&](const fs::path& l) {
         testkit::put_file(l / "notes" / "n.kln", "n");
         fs::create_symlink(outside / "vault.meta", l / "vault.meta");
       },
       Kind::NoLegacy, true, true, "vault_migration_begin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data());
    // A vault that was there before. It is empty and still has to stay: removing empty vaults is
    // not the migration's work.
    fs::create_directories(vaults() / "0190a6e4-0000-7000-8000-0000000000aa");
    // Leftovers of an earlier run, one of them with content. They have to go whatever the legacy
    // directory looks like, even when the migration fails.
    testkit::put_file(vaults() / ".migration-staging-1-0" / "notes" / "x.kln", "left over");
    fs::create_directories(vaults() / ".migration-trash-1-1");
    row.make(legacy());
    // Recorded so that a link or a file can't be replaced unnoticed by a directory of the same
    // name.
    const auto before = exists_no_follow(legacy()) ? fs::symlink_status(legacy()).type() : fs::file_type::not_found;

    kelo_core::testing::LogCapture log;
    // The log spans both starts, so an event has to appear in at least one of them.
    for (int start = 0; start < 2; ++start) {  // the next start does the same
      const auto outcome = vm::migrate_legacy_vault(data());
      ASSERT_EQ(!outcome, row.fails);
      if (row.fails) {
        // Both failing rows have a link where the vault's own data should be. It is refused with
        // this code and not followed, even though its target is readable.
        EXPECT_EQ(outcome.error().code(), std::errc::too_many_symbolic_link_levels);
      } else {
        // Once removed, an empty vault/ is no longer there.
        EXPECT_EQ(outcome->kind, start == 1 && row.outcome == Kind::RemovedEmpty ? Kind::NoLegacy : row.outcome);
      }
    }
    if (row.stage) {
      EXPECT_TRUE(logged(log, row.stage));
    }
    EXPECT_EQ(exists_no_follow(legacy()), row.legacy_stays);
    if (row.legacy_stays) {
      EXPECT_EQ(fs::symlink_status(legacy()).type(), before);
    }
    // Residue goes, everything else in vaults/ stays, nothing is added.
    EXPECT_EQ(names_in(vaults()), std::vector<std::string>{"0190a6e4-0000-7000-8000-0000000000aa"});
    // Read back after both starts, since a delete through the link could also come with the
    // second.
    EXPECT_EQ(testkit::read_text(outside / "a.kln"), "not in the vault");
    EXPECT_EQ(testkit::read_text(outside / "vault.meta"), "someone else's");
  }
  // vaults/ is not created for nothing.
  fs::remove_all(data());
  testkit::put_file(legacy() / "Thumbs.db", "");
  // Only litter and no vaults directory this time: the legacy directory goes, its parent stays.
  ASSERT_EQ(vm::migrate_legacy_vault(data())->kind, Kind::RemovedEmpty);
  EXPECT_FALSE(fs::exists(vaults()));
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(VaultMigration, TheCopyIsPrivateAndByteIdentical) {
  make_legacy_vault();
  // With a umask of 0 the system takes no permission bits away, so the owner-only modes checked
  // below must come from the migration itself.
  const ScopedUmask open_mask(0);
  kelo_core::testing::LogCapture log;
  const auto outcome = vm::migrate_legacy_vault(data());
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->kind, Kind::Migrated);
  expect_migrated_once();
  // The reported path is the final directory and not the staging one it was built in.
  EXPECT_EQ(outcome->migrated_to, vaults() / vault_dirs().front());
  EXPECT_TRUE(logged(log, "vault_migration_begin"));
  EXPECT_TRUE(logged(log, "vault_migration_complete"));

  EXPECT_EQ(testkit::file_mode(vaults()) & 0777, 0700u);  // created by the migration
  // The iterator doesn't yield the directory it starts from, so that one is checked on its own
  // after the loop.
  for (const auto& e : fs::recursive_directory_iterator(outcome->migrated_to)) {
    SCOPED_TRACE(e.path().string());
    EXPECT_FALSE(e.is_symlink());
    // The mask leaves only the permission bits. Directories need the execute bit to be entered,
    // files must not have it.
    EXPECT_EQ(testkit::file_mode(e.path()) & 0777, e.is_directory() ? 0700u : 0600u);
  }
  EXPECT_EQ(testkit::file_mode(outcome->migrated_to) & 0777, 0700u);
  EXPECT_EQ(vm::migrate_legacy_vault(data())->kind, Kind::NoLegacy);
}

// A copy that differs from the original, by a missing artefact or by one
// byte, is never committed and vault/ stays as it was.
TEST_F(VaultMigration, ACopyThatDoesNotVerifyChangesNothing) {
  make_legacy_vault();
  // Each entry beats a weaker check. The changed note has the same length as the original, so
  // comparing sizes would pass it; the extra file is missed if only the original's files are
  // looked up in the copy.
  const std::pair<const char*, std::function<void(const fs::path&)>> tampers[] = {
      {"no artefact left", [](const fs::path& s) {
         fs::remove_all(s);
         testkit::put_file(s / "other.txt", "");
       }},
      {"one byte changed", [](const fs::path& s) { testkit::put_file(s / "notes" / kNoteName, "sealed nOte"); }},
      {"one file more", [](const fs::path& s) { testkit::put_file(s / "extra", ""); }},
  };
  for (const auto& [name, tamper] : tampers) {
    SCOPED_TRACE(name);
    kelo_core::testing::LogCapture log;
    const auto outcome = vm::migrate_legacy_vault(data(), [&](MigrationStep s) {
      // The step is reported after the copy is complete and before it is compared, which is the
      // one moment when a change to it must still be caught.
      if (s != MigrationStep::Copied) return;
      for (const auto& n : names_in(vaults()))
        if (n.starts_with(vm::kStagingPrefix)) tamper(vaults() / n);
    });
    ASSERT_FALSE(outcome);
    // The same code is expected for the three kinds of difference; the message names the failed
    // verification.
    EXPECT_EQ(outcome.error().code(), std::errc::bad_message);
    EXPECT_NE(std::string(outcome.error().what()).find(vm::kVerifyFailedMessage), std::string::npos);
    EXPECT_TRUE(logged(log, "vault_migration_verify_failed"));
    // The rejected staging copy is removed at once and not left for the next start.
    EXPECT_TRUE(names_in(vaults()).empty());
    EXPECT_FALSE(fs::exists(marker()));
    // Also what lets the next round run on the same legacy vault without building it again.
    EXPECT_TRUE(same_by_diff(reference(), legacy()));
  }
}

// Killed after each step, then started again: one copy, equal to the
// original, no residue, no marker, vault/ gone.
TEST_F(VaultMigration, AProcessKilledAtEachStepLeavesOneVault) {
  struct Row {
    MigrationStep stop;
    bool legacy_after_crash;  // vault/ still in place
    // Counts directories named by an id. Up to Marked the copy still has its staging name and
    // gives 0; Committed gives it its id. Between Committed and Retired both the original and the
    // copy exist, and the marker tells the next start which copy belongs to it.
    std::size_t copies_after_crash;
  } rows[] = {
      {MigrationStep::Copied, true, 0},    {MigrationStep::Verified, true, 0}, {MigrationStep::Marked, true, 0},
      {MigrationStep::Committed, true, 1}, {MigrationStep::Retired, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.stop));
    fs::remove_all(data());
    // Has to go before the vault is made again, as the copy into it fails on files that already
    // exist.
    fs::remove_all(reference());
    make_legacy_vault();
    run_killed_at(data(), row.stop);
    EXPECT_EQ(exists_no_follow(legacy()), row.legacy_after_crash);
    const auto left = vault_dirs();
    // Compared before the next start, because that one changes the directory.
    ASSERT_EQ(left.size(), row.copies_after_crash);

    const auto next = vm::migrate_legacy_vault(data());
    ASSERT_TRUE(next) << next.error().what();
    // A crash after Committed still reports Migrated, because this start finishes the work. After
    // Retired there is no legacy vault left to speak of, only residue to sweep.
    EXPECT_EQ(next->kind, row.legacy_after_crash ? Kind::Migrated : Kind::NoLegacy);
    expect_migrated_once();
    if (!left.empty()) {
      // A new id here would mean that the vault had been copied a second time although a good copy
      // was in place.
      EXPECT_EQ(vault_dirs(), left);  // the committed copy is the one kept
    }
  }
}

TEST_F(VaultMigration, TheMarkerOnlyFinishesTheCopyItNames) {
  make_legacy_vault();
  // Naming no vault directory, not an id at all, or a link (never read,
  // removed as a link): removed, migrated anew.
  const fs::path elsewhere = tmp / "elsewhere";
  // The first is a well-formed id with no directory behind it, so a check of the format alone
  // would accept it.
  for (const char* text : {"0190a6e4-0000-7000-8000-000000000123", "not an id", "link"}) {
    SCOPED_TRACE(text);
    // Drops the copy made in the round before, so that one copy is again the right count.
    fs::remove_all(vaults());
    // The round before removed the legacy vault; in the first round it is still there.
    if (!fs::exists(legacy())) fs::copy(reference(), legacy(), fs::copy_options::recursive);
    // Compared as a string view, since comparing two char pointers would compare addresses.
    if (text == std::string_view("link")) {
      // The link's target holds a valid id, so the marker would look usable if it were followed.
      testkit::put_file(elsewhere, "0190a6e4-0000-7000-8000-000000000123");
      fs::create_symlink(elsewhere, marker());
    } else {
      testkit::put_file(marker(), text);
    }
    ASSERT_EQ(vm::migrate_legacy_vault(data())->kind, Kind::Migrated);
    expect_migrated_once();
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  // Naming a copy that differs from vault/: both contents are kept.
  const auto first = vault_dirs().front();
  // The last round removed the legacy vault, so this builds a new one with other contents.
  testkit::put_file(legacy() / "vault.meta", "another vault");
  testkit::put_file(legacy() / "notes" / "n.kln", "n");
  // The state a crash between commit and removal would leave, except that the contents no longer
  // match. Trusting the marker alone would delete the only copy of the new vault.
  testkit::put_file(marker(), first);
  kelo_core::testing::LogCapture log;
  ASSERT_EQ(vm::migrate_legacy_vault(data())->kind, Kind::Migrated);
  EXPECT_TRUE(logged(log, "vault_migration_marker_mismatch"));
  // The first copy and a new one under an id of its own.
  EXPECT_EQ(vault_dirs().size(), 2u);
  EXPECT_TRUE(same_by_diff(reference(), vaults() / first));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(VaultMigration, ResidueNamesShareOneCounter) {
  make_legacy_vault();
  // The counter belongs to the whole process, and other tests run in it may have moved it on.
  vm::RESIDUE_COUNTER.store(0);
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> seen;
  ASSERT_TRUE(vm::migrate_legacy_vault(data(), [&](MigrationStep s) {
    // At Copied the staging directory exists, at Retired the trash directory does. Each moment
    // adds one name, which also shows that the staging name is gone by then.
    if (s != MigrationStep::Copied && s != MigrationStep::Retired) return;
    for (const auto& n : names_in(vaults()))
      if (n.starts_with(".migration-")) seen.push_back(n);
  }));
  // Staging takes 0 and trash takes 1. The process id in the name keeps two processes apart, the
  // counter keeps names within one process apart.
  EXPECT_EQ(seen, (std::vector<std::string>{".migration-staging-" + pid + "-0", ".migration-trash-" + pid + "-1"}));
}

// The setup sequence runs the migration before it sweeps empty vault
// directories.
TEST_F(VaultMigration, SetupMigratesBeforeTheSweep) {
  make_legacy_vault();
  // An empty vault directory for the sweep to remove; if it stayed, the check for exactly one
  // vault below would fail.
  fs::create_directories(vaults() / "0190a6e4-0000-7000-8000-0000000000bb");
  desktop::setup::SetupOptions options;
  options.dirs.data = data();
  options.migrate_legacy_vault = vm::migrate_at_setup;
  desktop::setup::migrate_and_sweep(options);
  expect_migrated_once();

  testkit::put_file(legacy() / "vault.meta", "meta");
  // A link in place of the notes directory makes the migration fail, as in the table of shapes; at
  // setup that error is passed on as a failure kind.
  fs::create_directory_symlink(tmp.path(), legacy() / "notes");
  EXPECT_EQ(vm::migrate_at_setup(data()), kelo_format::IoFailureKind::Other);
}

}  // namespace vault_migration_test
