// Restoring a backup through the "backup" plugin: into another home, where
// the real unlock opens it; refused and damaged containers; collisions;
// cancels, the permit, and crashes at each step of the publication.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include "kelo_core/backup.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_format/backup_writer_steps.hpp"
#include "testkit/oracle.hpp"
#include "testkit/strace.hpp"
#include "unlocked_app.hpp"

namespace backup_restore_test {

namespace {

using namespace unlocked_app;
namespace bc = kelo_format::backup_container;
namespace bk = kelo_core::plugins::backup;
namespace vr = kelo_core::vault_registry;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as stored, which the comparison with the unpacked members depends
// on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the registry's own discovery, so a vault counts here when the application would find it. A
// staging directory does not count, which the crash test relies on.
std::vector<std::string> vault_ids(const fs::path& data) {
  std::vector<std::string> ids;
  for (const auto& v : vr::discover_vaults(data)) ids.push_back(v.id.to_string());
  return ids;
}

// The error code keeps a missing "vaults" folder from throwing; the result is then an empty list,
// as in a home where nothing was restored yet.
std::vector<std::string> staging_names(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "vaults", ec)) {
    if (e.path().filename().string().starts_with(".restore-staging-")) names.push_back(e.path().filename().string());
  }
  return names;
}

// Without options the key is still sent, with the value null.
json restore_args(const fs::path& source, json options = nullptr) {
  return {{"source", source.string()}, {"options", std::move(options)}};
}

// Holds a restore or an extraction at one step until released.
struct Gate {
  // The mutex guards both flags. Each test makes its own gate, so there is nothing to reset
  // between holds.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;
  // Only the first caller is held; later ones return at once, even while the first still waits.
  // The test of two concurrent restores depends on that, since its second restore passes the same
  // step.
  void arrive() {
    std::unique_lock lock(mu);
    if (reached) return;
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // False means that the step was not reached within 20 seconds, so callers can assert on it
  // instead of hanging.
  bool wait_reached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};
// The observers are lambdas without captures and reach the gate through this pointer, so it has to
// be set before an observer is installed.
Gate* g_gate = nullptr;

// The steps a forked restore dies before.
enum class Crash { Validated, MidMember, Extracted, PermitTaken, BeforeRename, Renamed };
// Set in the parent before the fork; the child reads its own copy of the value.
Crash g_crash{};

// A vault with notes and their snapshots, an attachment, preferences and a
// personal dictionary, backed up once; the restores run in another home.
class BackupRestore : public ::testing::Test {
 protected:
  // Everything a restore is compared with is made here: the container, the counts the export
  // answered with, and the tree the oracle unpacked from it.
  void SetUp() override {
    if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    source.create_and_unlock();
    note = source.create_note("# Harbour\n\nfirst\n");
    // The second save gives the note an older state, and it is this later text that the restored
    // vault has to show.
    source.update_note(note, "# Harbour\n\nsecond words\n");
    second_note = source.create_note("# Lighthouse\n\nbeam\n");
    source.import_text("attached words");
    source.ok("prefs", "set_spell_enabled", {{"enabled", true}});
    source.ok("spell", "add_to_personal_dictionary", {{"word", "kelowna"}});
    fs::create_directories(out);
    // The export's counts are kept because the restore has to report the same ones, less whatever
    // salvage leaves out.
    summary = source.ok("backup", "vault_export_backup", {{"vaultId", source.vault_id}, {"destination", backup.string()}});
    // The unpacked tree serves twice: restored files are compared with it, and the altered
    // containers are written from it.
    ASSERT_EQ(testkit::read_backup_with_oracle(backup.string(), unpacked.string()).at(0), "ok");
  }
  // Both observers belong to the process; left in place they would run in the next test and follow
  // a pointer to a gate that is gone.
  void TearDown() override {
    bc::set_write_step_observer(nullptr);
    bk::set_restore_step_observer(nullptr);
    g_gate = nullptr;
  }

  // A container the reference writer makes from `dir`.
  fs::path written(const std::string& name, const fs::path& dir, std::string_view flags = {}) {
    // The flags go to the reference writer as given, for example "--damage vault.meta" for a
    // container with that one member spoiled.
    const fs::path p = out / name;
    EXPECT_TRUE(testkit::write_backup_with_oracle(p.string(), dir.string(), flags));
    return p;
  }
  // The path is relative, and so fits the vault's folder, the unpacked tree and the container's
  // member list alike.
  std::string note_member() const { return "notes/" + note + ".kln"; }

