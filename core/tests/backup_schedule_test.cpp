// The device-local backup schedule: its file, the ledger's clean-up, and
// the three commands on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/backup/schedule_store.hpp"
#include "testkit/temp_dir.hpp"

namespace backup_schedule_test {
namespace {

namespace fs = std::filesystem;
namespace bk = kelo_core::plugins::backup;
namespace sc = kelo_core::plugins::backup::schedule;
using kelo_core::VaultId;
using nlohmann::json;

// The two ids differ only in the last digit. Several tests spell kA out inside JSON literals, so
// those literals must change along with it.
const VaultId kA = *VaultId::parse("0190a6e4-0000-7000-8000-00000000000a");
const VaultId kB = *VaultId::parse("0190a6e4-0000-7000-8000-00000000000b");

// Read in binary so that comparisons are byte for byte. A missing file gives an empty string, not
// an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces whatever the file held. The stream is a temporary, so the text is flushed and the file
// closed before the function returns.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The tests reach the store in two ways: the sc functions take `base` directly, and the bk
// commands take `env`, whose host is built on the same `base`. Both therefore work on the one file
// that file() names.
class Schedule : public ::testing::Test {
 protected:
  // Only names the path; nothing is created until a test or a write does so.
  fs::path file() const { return base / "vaults" / "backup-schedule.json"; }
  // A backup file of the folder, and the ledger path naming it.
  std::string backup(std::string_view name) const {
    // The file really exists, because trimming is judged by which files are gone from the disk
    // afterwards.
    put(folder / name, "sealed");
    return (folder / name).string();
  }
  // Folds success and error into one JSON value, so a test can compare a record or an error kind
  // in the same way.
  json call_read(std::string_view id) {
    auto r = bk::backup_schedule_read(env, id);
    return r ? json::parse(*r) : bk::to_json_value(r.error());
  }

  // Declaration order matters from here on: the paths are built from `tmp`, `io` from `runtime`,
  // `host` from `base`, and `env` from the five objects before it. Destruction runs in reverse, so
  // `env` goes first and `tmp` last.
  testkit::TempDir tmp;
  fs::path base = tmp / "data";
  fs::path folder = tmp / "backups";
  kelo::runtime::Runtime runtime{{.workers = 1, .blocking = 1}};
  kelo_format::StdVaultIo io{runtime};
  kelo_core::testing::FakeHost host{base, tmp / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::CommandEnv env{runtime, state, host, io, hooks};
};

TEST_F(Schedule, NoFileReadsAsTheDefaultRecordAndWritesNothing) {
  EXPECT_EQ(sc::read_config(base, kA), sc::default_entry(kA));
  // Compared as text, so the order of the fields and the explicit nulls are fixed too, not just
  // the values.
  EXPECT_EQ(*bk::backup_schedule_read(env, kA.to_string()),
            R"({"enabled":false,"interval":"daily","targetFolder":null,"retentionN":7,"lastScheduledSuccessAt":null,)"
            R"("lastBackupAttemptAt":null,"lastBackupStatus":"never","trackedBackups":0})");
  // Reading must not even create the directory.
  EXPECT_FALSE(fs::exists(base / "vaults"));
}

TEST_F(Schedule, TheFileIsCompactWithSortedKeys) {
  // record_failure runs on top of saved settings, so the text below also shows that it touches
  // only the attempt time and the status: weekly, 3 and the folder stay, and the success time
  // stays null.
  ASSERT_TRUE(sc::write_settings(base, kA, true, sc::BackupInterval::Weekly, folder.string(), 3));
  ASSERT_TRUE(sc::record_failure(base, kA, 1700000000123));
  // The folder is pasted into the literal without escaping, which works only while the temporary
  // path has no character that JSON escapes.
  EXPECT_EQ(slurp(file()), R"({"schedules":[{"enabled":true,"id":"0190a6e4-0000-7000-8000-00000000000a",)"
                           R"("interval":"weekly","last_backup_attempt_at":1700000000123,"last_backup_status":"failed",)"
                           R"("last_scheduled_success_at":null,"ledger":[],"retention_n":3,"target_folder":")" +
                               folder.string() + R"("}],"version":1})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps just the permission bits; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that does not read as a store at all is kept aside before the
