// The "backup" plugin on the whole application: a real vault made and
// unlocked through the plugin table, exported, and checked by the
// independent container reader.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kelo_core/backup.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/backup_writer_steps.hpp"
#include "app_folder_destinations.hpp"
#include "testkit/oracle.hpp"
#include "unlocked_app.hpp"

namespace backup_plugin_test {

namespace {

using namespace unlocked_app;
namespace bc = kelo_format::backup_container;
namespace bk = kelo_core::plugins::backup;
using namespace std::chrono_literals;


// Reads in binary so that comparisons are byte for byte; a file that cannot be opened gives an
// empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The oracle's verdict and member lines; with `out`, the members written
// below it.
std::vector<std::string> oracle(const fs::path& file, const fs::path& out = {}) {
  return testkit::read_backup_with_oracle(file.string(), out.string());
}

std::vector<std::string> member_paths(const std::vector<std::string>& lines) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < lines.size(); ++i) paths.push_back(lines[i].substr(0, lines[i].find('\t')));
  return paths;
}

// Built as text rather than as a json object, so that the comparison also fixes the key order and
// the spacing. The phase is inserted without escaping.
std::string progress_json(std::size_t done, std::size_t total, std::string_view phase) {
  return R"({"done":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) + R"(,"phase":")" +
         std::string(phase) + R"("})";
}

// Holds the writer at its first occurrence of one step until released.
struct Gate {
  // The mutex guards the step and both flags; one condition variable carries both signals, the
  // writer's arrival and the test's release.
  std::mutex mu;
  std::condition_variable cv;
  bc::WriteStep step = bc::WriteStep::PhaseOneDone;
  bool reached = false;
  bool released = false;
};
// The observer is handed nothing but the step, so the gate it waits at has to be a global.
Gate g_gate;

void hold_at_step(bc::WriteStep s) {
  std::unique_lock lock(g_gate.mu);
  // Testing reached lets every later occurrence pass, so a member or attachment of many chunks
  // stops the writer just once.
  if (s != g_gate.step || g_gate.reached) return;
  g_gate.reached = true;
  g_gate.cv.notify_all();
  // Waiting gives up the mutex, without which neither the test's wait for reached nor release()
  // could go on. The predicate also covers a release that came before the wait.
  g_gate.cv.wait(lock, [] { return g_gate.released; });
}

// Each test gets a new application and temporary folder, but the gate and the step observer are
// shared by the process and have to be put back between tests.
class BackupPlugin : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The probe imports hashlib, so a Python
  // without that module counts as missing too.
  void SetUp() override {
    if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    fs::create_directories(out);
  }
  // Without this the observer would stay installed for the next test, and its exports would still
  // call into the gate.
  void TearDown() override {
    release();
    bc::set_write_step_observer(nullptr);
  }

  static json export_args(const std::string& id, const fs::path& dest) {
    return {{"vaultId", id}, {"destination", dest.string()}};
  }
  // An export on its own thread, held at `step`; returns once it is there.
  std::future<desktop::IpcAnswer> start_held_export(bc::WriteStep step) {
    {
      // The flags are cleared before the observer is installed and the thread started. A reached
      // left true by an earlier hold would let this export run through without stopping.
      std::lock_guard lock(g_gate.mu);
      g_gate.step = step;
      g_gate.reached = false;
      g_gate.released = false;
    }
    bc::set_write_step_observer(hold_at_step);
    // The async policy is needed: a deferred call would not run until get(), and the wait below
    // would time out.
    auto f = std::async(std::launch::async,
                        [this] { return app.call("backup", "vault_export_backup", export_args(app.vault_id, dest)); });
    std::unique_lock lock(g_gate.mu);
    // A fatal assertion cannot be used in a function that returns a value, so a timeout is
    // recorded as a failure and the future is still returned.
    EXPECT_TRUE(g_gate.cv.wait_for(lock, 20s, [] { return g_gate.reached; }));
    // The destructor of a future from std::async waits for its thread, so a caller has to call
    // release() before letting this one go.
    return f;
  }
  // The flag stays true until the next held export clears it, so calling this twice, or with
  // nobody waiting, does no harm.
  void release() {
    std::lock_guard lock(g_gate.mu);
    g_gate.released = true;
    g_gate.cv.notify_all();
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> events;
    for (const auto& e : app.shell.events()) {
      if (e.event == bk::kProgressEvent) events.push_back(e.payload_json);
    }
    return events;
  }

  // Members are initialised in the order they are declared: out needs the application's temporary
  // folder and dest needs out, so the order has to stay.
  UnlockedApp app;
  fs::path out = app.tmp / "out";
  fs::path dest = out / "Kelo backup.kelo-backup";
};

}  // namespace