  // The restored vault opened by the real unlock in `home`; its notes read
  // as the originals.
  void expect_unlocks_with_notes(const std::string& id) {
    // The id has to be set first, as the unlock works on the application's current vault. The
    // vault is locked again at the end, so the caller gets the home back without an open one.
    home.vault_id = id;
    home.unlock();
    EXPECT_EQ(home.ok("notes", "note_read", {{"noteId", note}}), "# Harbour\n\nsecond words\n");
    EXPECT_EQ(home.ok("notes", "note_read", {{"noteId", second_note}}), "# Lighthouse\n\nbeam\n");
    home.lock();
  }

  // Declared before the paths below, which are built from its temporary folder.
  UnlockedApp source;
  UnlockedApp home;  // another device's app data directory
  fs::path out = source.tmp / "out";
  fs::path backup = out / "Kelo backup.kelo-backup";
  fs::path unpacked = source.tmp / "unpacked";
  std::string note, second_note;
  json summary;
};

}  // namespace

TEST_F(BackupRestore, RestoresALockedVaultThatTheRealUnlockOpensElsewhere) {
  home.shell.clear_events();
  // The plain call is used for its raw text, since the order of the keys is checked on that and
  // not on the parsed object.
  const auto answer = home.call("backup", "vault_restore_backup", restore_args(backup));
  ASSERT_TRUE(answer.ok) << answer.json;
  // The keys in their order.
  std::size_t at = 0;
  for (const char* k :
       {"vault_id", "members", "bytes", "notes", "snapshots", "attachments", "collided_vault_id", "skipped"}) {
    // Each key has to be found at or after the place of the one before it; a key that moved
    // forward in the answer would fail the comparison.
    const std::size_t found = answer.json.find(std::string("\"") + k + "\"");
    ASSERT_NE(found, std::string::npos) << k;
    EXPECT_GE(found, at) << k;
    at = found;
  }
  const json outcome = json::parse(answer.json);
  // What was restored has to add up to what the export said it wrote.
  for (const char* k : {"members", "bytes", "notes", "snapshots", "attachments"}) {
    EXPECT_EQ(outcome.at(k), summary.at(k)) << k;
  }
  EXPECT_TRUE(outcome.at("collided_vault_id").is_null());
  EXPECT_EQ(outcome.at("skipped"), json::array());

  const std::string id = outcome.at("vault_id");
  const fs::path root = *home.dirs.data / "vaults" / id;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // The entry itself is examined, so a symbolic link would be judged as a link and not by its
    // target.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    if (e.is_regular_file()) {
      // The path below the vault's root is also the member's path, so the matching unpacked file
      // is found by it.
      EXPECT_EQ(slurp(e.path()), slurp(unpacked / fs::relative(e.path(), root))) << e.path();
    }
  }
  struct stat st {};
  // The iterator visits what lies below the root but not the root, so its mode needs a check of
  // its own.
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(staging_names(*home.dirs.data).empty());

  // One verify and one restore event per member, each counting from 1.
  std::vector<std::string> events;
  for (const auto& e : home.shell.events()) {
    if (e.event == bk::kProgressEvent) events.push_back(e.payload_json);
  }
  const std::size_t n = outcome.at("members");
  // Two phases of n events each: with 8 members there would be 16, the first verify at index 0 and
  // the first restore at index 8.
  ASSERT_EQ(events.size(), 2 * n);
  EXPECT_EQ(events[0], R"({"done":1,"total":)" + std::to_string(n) + R"(,"phase":"verify"})");
  EXPECT_EQ(events[n], R"({"done":1,"total":)" + std::to_string(n) + R"(,"phase":"restore"})");

  expect_unlocks_with_notes(id);
}