// next write replaces it.
TEST_F(Schedule, AForeignFileIsKeptAsideBeforeTheNextWrite) {
  // Four ways to fail as a store: another version, a version that is a float and not an integer,
  // schedules that are an object and not an array, and text that is not JSON.
  const std::string foreign[] = {
      R"({"version":2,"schedules":[]})",
      R"({"version":1.0,"schedules":[]})",
      R"({"version":1,"schedules":{}})",
      "not json",
  };
  // The rounds share one directory, so from the second round on the kept copy must replace the one
  // before it.
  for (const std::string& text : foreign) {
    put(file(), text);
    EXPECT_TRUE(sc::load_store(base).entries.empty()) << text;
    ASSERT_TRUE(sc::write_settings(base, kB, false, sc::BackupInterval::Daily, std::nullopt, 7)) << text;
    EXPECT_EQ(slurp(base / "vaults" / "backup-schedule.json.unreadable"), text);
    // One entry, the record for kB just written: nothing is carried over from the unreadable text.
    EXPECT_EQ(sc::load_store(base).entries.size(), 1u) << text;
  }
}

TEST_F(Schedule, ReadRulesKeepTheGoodRecords) {
  // Of the four elements two survive. The bad id and the bare number are dropped without making
  // the whole store unreadable, and the unknown key "extra" does not cost the first record its
  // place.
  put(file(), R"({"version":1,"schedules":[)"
              R"({"id":"0190a6e4-0000-7000-8000-00000000000a","retention_n":0,"interval":"WEEKLY",)"
              R"("ledger":["p1",3,null,"p2"],"last_backup_status":"success","extra":1},)"
              R"({"id":"NOT-AN-ID","enabled":true},)"
              R"(7,)"
              R"({"id":"0190a6e4-0000-7000-8000-00000000000b","retention_n":4294967297,"enabled":"yes",)"
              R"("last_backup_attempt_at":-5,"last_scheduled_success_at":12}]})");
  const auto store = sc::load_store(base);
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_FALSE(store.unreadable);
  const sc::ScheduleEntry& a = store.entries[0];
  // Zero is raised to the minimum of 1, "WEEKLY" does not match because case counts and so falls
  // back to daily, and the ledger keeps its strings in order while skipping 3 and null.
  EXPECT_EQ(a.retention_n, 1u);
  EXPECT_EQ(a.interval, sc::BackupInterval::Daily);
  EXPECT_EQ(a.ledger, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.last_backup_status, sc::BackupStatus::Success);
  const sc::ScheduleEntry& b = store.entries[1];
  // 4294967297 is 2^32 + 1, and the expected 1 is its low 32 bits. It is not capped at 365, as the
  // 400 below is.
  EXPECT_EQ(b.retention_n, 1u);
  // The string "yes" is not a boolean and reads as false; the negative time reads as absent, while
  // the valid 12 beside it is kept.
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.last_backup_attempt_at, std::nullopt);
  EXPECT_EQ(b.last_scheduled_success_at, 12u);

  struct Retention {
    std::string value;
    std::uint32_t read;
  };
  // Whole numbers above the limit are cut to 365, and 365 itself passes. A negative number, a
  // fraction and a quoted number are not usable counts, so they give the default of 7.
  for (const Retention& r : {Retention{"400", 365}, {"-1", 7}, {"2.5", 7}, {R"("3")", 7}, {"365", 365}}) {
    put(file(), R"({"version":1,"schedules":[{"id":"0190a6e4-0000-7000-8000-00000000000a","retention_n":)" +
                    r.value + "}]}");
    EXPECT_EQ(sc::read_config(base, kA).retention_n, r.read) << r.value;
  }
}