// Every sealed file of the vault, byte for byte, and none of its secrets;
// the time is recorded for the unlocked vault.
TEST_F(BackupPlugin, ExportsAnUnlockedVaultWithEverySealedFile) {
  app.create_and_unlock();
  const std::string note = app.create_note("# Harbour\n\nfirst\n");
  app.update_note(note, "# Harbour\n\nsecond\n");
  app.update_note(note, "# Harbour\n\nthird, after a pause\n");
  app.import_text("attached words");
  app.ok("prefs", "set_spell_enabled", {{"enabled", true}});
  app.ok("spell", "add_to_personal_dictionary", {{"word", "kelowna"}});
  // These are put straight into the vault's folder, beside the sealed files, so that the loop over
  // the members can show they are left out.
  for (const char* s : {"sync-token", "sync-state.json", "person-auth.json"}) testkit::put_file(app.root() / s, "secret");
  // The progress events are later compared as one exact list, so whatever the preparation emitted
  // has to go first.
  app.shell.clear_events();
  // Recording the time rewrites the preferences after the export.
  const std::string prefs_before = slurp(app.root() / "vault.prefs");

  const auto answer = app.ok("backup", "vault_export_backup", export_args(app.vault_id, dest));
  ASSERT_TRUE(answer.is_object());
  // The note was saved three times but counts once.
  EXPECT_EQ(answer.at("notes"), 1);
  EXPECT_EQ(answer.at("attachments"), 1);
  EXPECT_EQ(answer.at("prefs_included"), true);

  const auto lines = oracle(dest, app.tmp / "unpacked");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ok");
  const auto paths = member_paths(lines);
  EXPECT_EQ(paths.size(), answer.at("members").get<std::size_t>());
  for (const auto& p : paths) {
    // The preferences are compared with the copy read before the export, the other members with
    // the files as they are now.
    EXPECT_EQ(slurp(app.tmp / "unpacked" / p), p == "vault.prefs" ? prefs_before : slurp(app.root() / p)) << p;
    EXPECT_FALSE(p.starts_with("sync") || p.starts_with("person")) << p;
  }
  // The loop above judges the members that are present; a missing one shows up only here.
  for (const char* needed : {"vault.meta", "vault.prefs", "vault.dictionary", "vault.attachments"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), needed), paths.end()) << needed;
  }
  // The project's own reader has to accept the same file, so that writer and reader do not merely
  // agree with the oracle separately.
  auto src = bc::FileSource::open(dest.string());
  ASSERT_TRUE(src);
  bc::ContainerHooks none;
  EXPECT_TRUE(bc::read_and_verify_container_hooked(*src, none));

  // The whole sequence is fixed. With two members it would be copy 1/2, copy 2/2, blobs 1/1 for
  // the single attachment, then verify 1/2 and verify 2/2.
  std::vector<std::string> want;
  const std::size_t n = paths.size();
  for (std::size_t i = 1; i <= n; ++i) want.push_back(progress_json(i, n, "copy"));
  want.push_back(progress_json(1, 1, "blobs"));
  for (std::size_t i = 1; i <= n; ++i) want.push_back(progress_json(i, n, "verify"));
  EXPECT_EQ(progress(), want);

  const auto prefs = app.ok("prefs", "prefs_read");
  EXPECT_TRUE(prefs.contains("last_backup_at") && prefs.at("last_backup_at").is_number_unsigned()) << prefs.dump();
}

TEST_F(BackupPlugin, ALockedVaultIsExportedWithoutRecordingTheTime) {
  app.create_and_unlock();
  const std::string first = app.vault_id;
  app.create();  // a second vault, never unlocked
  const std::string second = app.vault_id;
  ASSERT_NE(first, second);
  // Creating the second vault moved the application's current id to it, so the first is put back
  // before locking.
  app.vault_id = first;
  app.lock();
  const auto locked = app.call("backup", "vault_export_backup", export_args(first, dest));
  ASSERT_TRUE(locked.ok) << locked.json;
  EXPECT_TRUE(app.call("backup", "vault_export_backup", export_args(second, out / "second.kelo-backup")).ok);
  EXPECT_EQ(oracle(dest).at(0), "ok");
  EXPECT_EQ(oracle(out / "second.kelo-backup").at(0), "ok");
  {
    // The command on this thread, for its log.
    kelo_core::testing::LogCapture log;
    // The environment is put together from the application's own state, runtime and hooks, so the
    // direct call sees the same locked vault as the calls through the table.
    const auto host = app.app->states().get<desktop::DesktopHost>();
    const kelo_core::CommandEnv env{app.rt, app.state(), *host, app.io, app.hooks()};
    ASSERT_TRUE(bk::vault_export_backup(env, *app.app->states().get<bk::BackupRuntime>(),
                                        {first, (out / "third.kelo-backup").string()}));
    // Both texts have to stand in the same log line, which ties the reason to the message.
    const auto found = std::find_if(log.lines->begin(), log.lines->end(), [](const std::string& l) {
      return l.find("last_backup_at not recorded") != std::string::npos && l.find("locked_export") != std::string::npos;
    });
    EXPECT_NE(found, log.lines->end());
  }
  app.unlock();
  const auto prefs = app.ok("prefs", "prefs_read");
  // The time may be absent or null; either means that none was recorded.
  EXPECT_TRUE(!prefs.contains("last_backup_at") || prefs.at("last_backup_at").is_null()) << prefs.dump();
}