TEST_F(BackupRestore, RefusedAndDamagedContainers) {
  // A tree with one real note and no vault.meta, so that the container made from it is well formed
  // and fails for the missing member alone.
  const fs::path no_meta = source.tmp / "no-meta";
  fs::create_directories(no_meta / "notes");
  fs::copy_file(unpacked / note_member(), no_meta / note_member());
  // The first file has 21 bytes and the second 64, with the same opening four. The short one is
  // not taken for a backup at all, while the long one is recognised as a later format.
  testkit::put_file(out / "short.kelo-backup", "KLB5" + std::string(17, '\0'));
  testkit::put_file(out / "future.kelo-backup", "KLB5" + std::string(60, '\0'));
  testkit::put_file(out / "text.kelo-backup", "hello, this is not a backup at all");

  struct Case {
    fs::path source;
    json options;
    std::string kind;
  };
  // Salvage does not help when vault.meta is the damaged member: the restore is refused instead of
  // leaving that file out.
  const Case cases[] = {
      {out / "short.kelo-backup", nullptr, "NotABackupFile"},
      {out / "future.kelo-backup", nullptr, "FutureVersionBackup"},
      {out / "text.kelo-backup", nullptr, "NotABackupFile"},
      {written("v2.kelo-backup", unpacked, "--version 2"), nullptr, "NotABackupFile"},
      {written("magic.kelo-backup", unpacked, "--magic KLB5"), nullptr, "FutureVersionBackup"},
      {written("bad.kelo-backup", unpacked, "--damage " + note_member()), nullptr, "DamagedBackup"},
      {written("bad-meta.kelo-backup", unpacked, "--damage vault.meta"), {{"salvage", true}}, "InvalidVaultMeta"},
      {written("no-meta.kelo-backup", no_meta), nullptr, "MissingVaultMeta"},
      {out / "missing.kelo-backup", nullptr, "Io"},
  };
  for (const Case& c : cases) {
    const auto answer = home.call("backup", "vault_restore_backup", restore_args(c.source, c.options));
    EXPECT_EQ(kind(answer), c.kind) << c.source << " " << answer.json;
    if (c.kind == "Io") {
      // A missing source is told apart from other input errors by the kind inside the detail.
      EXPECT_EQ(json::parse(answer.json).at("detail").at("io_error_kind"), "NotFound");
    }
  }
  // Checked once after the whole table, so neither a vault nor a staging directory from any of the
  // refusals may remain.
  EXPECT_TRUE(vault_ids(*home.dirs.data).empty());
  EXPECT_TRUE(staging_names(*home.dirs.data).empty());

  // With salvage the damaged note is left out, and only it.
  const auto outcome = home.ok("backup", "vault_restore_backup",
                               restore_args(out / "bad.kelo-backup", json::array({nullptr, true})));
  // The options were given by position here, null for the collision policy and true for salvage.
  EXPECT_EQ(outcome.at("skipped"), json::array({note_member()}));
  // One note is missing, so the members and the notes are each one lower, and the bytes are lower
  // by the size of that note's file.
  EXPECT_EQ(outcome.at("members"), summary.at("members").get<int>() - 1);
  EXPECT_EQ(outcome.at("notes"), summary.at("notes").get<int>() - 1);
  EXPECT_EQ(outcome.at("bytes"), summary.at("bytes").get<std::uint64_t>() - fs::file_size(unpacked / note_member()));
  const fs::path root = *home.dirs.data / "vaults" / outcome.at("vault_id").get<std::string>();
  EXPECT_FALSE(fs::exists(root / note_member()));
  EXPECT_TRUE(fs::exists(root / "vault.meta"));

  // Arguments the shell refuses before the command runs.
  for (const json& options : {json("keep-both"), json::array({"keep-both", false, 1}), json{{"on_collision", "merge"}},
                              json{{"salvage", "yes"}}}) {
    // In turn a bare string, an array with one element too many, an unknown policy, and text where
    // a boolean belongs. The container itself is sound, so the options alone cause the refusal.
    EXPECT_FALSE(home.call("backup", "vault_restore_backup", restore_args(backup, options)).ok) << options;
  }
  // A key given twice is refused by the shell's reader of the arguments,
  // not settled by the later one; nothing is restored.
  const std::string src = json(backup.string()).dump();
  // Counts every entry of the folder, staging directories included, so a restore that began and
  // stopped would show as well.
  const auto vaults_now = [&] {
    return std::distance(fs::directory_iterator(*home.dirs.data / "vaults"), fs::directory_iterator());
  };
  const auto vaults_before = vaults_now();
  const std::string twice[] = {
      R"({"source":)" + src + R"(,"options":{"salvage":false,"salvage":true}})",
      R"({"source":)" + src + R"(,"options":{"on_collision":null,"on_collision":"keep-both","salvage":true}})",
      R"({"source":)" + src + R"(,"options":{"salvage":true,"later":1,"later":2}})",
      R"({"source":)" + src + R"(,"options":{"salvage":true,"salv\u0061ge":true}})",
      R"({"source":"/nowhere","source":)" + src + R"(,"options":{"salvage":true}})",
  };
  for (const auto& args : twice) {
    const auto answer = home.call_text("backup", "vault_restore_backup", args);
    EXPECT_FALSE(answer.ok) << args;
    // The kind shows that the arguments were refused, and not that a restore ran and failed.
    EXPECT_EQ(kind(answer), "InvalidArgs") << args;
  }
  EXPECT_EQ(vaults_now(), vaults_before);
  // Keys alike in different objects are each given once.
  EXPECT_TRUE(home.call_text("backup", "vault_restore_backup",
                             R"({"source":)" + src + R"(,"options":{"salvage":true,"on_collision":"keep-both","x":{"salvage":1}}})")
                  .ok);
}