TEST_F(Schedule, SettingsKeepTheLedgerAndOtherVaults) {
  ASSERT_TRUE(sc::write_settings(base, kA, true, sc::BackupInterval::Daily, folder.string(), 1000));
  ASSERT_TRUE(sc::record_success(base, kA, backup("a.kelo-backup"), 5));
  // Written between two updates of kA, to show that neither vault's settings disturb the other's
  // record.
  ASSERT_TRUE(sc::write_settings(base, kB, true, sc::BackupInterval::EveryUnlock, std::nullopt, 0));
  ASSERT_TRUE(sc::write_settings(base, kA, false, sc::BackupInterval::Weekly, std::nullopt, 2));
  const sc::ScheduleEntry a = sc::read_config(base, kA);
  // No folder in the last write means the folder is cleared, not kept; the ledger row and the
  // success time of 5 are not settings and stay.
  EXPECT_EQ(a.target_folder, std::nullopt);
  EXPECT_EQ(a.retention_n, 2u);
  EXPECT_EQ(a.ledger.size(), 1u);
  EXPECT_EQ(a.last_scheduled_success_at, 5u);
  // The 0 given above is stored as the minimum, 1.
  EXPECT_EQ(sc::read_config(base, kB).retention_n, 1u);
  EXPECT_EQ(sc::read_config(base, kB).interval, sc::BackupInterval::EveryUnlock);
}

TEST_F(Schedule, TrimmingDeletesTheOldestBackups) {
  // With a retention of 3, the first three successes only fill the ledger. The fourth makes four
  // rows, so p1 leaves it and its file is deleted.
  ASSERT_TRUE(sc::write_settings(base, kA, true, sc::BackupInterval::Daily, folder.string(), 3));
  std::vector<std::string> paths;
  for (const char* name : {"p1.kelo-backup", "p2.kelo-backup", "p3.kelo-backup", "p4.kelo-backup"}) {
    paths.push_back(backup(name));
    ASSERT_TRUE(sc::record_success(base, kA, paths.back(), 10));
  }
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_EQ(sc::read_config(base, kA).ledger, (std::vector<std::string>{paths[1], paths[2], paths[3]}));

  // Retention lowered: the next success trims down to it.
  ASSERT_TRUE(sc::write_settings(base, kA, true, sc::BackupInterval::Daily, folder.string(), 1));
  // Lowering the retention deletes nothing by itself in this test's steps; the trim is checked
  // after the next success. The ledger is then p2 to p5, and with a retention of 1 the first three
  // of these go.
  paths.push_back(backup("p5.kelo-backup"));
  ASSERT_TRUE(sc::record_success(base, kA, paths.back(), 11));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(paths[i])) << paths[i];
  EXPECT_TRUE(fs::exists(paths[4]));
  EXPECT_EQ(sc::read_config(base, kA).ledger, std::vector<std::string>{paths[4]});
}