TEST_F(BackupPlugin, RefusalsBeforeAnythingIsWritten) {
  app.create_and_unlock();
  EXPECT_EQ(kind(app.call("backup", "vault_export_backup", export_args("not-an-id", dest))), "VaultNotFound");
  EXPECT_EQ(kind(app.call("backup", "vault_export_backup", export_args(app.vault_id, out / "no" / "b"))),
            "InvalidDestination");
  {
    // The permit is held to the end of this block, so the export is refused however valid its
    // arguments are.
    auto permit = app.state().auth_permit().try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(kind(app.call("backup", "vault_export_backup", export_args(app.vault_id, dest))),
              "AuthOperationInProgress");
  }
  // None of the refusals left a file, not even a partial one.
  EXPECT_TRUE(fs::is_empty(out));
  // Names differing only by case belong to no plugin.
  EXPECT_FALSE(app.call("backup", "Backup_Cancel").ok);
}

// The application's folders are no place for a backup, however they are
// reached: another vault's vault.meta stays as it was and opens, and no
// staging file is left anywhere.
TEST_F(BackupPlugin, TheApplicationsOwnFoldersAreNoDestination) {
  app.create_and_unlock();
  const std::string exported = app.vault_id;
  app.create();  // the vault a backup must not overwrite
  const std::string other = app.vault_id;
  const fs::path other_root = app.root();
  app.vault_id = exported;
  const std::string meta = slurp(other_root / "vault.meta");
  const auto rows = app_folder_destinations::refused_destinations(
      {*app.dirs.data, *app.dirs.log, *app.dirs.config, out, other_root}, "Kelo backup.kelo-backup");
  // Directory iteration has no fixed order, so the names are sorted to make the two listings
  // comparable.
  const auto entries_of = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries_of(other_root);
  for (const auto& row : rows) {
    EXPECT_EQ(kind(app.call("backup", "vault_export_backup", export_args(exported, row.path))), "InvalidDestination")
        << row.name;
  }
  EXPECT_EQ(slurp(other_root / "vault.meta"), meta);
  EXPECT_EQ(entries_of(other_root), before);
  // The whole temporary tree is searched, since a staging file could have been left outside the
  // folder that was asked for.
  for (const auto& e : fs::recursive_directory_iterator(app.tmp.path())) {
    EXPECT_EQ(e.path().string().find(".kelo-backup"), std::string::npos) << e.path();
  }
  app.lock();
  app.vault_id = other;
  app.unlock();
  EXPECT_EQ(app.state().active_vault_id()->to_string(), other);
  // Beside them, in the user's folder, the backup is written.
  EXPECT_TRUE(app.call("backup", "vault_export_backup", export_args(other, dest)).ok);
}

// A note save issued while phase one holds the vault still waits for it,
// and the backup holds the note as it was, wholly.
TEST_F(BackupPlugin, ANoteSaveDuringPhaseOneWaitsAndIsWhollyInOrOut) {
  app.create_and_unlock();
  const std::string note = app.create_note("# Before\n\nold words\n");
  const std::string member = "notes/" + note + ".kln";
  const std::string before = slurp(app.root() / member);
  // The export stops in the middle of copying members, before the save is issued.
  auto exported = start_held_export(bc::WriteStep::MemberChunk);

  // A second export is refused at once while the first runs.
  EXPECT_EQ(kind(app.call("backup", "vault_export_backup", export_args(app.vault_id, out / "2.kelo-backup"))),
            "AuthOperationInProgress");
  auto saved = std::async(std::launch::async, [&] { app.update_note(note, "# After\n\nnew words\n"); });
  // A timeout is the expected result: the save has not finished while the export is held.
  EXPECT_EQ(saved.wait_for(300ms), std::future_status::timeout);
  release();
  const auto answer = exported.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  saved.get();
  const auto lines = oracle(dest, app.tmp / "unpacked");
  ASSERT_EQ(lines.at(0), "ok");
  EXPECT_EQ(slurp(app.tmp / "unpacked" / member), before);
  // The live file has changed, so the save was delayed and not lost.
  EXPECT_NE(slurp(app.root() / member), before);
}