TEST_F(BackupRestore, ACollisionIsRefusedOrRestoredBesideTheUntouchedVault) {
  // The vault is locked before it is copied, so that the copy and the later comparison both look
  // at a vault at rest.
  source.lock();
  const fs::path copy = source.tmp / "copy";
  fs::copy(*source.dirs.data / "vaults", copy, fs::copy_options::recursive);
  const auto refused = source.call("backup", "vault_restore_backup", restore_args(backup));
  EXPECT_EQ(kind(refused), "VaultAlreadyExists");
  // The answer names the vault already there, which is the source's own, since the backup is
  // restored into the home it came from.
  EXPECT_EQ(json::parse(refused.json).at("detail").at("vault_id"), source.vault_id);

  std::vector<std::string> restored;
  // Both policies end alike, in a new vault beside the old one; replace-existing does not
  // overwrite anything. The unknown option x is ignored.
  for (const char* policy : {"keep-both", "replace-existing"}) {
    const auto outcome =
        source.ok("backup", "vault_restore_backup", restore_args(backup, {{"on_collision", policy}, {"x", 1}}));
    EXPECT_EQ(outcome.at("collided_vault_id"), source.vault_id) << policy;
    restored.push_back(outcome.at("vault_id"));
  }
  EXPECT_NE(restored[0], restored[1]);
  EXPECT_NE(restored[0], source.vault_id);
  // The original and the two restored copies.
  EXPECT_EQ(vault_ids(*source.dirs.data).size(), 3u);
  const std::string diff = "diff -r " + (copy / source.vault_id).string() + " " +
                           (*source.dirs.data / "vaults" / source.vault_id).string() + " >/dev/null";
  // diff ends with 0 only if both trees have the same names and the same contents.
  EXPECT_EQ(std::system(diff.c_str()), 0) << "the existing vault is byte-identical";
}

TEST_F(BackupRestore, CancelsAndTheBusyPermit) {
  // A cancel before the restore began is ignored.
  EXPECT_TRUE(home.call("backup", "backup_cancel").ok);
  // This restore succeeds despite the cancel before it, and leaves the one vault the later checks
  // expect to find.
  const std::string first = home.ok("backup", "vault_restore_backup", restore_args(backup)).at("vault_id");

  // A cancel during extraction stops it and leaves no staging directory.
  Gate gate;
  g_gate = &gate;
  // The observer fires during extraction, when the staging directory already exists.
  bc::set_write_step_observer([](bc::WriteStep s) {
    if (s == bc::WriteStep::ExtractChunk) g_gate->arrive();
  });
  auto running = std::async(std::launch::async, [&] {
    return home.call("backup", "vault_restore_backup", restore_args(backup, {{"on_collision", "keep-both"}}));
  });
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(staging_names(*home.dirs.data).size(), 1u);
  // Sent while the extraction is held, so the flag is set before the restore goes on and can look
  // at it.
  EXPECT_TRUE(home.call("backup", "backup_cancel").ok);
  gate.release();
  EXPECT_EQ(kind(running.get()), "Cancelled");
  // The observer is removed while the gate it points to is still alive, and before the next
  // restore runs.
  bc::set_write_step_observer(nullptr);
  EXPECT_TRUE(staging_names(*home.dirs.data).empty());

  // The permit held by another operation: nothing published.
  {
    // Taken on the test's own behalf and held to the end of the block.
    auto permit = home.state().auth_permit().try_acquire();
    ASSERT_TRUE(permit);
    // With keep-both the vault restored earlier is no obstacle, so the busy permit is what refuses
    // this one.
    EXPECT_EQ(kind(home.call("backup", "vault_restore_backup", restore_args(backup, {{"on_collision", "keep-both"}}))),
              "AuthOperationInProgress");
  }
  EXPECT_EQ(vault_ids(*home.dirs.data), std::vector<std::string>{first});
  EXPECT_TRUE(staging_names(*home.dirs.data).empty());
}

