// The setup sequence, the run events and the bounded final persist at exit,
// over the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>

#include "desktop/app_context.hpp"
#include "desktop/desktop_hooks.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/desktop_main.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/setup.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "testkit/temp_dir.hpp"
#include "unlocked_app.hpp"

namespace setup_test {

namespace {

namespace fs = std::filesystem;
using desktop::setup::SetupOptions;

// The fixture builds an application with no real window system. Members are destroyed in reverse
// order of declaration, so `app_` goes first, while the shell and the runtime it was built with
// still exist, and the temporary directory goes last.
class Setup : public ::testing::Test {
 protected:
  // Runs before any member is destroyed, so the runtime is stopped while `app_` and `shell_` are
  // still there for whatever its workers are finishing.
  void TearDown() override { rt_.shutdown(); }

  // An application over the headless shell; `states` runs as a plugin
  // set-up, before anything of the setup sequence.
  void build(std::function<void(desktop::App&)> states = {}) {
    // The ASSERT macros return from the enclosing function without a value, so build() has to be
    // void and hands the application over through `app_`.
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    if (states) {
      // The plugin is registered only when a test passes `states`. An empty Result means success.
      builder.plugin({"states", {}, [states](desktop::App& app) -> kelo::Result<void, std::string> {
                        states(app);
                        return {};
                      }});
    }
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  testkit::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it. These are only paths: a test that
  // needs files there makes them first.
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

// The stream is a temporary, closed at the end of its statement, so the one-byte file is complete
// before the caller goes on.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Hooks whose search persist waits until released, recording the order of
// the exit's steps.
struct SlowHooks : kelo_core::testing::RecordingHooks {
  // Counts down once: a single count_down() lets through a persist that is waiting and any that
  // comes later.
  std::latch release{1};
  // A plain bool, so it is set before the hooks are handed to the application and not changed
  // while another thread may read it.
  bool hang = false;
  // The wait comes before the recording, so a persist that hangs adds no name to the list until it
  // is released.
  void persist_search_index(kelo_core::VaultRuntimeState& state) override {
    if (hang) release.wait();
    RecordingHooks::persist_search_index(state);
  }
};

}  // namespace

// `earlier` is managed during the plugin set-up, before before_show() runs, so the last checks can
// tell whether the setup sequence keeps a state that is already there.
TEST_F(Setup, ManagesTheStatesAroundTheHooks) {
  auto earlier = std::make_shared<desktop::SyncLocalChange>();
  build([earlier](desktop::App& app) { app.states().manage(earlier); });
  SetupOptions options;
  options.dirs = dirs_;
  desktop::setup::before_show(*app_, options);
  desktop::setup::after_show(*app_, options);
  auto& states = app_->states();
  EXPECT_TRUE(states.get<desktop::DesktopHost>());
  // The state is looked up by its interface type; the cast then checks which concrete class the
  // setup put behind it. The same holds for the attachment target and the preferences source
  // below.
  EXPECT_TRUE(std::dynamic_pointer_cast<desktop::DesktopHooks>(states.get<kelo_core::VaultLifecycleHooks>()));
  EXPECT_TRUE(states.get<kelo_core::search::SearchIndexState>());
  EXPECT_TRUE(states.get<kelo_core::plugins::vault_indices::VaultIndicesState>());
  EXPECT_TRUE(states.get<desktop::SyncFocusChange>());
  EXPECT_TRUE(states.get<kelo_core::plugins::live::LiveSessionRegistry>());
  EXPECT_TRUE(states.get<kelo_core::plugins::attachments::AttachmentRefsState>());
  EXPECT_TRUE(std::dynamic_pointer_cast<kelo_core::plugins::attachments::CoreAttachmentImportTarget>(
      states.get<kelo_core::plugins::vault_unlock::import_source::AttachmentImportTarget>()));
  EXPECT_TRUE(std::dynamic_pointer_cast<kelo_core::plugins::prefs::commands::CorePrefsSource>(
      states.get<kelo_core::plugins::vault_unlock::PrefsSource>()));
  // Compares the pointers, not the contents: a fresh SyncLocalChange with equal values would fail
  // here.
  EXPECT_EQ(states.get<desktop::SyncLocalChange>(), earlier);  // a state managed first stays
  // The hooks work over the host the commands use.
  EXPECT_EQ(&states.get<desktop::DesktopHost>()->app(), app_.get());
}

// Empty means without files at any depth: the first vault holds only an empty "notes" directory
// and is swept, while a single vault.meta is enough to keep the second.
TEST_F(Setup, SweepsEmptyVaultDirectoriesAndRemovesOldThemes) {
  build();
  const fs::path empty_vault = *dirs_.data / "vaults" / "0190a6e4-0000-7000-8000-000000000001" / "notes";
  const fs::path kept_vault = *dirs_.data / "vaults" / "0190a6e4-0000-7000-8000-000000000002";
  fs::create_directories(empty_vault);
  touch(kept_vault / "vault.meta");
  touch(*dirs_.config / "themes" / "dark" / "theme.css");
  touch(*dirs_.config / "prefs.json");
  SetupOptions options;
  options.dirs = dirs_;
  desktop::setup::before_show(*app_, options);
  desktop::setup::after_show(*app_, options);
  // `empty_vault` names the "notes" directory inside the vault, so its parent is the vault
  // directory itself, which has to be gone too.
  EXPECT_FALSE(fs::exists(empty_vault.parent_path()));
  EXPECT_TRUE(fs::exists(kept_vault / "vault.meta"));
  // The themes directory goes although it holds a file, and its neighbour prefs.json stays, so the
  // removal reaches no further than "themes".
  EXPECT_FALSE(fs::exists(*dirs_.config / "themes"));
  EXPECT_TRUE(fs::exists(*dirs_.config / "prefs.json"));
}

TEST_F(Setup, AFailedMigrationIsLoggedAndTheSweepStillRuns) {
  build();
  const fs::path empty_vault = *dirs_.data / "vaults" / "0190a6e4-0000-7000-8000-000000000001";
  fs::create_directories(empty_vault);
  SetupOptions options;
  options.dirs = dirs_;
  // Stands in for the real migration and fails whatever directory it is given, so the test needs
  // no old vault and no full disk.
  options.migrate_legacy_vault = [](const fs::path&) { return kelo_format::IoFailureKind::NoSpace; };
  kelo_core::testing::LogCapture log;
  desktop::setup::migrate_and_sweep(options);
  // An ASSERT, since front() on an empty list would be undefined.
  ASSERT_EQ(log.lines->size(), 2u);  // the failure, then the sweep's own line
  EXPECT_NE(log.lines->front().find("ERROR kelo_desktop_lib: boot migration failed"), std::string::npos);
  EXPECT_NE(log.lines->front().find("io_failure_kind=NoSpace"), std::string::npos);
  EXPECT_FALSE(fs::exists(empty_vault));

  // With no data directory there is nothing to migrate or sweep. The count goes from 2 to 3, so
  // the second call logs this one error and neither the migration failure nor the sweep's line
  // again.
  options.dirs.data.reset();
  desktop::setup::migrate_and_sweep(options);
  ASSERT_EQ(log.lines->size(), 3u);
  EXPECT_NE(log.lines->back().find("ERROR kelo_desktop_lib: could not resolve app_data_dir"), std::string::npos);
  EXPECT_NE(log.lines->back().find("stage=\"vault_migration_app_data_dir\""), std::string::npos);
}

TEST_F(Setup, CommandLineFiles) {
  const fs::path file = tmp_ / "note.md";
  touch(file);
  fs::create_symlink(file, tmp_ / "link.md");
  const std::string f = file.string();
  // The fourth row holds what is dropped: an empty argument, a directory, an argument that begins
  // with "-" and a path that does not exist. The fifth shows that a link is kept under its own
  // path, not resolved to note.md, and that the order of the arguments is kept.
  struct Row {
    std::vector<std::string> argv;
    std::vector<std::string> kept;
  } rows[] = {
      {{f}, {}},  // the program path is never a file to open
      {{"kelo-desktop", f}, {f}},
      {{"kelo-desktop", "--disable-screen-capture-protection", f}, {f}},
      {{"kelo-desktop", "", tmp_.path().string(), "-" + f, (tmp_ / "missing").string()}, {}},
      {{"kelo-desktop", (tmp_ / "link.md").string(), f}, {(tmp_ / "link.md").string(), f}},
      {{"kelo-desktop", "kelo://open/x"}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(desktop::setup::command_line_files(row.argv), row.kept);
}

TEST_F(Setup, FocusGainsAreCounted) {
  // The counter is managed by hand because this test runs neither before_show() nor after_show().
  build([](desktop::App& app) { app.states().manage_new<desktop::SyncFocusChange>(); });
  desktop::setup::count_focus_gain(*app_);
  desktop::setup::count_focus_gain(*app_);
  EXPECT_EQ(app_->states().get<desktop::SyncFocusChange>()->count.load(), 2u);
}

// The first launch carries two arguments with the scheme, yet one event goes out, with a list of
// one link. The second launch carries none, so it emits nothing and leaves the current link as it
// was.
TEST_F(Setup, ASecondLaunchEmitsItsFirstDeepLink) {
  build();
  SetupOptions options;
  options.dirs = dirs_;
  desktop::setup::on_second_launch(*app_, options, {{"kelo-desktop", "kelo://note/1", "KELO:other"}, "/"});
  desktop::setup::on_second_launch(*app_, options, {{"kelo-desktop", "--flag", "https://x"}, "/"});
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "deep-link://new-url");
  EXPECT_EQ(events[0].payload_json, R"(["kelo://note/1"])");
  EXPECT_EQ(app_->states().get<desktop::setup::CurrentDeepLink>()->url, "kelo://note/1");
}

TEST_F(Setup, ExitPersistsTheSearchIndexThenTheWorkspace) {
  auto hooks = std::make_shared<SlowHooks>();
  build([hooks](desktop::App& app) {
    app.states().manage_new<kelo_core::VaultRuntimeState>();
    app.states().manage<kelo_core::VaultLifecycleHooks>(hooks);
  });
  std::vector<std::string> order;
  // The callback may run on another thread than the test, so `order` is written under a lock.
  std::mutex mu;
  EXPECT_TRUE(desktop::setup::persist_on_exit(*app_, desktop::setup::kExitPersistLimit, [&](desktop::App&) {
    std::lock_guard lock(mu);
    // Copies the names recorded so far and then adds its own. Had the workspace come before the
    // index, the copy would be empty and `order` would be just {"workspace"}.
    order = hooks->names();
    order.push_back("workspace");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"persist_search_index", "workspace"}));
}

// A persist that hangs holds the exit for the limit, no longer, and is
// logged.
TEST_F(Setup, AHangingExitPersistIsAbandonedAfterFiveSeconds) {
  auto hooks = std::make_shared<SlowHooks>();
  // Set before build(), so the hooks hang from their first use.
  hooks->hang = true;
  build([hooks](desktop::App& app) {
    app.states().manage_new<kelo_core::VaultRuntimeState>();
    app.states().manage<kelo_core::VaultLifecycleHooks>(hooks);
  });
  kelo_core::testing::LogCapture log;
  // A steady clock, so a change of the system time during the wait cannot disturb the measurement.
  const auto start = std::chrono::steady_clock::now();
  // Passes no limit, so the default one is measured. False tells the caller that the persist did
  // not finish in time.
  EXPECT_FALSE(desktop::setup::persist_on_exit(*app_));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  // The extra second leaves room for a busy machine; the lower bound shows that the exit did not
  // give up early.
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find(R"(WARN kelo_desktop_lib: event="exit_persist_timed_out")"), std::string::npos);
  hooks->release.count_down();  // the abandoned thread ends; it owns what it uses
}

// An edit a live session holds and has not written (its write failed, or
// none has run since a merge) reaches the note file at exit, and the search
// index the exit persists holds it.
TEST(ExitPersist, WritesTheLiveSessionsEditsBeforeTheIndex) {
  namespace live = kelo_core::plugins::live;
  unlocked_app::UnlockedApp u;
  u.create_and_unlock();
  const std::string note = u.create_note("# Pears\ngreen fruit\n");
  ASSERT_TRUE(u.call("live", "live_session_open", {{"noteId", note}}).ok);
  const auto registry = u.app->states().get<live::LiveSessionRegistry>();
  // Changes the text in the session only. The next check confirms that the edit is still
  // unwritten, without which the test would prove nothing about the exit.
  ASSERT_TRUE(live::commands::patch_session(*registry, {.note_id = note, .markdown = "# Pears\nquince jelly\n", .now_ms = 5}));
  ASSERT_EQ(registry->unflushed_note_ids(u.vault_id).size(), 1u);

  ASSERT_TRUE(desktop::setup::persist_on_exit(*u.app));
  EXPECT_TRUE(registry->unflushed_note_ids(u.vault_id).empty());
  // With the session gone, note_read cannot answer from memory, so the text it returns must come
  // from what the exit wrote.
  registry->clear();  // the process ends: nothing of the session is left
  EXPECT_EQ(u.ok("notes", "note_read", {{"noteId", note}}), "# Pears\nquince jelly\n");
  // "quince" occurs only in the patched text, so a hit means the index was persisted with the edit
  // and not with the note as created.
  const auto found = u.ok("notes", "note_search", {{"query", "quince"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].value("note_id", ""), note);
}

// Having nothing to persist counts as success: the answer is true even with a limit of 1 ms.
TEST_F(Setup, ExitWithoutAVaultStateWritesNothing) {
  build();
  EXPECT_TRUE(desktop::setup::persist_on_exit(*app_, std::chrono::milliseconds(1)));
}

TEST(Relay, SelectedOnlyByTheExactFlagAfterTheProgram) {
  // The flag counts at any position after the first, as the second row shows. In the third and
  // fourth rows it stands in the program's place and is ignored. A suffix such as "=x" or other
  // letter case does not match.
  struct Row {
    std::vector<std::string> argv;
    bool relay;
  } rows[] = {
      {{"kelo-desktop", "--native-messaging-host"}, true},
      {{"kelo-desktop", "chrome-extension://abc/", "--native-messaging-host"}, true},
      {{"--native-messaging-host"}, false},
      {{"--native-messaging-host", "x"}, false},
      {{"kelo-desktop", "--native-messaging-host=x"}, false},
      {{"kelo-desktop", "--NATIVE-MESSAGING-HOST"}, false},
      {{"kelo-desktop"}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(desktop::relay_requested(row.argv), row.relay);
}

}  // namespace setup_test