// Rows that are not one of the schedule's own backup files leave the ledger
// without anything being deleted.
TEST_F(Schedule, HostileLedgerRowsAreNeverDeleted) {
  // The file the symbolic link points to. It must survive even though the link's own name looks
  // like a backup in the folder.
  const fs::path user = tmp / "user" / "thesis.txt";
  put(user, "years of work");
  put(tmp / "elsewhere" / "x.kelo-backup", "other");
  put(folder / "x.KELO-BACKUP", "shouty");
  fs::create_directories(folder / "dir.kelo-backup");
  fs::create_directories(folder);
  fs::create_symlink(user, folder / "link.kelo-backup");
  // Each row breaks a different condition: outside the folder, a path with "..", a directory, a
  // symbolic link, and an ending in the wrong case.
  const std::vector<std::string> hostile = {
      (tmp / "elsewhere" / "x.kelo-backup").string(),
      (folder / ".." / "elsewhere" / "x.kelo-backup").string(),
      (folder / "dir.kelo-backup").string(),
      (folder / "link.kelo-backup").string(),
      (folder / "x.KELO-BACKUP").string(),
  };
  json ledger = hostile;
  // Written by hand because write_settings takes no ledger. With a retention of 1, the new success
  // pushes all five rows out at once, so each of them comes up for deletion.
  put(file(), json{{"version", 1},
                   {"schedules", {{{"id", kA.to_string()}, {"retention_n", 1}, {"target_folder", folder.string()},
                                   {"ledger", ledger}}}}}
                  .dump());
  ASSERT_TRUE(sc::record_success(base, kA, backup("new.kelo-backup"), 1));
  EXPECT_EQ(slurp(user), "years of work");
  // is_symlink looks at the link itself, so this fails if the link was removed even though its
  // target is still there.
  EXPECT_TRUE(fs::is_symlink(folder / "link.kelo-backup"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "x.kelo-backup"));
  EXPECT_TRUE(fs::is_directory(folder / "dir.kelo-backup"));
  EXPECT_TRUE(fs::exists(folder / "x.KELO-BACKUP"));
  // The refused rows are gone from the ledger as well, so they do not come up again at the next
  // success.
  EXPECT_EQ(sc::read_config(base, kA).ledger, std::vector<std::string>{(folder / "new.kelo-backup").string()});
}

TEST(BackupPathUnderTarget, ComparesComponentsWithoutTheDisk) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;
    bool accepted;
  };
  // "/bc" shows why components are compared: as plain text it starts with "/b". A trailing slash
  // on the folder makes no difference, while a bare ".kelo-backup", the folder itself, a relative
  // path, an empty or absent folder and a name that is not valid UTF-8 are all refused.
  const Case cases[] = {
      {"/b/x.kelo-backup", "/b", true},
      {"/b/sub/x.kelo-backup", "/b", true},
      {"/b/x.kelo-backup", "/b/", true},
      {"/b/x.KELO-BACKUP", "/b", false},
      {"/b/x.zip", "/b", false},
      {"/b/.kelo-backup", "/b", false},
      {"/b/../b/x.kelo-backup", "/b", false},
      {"/c/x.kelo-backup", "/b", false},
      {"/bc/x.kelo-backup", "/b", false},
      {"/b/x.kelo-backup", "/b/x.kelo-backup", false},
      {"b/x.kelo-backup", "/b", false},
      {"/b/x.kelo-backup", "", false},
      {"/b/x.kelo-backup", std::nullopt, false},
      {"/b/\xff.kelo-backup", "/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sc::backup_path_under_target(c.path, c.folder), c.accepted) << c.path << " in " << c.folder.value_or("-");
  }
}