// Two restores of one vault at once with collisions refused: the second
// check, made under the permit, lets only one publish.
TEST_F(BackupRestore, OfTwoConcurrentRestoresOnlyOnePublishes) {
  // The gate holds the first restore once it has extracted, after its early collision check found
  // nothing and before its second one.
  Gate gate;
  g_gate = &gate;
  bk::set_restore_step_observer([](bk::RestoreStep s) {
    if (s == bk::RestoreStep::Extracted) g_gate->arrive();
  });
  auto held =
      std::async(std::launch::async, [&] { return home.call("backup", "vault_restore_backup", restore_args(backup)); });
  ASSERT_TRUE(gate.wait_reached());
  const auto staged = staging_names(*home.dirs.data);
  // Runs from start to end while the first is held; the gate was already reached, so this restore
  // is not stopped by it.
  const auto other = home.call("backup", "vault_restore_backup", restore_args(written("b.kelo-backup", unpacked)));
  ASSERT_TRUE(other.ok) << other.json;
  gate.release();
  const auto late = held.get();
  EXPECT_EQ(kind(late), "VaultAlreadyExists");
  // The late restore is refused because of the vault that the other one has just published.
  EXPECT_EQ(json::parse(late.json).at("detail").at("vault_id"), json::parse(other.json).at("vault_id"));
  EXPECT_EQ(vault_ids(*home.dirs.data).size(), 1u);
  // The listing was taken before the second restore began, so it shows the held one's directory
  // alone.
  EXPECT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staging_names(*home.dirs.data).empty());
}

// A restore dies before a chosen step; a new process then finds no new
// vault or a complete one, and removes the dead one's staging directory.
TEST_F(BackupRestore, ACrashAtAnyStepLeavesNoVaultOrAWholeOne) {
  struct Case {
    Crash crash;
    bool published;
  };
  // The vault appears with the rename: a death at any step before it leaves none, a death after it
  // leaves a complete one.
  const Case cases[] = {{Crash::Validated, false},   {Crash::MidMember, false},    {Crash::Extracted, false},
                        {Crash::PermitTaken, false}, {Crash::BeforeRename, false}, {Crash::Renamed, true}};
  const fs::path data = *home.dirs.data;
  for (const Case& c : cases) {
    // Each case begins without vaults, or the one published by a previous case would be counted
    // and would collide.
    fs::remove_all(data / "vaults");
    g_crash = c.crash;
    // Only the forking thread lives on in the child, so the parent's runtime and its workers
    // cannot be used there.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own: its own runtime and host, no shell.
      bc::set_write_step_observer([](bc::WriteStep s) {
        // _exit runs no destructors, so the staging directory is not tidied away, just as in a
        // real crash.
        if (s == bc::WriteStep::ExtractChunk && g_crash == Crash::MidMember) ::_exit(0);
      });
      bk::set_restore_step_observer([](bk::RestoreStep s) {
        const auto at = [&](Crash c, bk::RestoreStep r) { return g_crash == c && s == r; };
        if (at(Crash::Validated, bk::RestoreStep::Validated) || at(Crash::Extracted, bk::RestoreStep::Extracted) ||
            at(Crash::PermitTaken, bk::RestoreStep::PermitTaken) ||
            at(Crash::BeforeRename, bk::RestoreStep::BeforeRename) || at(Crash::Renamed, bk::RestoreStep::Renamed)) {
          ::_exit(0);
        }
      });
      kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
      kelo_format::StdVaultIo io{rt};
      kelo_core::testing::FakeHost host{data, source.tmp / "child-config"};
      kelo_core::VaultRuntimeState state;
      kelo_core::NoopHooks hooks;
      bk::BackupRuntime backups;
      (void)bk::vault_restore_backup({rt, state, host, io, hooks}, backups, {backup.string(), {}});
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 0 comes from an observer at the chosen step. Status 3 means the restore returned
    // without reaching it, and the case would have proved nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << static_cast<int>(c.crash);
    const auto ids = vault_ids(data);
    ASSERT_EQ(ids.size(), c.published ? 1u : 0u) << static_cast<int>(c.crash);
    const auto left = staging_names(data);
    // The condition reads as (Validated or published) ? 0 : 1. At Validated no staging directory
    // has been made yet, and after the rename it has become the vault; in the other four cases one
    // is left behind.
    EXPECT_EQ(left.size(), c.crash == Crash::Validated || c.published ? 0u : 1u) << static_cast<int>(c.crash);

    // The next start: the dead pid's staging goes, one of our own stays.
    const fs::path ours = data / "vaults" / (".restore-staging-" + std::to_string(::getpid()) + "-999");
    fs::create_directories(ours / "notes");
    testkit::put_file(ours / "notes" / "kept", "x");
    desktop::setup::SetupOptions next_start;
    next_start.dirs = home.dirs;
    desktop::setup::migrate_and_sweep(next_start);
    // Exactly one name may remain: the child's directory is removed and the live one is kept.
    EXPECT_EQ(staging_names(data), std::vector<std::string>{ours.filename().string()});
    fs::remove_all(ours);
    // A vault published just before the death has to open and read like any other.
    if (c.published) expect_unlocks_with_notes(ids[0]);
  }
}