TEST_F(BackupPlugin, CancelStopsARunningExportButNotALaterOne) {
  app.create_and_unlock();
  app.import_text("words to copy");
  // Before an export: no effect on it.
  EXPECT_EQ(app.call("backup", "backup_cancel").json, "null");
  EXPECT_TRUE(app.call("backup", "vault_export_backup", export_args(app.vault_id, dest)).ok);

  // The finished backup is kept for comparison, as the cancelled export aims at the same
  // destination.
  const std::string old = slurp(dest);
  auto exported = start_held_export(bc::WriteStep::AttachmentChunk);
  EXPECT_TRUE(app.call("backup", "backup_cancel").ok);
  release();
  EXPECT_EQ(kind(exported.get()), "Cancelled");
  EXPECT_EQ(slurp(dest), old);
  // The single entry is the earlier backup, so the cancelled export left nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// A password change stops a running export and goes on once the permit is
// free; a holder that is no backup keeps the pre-emption waiting about 2 s.
TEST_F(BackupPlugin, APasswordChangePreemptsARunningExport) {
  app.create_and_unlock();
  app.import_text("words to copy");
  auto exported = start_held_export(bc::WriteStep::AttachmentChunk);
  auto changed = std::async(std::launch::async, [&] {
    return app.call("vault-change-password", "change_password",
                    {{"currentPassword", kPassword}, {"newPassword", "Another-long-pass-9931"}});
  });
  // Gives the password change time to ask for the stop while the export is still held; released
  // sooner, the export could finish first.
  std::this_thread::sleep_for(200ms);
  release();
  EXPECT_EQ(kind(exported.get()), "Cancelled");
  const auto answer = changed.get();
  EXPECT_TRUE(answer.ok) << answer.json;

  auto permit = app.state().auth_permit().try_acquire();
  ASSERT_TRUE(permit);
  const auto t0 = std::chrono::steady_clock::now();
  app.hooks().preempt_inflight_backup(app.state());
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound sits a little under two seconds and the upper one leaves room for a slow
  // machine.
  EXPECT_GE(waited, 1800ms);
  EXPECT_LE(waited, 6s);
}

TEST(BackupRuntime, EachOperationHasItsOwnFlag) {
  bk::BackupRuntime rt;
  bk::backup_cancel(rt);  // nothing running: nothing kept
  const auto exporting = rt.start(bk::BackupRuntime::Operation::Export);
  EXPECT_FALSE(exporting.flag()->load());
  bk::backup_cancel(rt);
  const auto restoring = rt.start(bk::BackupRuntime::Operation::Restore);
  EXPECT_TRUE(exporting.flag()->load()) << "a later start leaves an earlier cancel in force";
  EXPECT_FALSE(restoring.flag()->load());
  const auto second = rt.start(bk::BackupRuntime::Operation::Export);
  rt.cancel_exports();
  EXPECT_TRUE(second.flag()->load());
  EXPECT_FALSE(restoring.flag()->load()) << "the pre-emption stops exports only";
  // All three handles are still in scope, and a cancelled operation counts as running until its
  // handle goes.
  EXPECT_EQ(rt.running(), 3u);
}

TEST_F(BackupPlugin, DefaultFileNames) {
  struct Case {
    json args;
    std::string name;
  };
  const auto at = [](int y, int mo, int d, int h, int mi) {
    return json{{"year", y}, {"month", mo}, {"day", d}, {"hour", h}, {"minute", mi}};
  };
  // The widths are minimums and nothing is checked against the calendar: year 33 becomes 0033,
  // while hour 25 and minute 199 are joined as 25199.
  const Case cases[] = {
      {at(2026, 12, 5, 14, 7), "Kelo backup 2026-12-05 1407.kelo-backup"},
      {at(2026, 3, 7, 9, 5), "Kelo backup 2026-03-07 0905.kelo-backup"},
      {at(33, 1, 1, 0, 0), "Kelo backup 0033-01-01 0000.kelo-backup"},
      {at(65535, 255, 100, 25, 199), "Kelo backup 65535-255-100 25199.kelo-backup"},
  };
  for (const Case& c : cases) EXPECT_EQ(app.ok("backup", "backup_default_filename", c.args), c.name) << c.args;
  // Month 255 is accepted above and 256 is refused here, as is a call that lacks the other fields.
  EXPECT_FALSE(app.call("backup", "backup_default_filename", at(2026, 256, 1, 0, 0)).ok);
  EXPECT_FALSE(app.call("backup", "backup_default_filename", {{"year", 2026}}).ok);
}

}  // namespace backup_plugin_test