TEST_F(Schedule, Commands) {
  const std::string a = kA.to_string();
  const auto settings = [&](std::string interval, std::optional<std::string> target, std::uint32_t n) {
    return bk::ScheduleSettings{true, std::move(interval), std::move(target), n};
  };
  // Success gives an empty string, so a call that wrongly succeeds fails the comparison instead of
  // reading a missing error.
  const auto kind = [](const auto& r) { return r ? std::string() : bk::to_json_value(r.error()).dump(); };

  // The same id as kA in upper case: only the lower-case form is accepted.
  EXPECT_EQ(call_read("0190A6E4-0000-7000-8000-00000000000A").dump(), R"({"kind":"invalidVaultId"})");
  // Well formed and lower case, but a version 4 UUID, where kA is version 7.
  EXPECT_EQ(call_read("1b4e28ba-2fa1-41d2-883f-0016d3cca427").dump(), R"({"kind":"invalidVaultId"})");
  EXPECT_EQ(kind(bk::backup_schedule_write(env, a, settings("Weekly", folder.string(), 3))),
            R"({"kind":"invalidInterval"})");
  // Refused before anything else, record or not.
  EXPECT_EQ(kind(bk::backup_schedule_record_result(env, a, true, std::nullopt)), R"({"kind":"missingBackupPath"})");
  // None of the refused calls so far may have created the file.
  EXPECT_FALSE(fs::exists(file()));

  // A failure report creates the default record.
  host.set_now_millis(1000);
  ASSERT_TRUE(bk::backup_schedule_record_result(env, a, false, std::nullopt));
  // The attempt time is the host's clock, set to 1000 above; the report itself carries no time.
  json read = call_read(a);
  EXPECT_EQ(read.at("lastBackupStatus"), "failed");
  EXPECT_EQ(read.at("lastBackupAttemptAt"), 1000);
  EXPECT_EQ(read.at("enabled"), false);
  EXPECT_TRUE(read.at("lastScheduledSuccessAt").is_null());

  ASSERT_TRUE(bk::backup_schedule_write(env, a, settings("weekly", folder.string(), 1000)));
  EXPECT_EQ(call_read(a).at("retentionN"), 365);
  const std::string before = slurp(file());
  // The path lies beside the folder, not in it, and is answered with the same error as no path at
  // all.
  EXPECT_EQ(kind(bk::backup_schedule_record_result(env, a, true, (tmp / "x.kelo-backup").string())),
            R"({"kind":"missingBackupPath"})");
  EXPECT_EQ(slurp(file()), before) << "a refused report changes nothing";

  // The clock moves on so that the new times can be told apart from the failure at 1000.
  host.set_now_millis(2000);
  ASSERT_TRUE(bk::backup_schedule_record_result(env, a, true, backup("x.kelo-backup")));
  read = call_read(a);
  EXPECT_EQ(read.at("lastBackupStatus"), "success");
  EXPECT_EQ(read.at("lastScheduledSuccessAt"), 2000);
  EXPECT_EQ(read.at("lastBackupAttemptAt"), 2000);
  EXPECT_EQ(read.at("trackedBackups"), 1);
  EXPECT_EQ(read.at("interval"), "weekly");

  // Without a folder given the folder is cleared.
  ASSERT_TRUE(bk::backup_schedule_write(env, a, settings("daily", std::nullopt, 0)));
  read = call_read(a);
  EXPECT_TRUE(read.at("targetFolder").is_null());
  EXPECT_EQ(read.at("retentionN"), 1);
}

// As root the directory's mode stops nothing; a file in its place does.
TEST_F(Schedule, AnUnwritableDirectoryIsAnIoErrorWithOneWarning) {
  // Decides both how the write is blocked and which error kind is expected further down.
  const bool root = ::geteuid() == 0;
  if (root) {
    put(base / "vaults", "a file");
  } else {
    fs::create_directories(base / "vaults");
    // Read and search rights let the directory be entered and listed, but no file can be created
    // in it.
    fs::permissions(base / "vaults", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  }
  // Must be in place before the call, or the warning would not be captured.
  kelo_core::testing::LogCapture log;
  const auto r = bk::backup_schedule_write(env, kA.to_string(), {true, "daily", std::nullopt, 7});
  // Restored before the first assertion that can end the test, so that the temporary directory can
  // still be emptied.
  if (!root) fs::permissions(base / "vaults", fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_FALSE(r);
  const std::string want = root ? "Other" : "PermissionDenied";
  EXPECT_EQ(bk::to_json_value(r.error()), (json{{"kind", "io"}, {"io_error_kind", want}}));
  // Counts only lines that hold both the message and the command's name, so unrelated log output
  // does not disturb the count of one.
  const auto warnings = std::count_if(log.lines->begin(), log.lines->end(), [](const std::string& l) {
    return l.find("device-local backup schedule write failed") != std::string::npos &&
           l.find("backup_schedule_write") != std::string::npos;
  });
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace backup_schedule_test