// The schedule commands as the page calls them; no vault is needed.
TEST(BackupScheduleCommands, ThroughThePluginTable) {
  UnlockedApp app;
  const std::string id = "0190a6e4-0000-7000-8000-00000000000a";
  const fs::path folder = app.tmp / "backups";
  // The defaults for an id that has no schedule yet, compared as text so that the order of the
  // keys is fixed too.
  EXPECT_EQ(app.call("backup", "backup_schedule_read", {{"vaultId", id}}).json,
            R"({"enabled":false,"interval":"daily","targetFolder":null,"retentionN":7,"lastScheduledSuccessAt":null,)"
            R"("lastBackupAttemptAt":null,"lastBackupStatus":"never","trackedBackups":0})");
  // The interval is passed as json so that a value of the wrong type can be sent as well as a
  // wrong word.
  const auto settings = [&](json interval) {
    return json{{"vaultId", id},
                {"settings", {{"enabled", true}, {"interval", interval}, {"targetFolder", folder}, {"retentionN", 2}}}};
  };
  // The word is matched with its case, so the command itself refuses "Weekly". A number fails
  // earlier, when the arguments are read, and gives a different kind.
  EXPECT_EQ(app.call("backup", "backup_schedule_write", settings("Weekly")).json, R"({"kind":"invalidInterval"})");
  EXPECT_EQ(kind(app.call("backup", "backup_schedule_write", settings(3))), "InvalidArgs");
  EXPECT_EQ(app.call("backup", "backup_schedule_write", settings("weekly")).json, "null");
  // A success has to name the file it wrote.
  EXPECT_EQ(app.call("backup", "backup_schedule_record_result", {{"vaultId", id}, {"success", true}}).json,
            R"({"kind":"missingBackupPath"})");
  EXPECT_EQ(app.call("backup", "backup_schedule_record_result", {{"vaultId", "nope"}, {"success", false}}).json,
            R"({"kind":"invalidVaultId"})");
  // The file is made inside the schedule's target folder before it is recorded as written.
  testkit::put_file(folder / "a.kelo-backup", "sealed");
  EXPECT_EQ(app.call("backup", "backup_schedule_record_result",
                     {{"vaultId", id}, {"success", true}, {"writtenPath", (folder / "a.kelo-backup").string()}})
                .json,
            "null");
  const json read = app.ok("backup", "backup_schedule_read", {{"vaultId", id}});
  // The refused records above left no trace: one backup is tracked, from the single accepted call.
  EXPECT_EQ(read.at("trackedBackups"), 1);
  EXPECT_EQ(read.at("lastBackupStatus"), "success");
  EXPECT_EQ(read.at("interval"), "weekly");
}

// The restore the durability test traces, in a process of its own.
TEST(BackupRestoreSyscalls, ChildRestore) {
  const char* source = std::getenv("KELO_STRACE_SOURCE");
  const char* data = std::getenv("KELO_STRACE_DATA");
  // In an ordinary run neither variable is set and the test skips; the durability test sets both
  // when it starts this one under strace.
  if (!source || !data) GTEST_SKIP() << "runs only as the traced child";
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{data, fs::path(data) / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  bk::BackupRuntime backups;
  // No observer is installed, so the traced calls are those of an undisturbed restore.
  ASSERT_TRUE(bk::vault_restore_backup({rt, state, host, io, hooks}, backups, {source, {}}));
}

// Every file and every directory of the staging tree is flushed before the
// rename publishes it, the staging directory last; "vaults" after it.
TEST_F(BackupRestore, FlushesTheWholeTreeBeforeTheRename) {
  if (testkit::strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  const fs::path data = home.tmp / "traced";
  const fs::path log = home.tmp / "trace.log";
  // The binary runs itself again with this one test chosen, and the list limits the log to the
  // calls the loop below understands.
  const auto trace = testkit::trace_self(
      "BackupRestoreSyscalls.ChildRestore", {{"KELO_STRACE_SOURCE", backup.string()}, {"KELO_STRACE_DATA", data.string()}},
      "openat,open,fsync,fdatasync,close,rename,renameat,renameat2", log.string());
  ASSERT_TRUE(WIFEXITED(trace.status) && WEXITSTATUS(trace.status) == 0) << trace.status;
  ASSERT_EQ(vault_ids(data).size(), 1u);

  // The groups are the path, the flags and the descriptor. A failed open returns -1, which the
  // last group does not match, so it is not recorded.
  const std::regex open_re(R"re((?:openat|open)\((?:AT_FDCWD|\d+), "([^"]+)", ([A-Z_|]+).*\) = (\d+))re");
  const std::regex fsync_re(R"re(\b(?:fsync|fdatasync)\((\d+)\))re");
  const std::regex close_re(R"re(\bclose\((\d+)\))re");
  // A file is flushed either as it is written or opened again once every
  // member is in place; a directory is opened as one.
  std::map<std::string, std::pair<std::string, bool>> open_fds;  // fd -> name, a directory
  std::vector<std::string> before, after;
  std::size_t files_flushed = 0;
  bool renamed = false;
  std::smatch m;
  for (const std::string& line : trace.lines) {
    if (std::regex_search(line, m, open_re)) {
      // A descriptor number is used again after a close, so each open replaces the entry and each
      // close removes it. For example, openat(5, "notes", O_RDONLY|O_DIRECTORY) = 7 records 7 as
      // the directory "notes", and a later fsync(7) is counted for it.
      open_fds[m[3]] = {m[1], m[2].str().find("O_DIRECTORY") != std::string::npos};
    } else if (std::regex_search(line, m, fsync_re) && open_fds.contains(m[1])) {
      const auto& [name, directory] = open_fds[m[1]];
      if (!renamed && !directory) ++files_flushed;
      // The side of the rename on which a directory was flushed decides the list; the order within
      // each list is that of the trace.
      if (directory) (renamed ? after : before).push_back(name);
    } else if (std::regex_search(line, m, close_re)) {
      open_fds.erase(m[1]);
    } else if (line.find("rename") != std::string::npos && line.find(".restore-staging-") != std::string::npos &&
               line.find("= 0") != std::string::npos) {
      // Set only by a rename that names a staging directory and succeeded; other renames in the
      // trace do not count.
      renamed = true;
    }
  }
  ASSERT_TRUE(renamed);
  // One flush for each member, all before the rename: a file flushed twice or not at all would
  // change the number.
  EXPECT_EQ(files_flushed, summary.at("members").get<std::size_t>());
  for (const char* dir : {"notes", "snapshots", "attachments"}) {
    // Only folders that the backup contains are required; the names are compared as they were
    // given to the open call, without a parent path.
    if (fs::exists(unpacked / dir)) {
      EXPECT_NE(std::find(before.begin(), before.end(), dir), before.end()) << dir;
    }
  }
  ASSERT_FALSE(before.empty());
  // The staging directory comes last, when everything below it has already been flushed.
  EXPECT_NE(before.back().find(".restore-staging-"), std::string::npos) << before.back();
  // After the rename just the parent is flushed, which makes the new name itself durable.
  EXPECT_EQ(after, std::vector<std::string>{(data / "vaults").string()});
}

}  // namespace backup_restore_test
