// The idle auto-lock over an app on the headless shell, with a manual clock
// and a stand-in for the desktop's idle time: the warning and the lock 1.5 s
// later, activity during the warning, an import hold, the ends of recovery
// sessions and import sources, the full lock (live edits written, the index
// persisted, every teardown run), and the X11 idle time of a real X server
// moved by real pointer motion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/app_context.hpp"
#include "desktop/auto_lock.hpp"
#include "desktop/desktop_hooks.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace auto_lock_test {

namespace {

namespace fs = std::filesystem;
namespace al = desktop::auto_lock;
using namespace std::chrono_literals;
using kelo_core::SlotKind;
using kelo_core::VaultId;

const VaultId kVaultA = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000a");
const VaultId kVaultB = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000b");

// The session state's monotonic clock is the manual clock.
class ClockHost : public kelo_core::testing::FakeHost {
 public:
  ClockHost(const fs::path& data, const fs::path& config, const kelo::runtime::ManualClock& clock)
      : FakeHost(data, config), clock_(clock) {}
  std::uint64_t monotonic_millis() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
  }

 private:
  const kelo::runtime::ManualClock& clock_;
};

// The desktop's idle time as a test sets it; negative: cannot be asked.
struct FakeIdle : al::IdleSource {
  std::atomic<std::int64_t> ms{-1};
  std::optional<std::chrono::milliseconds> desktop_idle() override {
    const auto v = ms.load();
    if (v < 0) return std::nullopt;
    return std::chrono::milliseconds(v);
  }
};

// Runs with the session-type variables removed, restoring them afterwards.
class SessionEnv {
 public:
  SessionEnv() {
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~SessionEnv() {
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

kelo_core::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return kelo_core::Key32(a);
}

class AutoLock : public ::testing::Test {
 protected:
  AutoLock() {
    clock_.advance(1000s);  // away from the idle clock's unset origin
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    auto built = desktop::AppBuilder().build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
    app_->states().manage(state_);
    state_->set_auto_lock_timeout_secs(300);
  }
  // The hooks a tick finds.
  void SetUp() override { app_->states().manage<kelo_core::VaultLifecycleHooks>(hooks_); }
  ~AutoLock() override { rt_.shutdown(); }

  al::TickEnv env() { return {*app_, host_, clock_, idle_}; }
  void tick() { al::idle_lock_tick(env()); }
  // A tick on its own thread, parked in the warning's wait.
  std::thread tick_into_warning() {
    std::thread t([this] { tick(); });
    clock_.wait_for_sleepers(1);
    return t;
  }
  void open_vault() {
    kelo_core::UnlockedVault v;
    v.items_key = key_of(1);
    v.root_key = key_of(2);
    v.unlocked_at_ms = host_.monotonic_millis();
    ASSERT_TRUE(state_->set_unlocked_locking_others(kVaultA, std::move(v), state_->lock_ticket()));
  }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : shell_.events())
      if (e.event == "vault-lock-imminent" && e.payload_json == "null" && e.target == desktop::EventTarget::all()) ++n;
    return n;
  }

  SessionEnv session_env_;
  testkit::TempDir tmp_;
  kelo::runtime::ManualClock clock_;
  ClockHost host_{tmp_ / "data", tmp_ / "config", clock_};
  FakeIdle idle_;
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
  std::shared_ptr<kelo_core::VaultRuntimeState> state_ = std::make_shared<kelo_core::VaultRuntimeState>();
  std::shared_ptr<kelo_core::testing::RecordingHooks> hooks_ = std::make_shared<kelo_core::testing::RecordingHooks>();
};

// The same with the desktop's own hooks, which each test brings.
class AutoLockDesktopHooks : public AutoLock {
 protected:
  void SetUp() override {}
};

}  // namespace

TEST(AutoLockIdle, TheSessionTypeDecidesWhoIsAsked) {
  const SessionEnv clean;
  struct Row {
    const char* wayland_display;  // null: unset
    const char* session_type;
    bool app_clock;
  };
  const Row rows[] = {
      {nullptr, nullptr, false}, {"", nullptr, true},         {"wayland-0", nullptr, true},
      {nullptr, "WAYLAND", true}, {nullptr, "x11", false},    {nullptr, "wayland ", false},
  };
  FakeIdle idle;
  idle.ms = 7;
  for (const auto& row : rows) {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    if (row.wayland_display) ::setenv("WAYLAND_DISPLAY", row.wayland_display, 1);
    if (row.session_type) ::setenv("XDG_SESSION_TYPE", row.session_type, 1);
    EXPECT_EQ(al::effective_idle(idle, 900ms), row.app_clock ? 900ms : 7ms)
        << (row.wayland_display ? row.wayland_display : "-") << " " << (row.session_type ? row.session_type : "-");
  }
  // A display server that cannot be asked leaves the app's own clock.
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  idle.ms = -1;
  EXPECT_EQ(al::effective_idle(idle, 900ms), 900ms);
}

TEST_F(AutoLock, WarnsThenLocksAsTheLockCommandDoesAndHidesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open_vault());
  clock_.advance(299s);
  tick();  // not yet idle long enough
  EXPECT_EQ(warnings(), 0u);
  clock_.advance(1s);
  shell_.clear_window_calls();
  auto t = tick_into_warning();
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Unlocked);  // the user has 1.5 s
  EXPECT_TRUE(shell_.window_calls().empty());
  clock_.advance(1500ms);
  t.join();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(shell_.window_calls(), (std::vector<std::string>{"hide main", "renew main", "show main"}));
  // The lock command's sequence: the live edits and the index written while
  // the keys are there, then every teardown, the agent's and the sync
  // session key's included, then protection on.
  EXPECT_TRUE(hooks_->called_in_order({"persist_search_index", "teardown_on_slot_drop",
                                       "agent_teardown_on_lock", "clear_device_session_key", "apply_screen_capture"}))
      << hooks_->joined_names();
  const auto calls = hooks_->calls();
  EXPECT_EQ(calls.back(), (kelo_core::testing::RecordingHooks::Call{"apply_screen_capture", {"true", "lock_reset"}}));
}

TEST_F(AutoLock, ActivityDuringTheWarningCallsTheLockOff) {
  enum class Source { AppReport, DesktopInput };
  for (const Source source : {Source::AppReport, Source::DesktopInput}) {
    SCOPED_TRACE(source == Source::AppReport ? "activity reported by the page" : "input elsewhere on the desktop");
    ASSERT_NO_FATAL_FAILURE(open_vault());
    shell_.clear_events();
    shell_.clear_window_calls();
    hooks_->clear();
    idle_.ms = source == Source::DesktopInput ? 301'000 : -1;
    clock_.advance(301s);
    auto t = tick_into_warning();
    if (source == Source::AppReport) state_->report_user_activity(host_);
    else idle_.ms = 200;
    clock_.advance(1500ms);
    t.join();
    EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Unlocked);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(shell_.window_calls().empty());
    EXPECT_EQ(hooks_->count("teardown_on_slot_drop"), 0u);
    idle_.ms = -1;
    state_->report_user_activity(host_);
  }
}

// Activity that arrives while the lock writes the live edits and the index,
// after the warning's re-check, still keeps the vault open: the idle test
// and the take are one step.
TEST_F(AutoLock, ActivityWhileTheEditsAreWrittenCallsTheLockOff) {
  ASSERT_NO_FATAL_FAILURE(open_vault());
  hooks_->set_sink([this](const std::string& name) {
    if (name == "persist_search_index") state_->report_user_activity(host_);
  });
  clock_.advance(301s);
  auto t = tick_into_warning();
  clock_.advance(1500ms);
  t.join();
  hooks_->set_sink({});
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Unlocked);
  EXPECT_EQ(hooks_->count("teardown_on_slot_drop"), 0u);
  EXPECT_TRUE(shell_.window_calls().empty());
}

TEST_F(AutoLock, AnIdleLockClosesTheImportSources) {
  ASSERT_NO_FATAL_FAILURE(open_vault());
  const fs::path staging = tmp_ / "import-staging";
  fs::create_directories(staging / kVaultB.to_string());
  kelo_core::ImportSourceMaterial m{staging / kVaultB.to_string(), key_of(5), key_of(6), {}, host_.monotonic_millis()};
  ASSERT_TRUE(state_->install_import_source(kVaultB, std::move(m), state_->lock_ticket()));
  clock_.advance(301s);
  auto t = tick_into_warning();
  clock_.advance(1500ms);
  t.join();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(state_->slot_kind(kVaultB), SlotKind::Empty);
  EXPECT_FALSE(fs::exists(staging / kVaultB.to_string()));
}

TEST_F(AutoLock, AnImportHoldPostponesTheLock) {
  ASSERT_NO_FATAL_FAILURE(open_vault());
  auto hold = std::make_shared<desktop::ImportHold>();
  app_->states().manage(hold);
  clock_.advance(400s);
  hold->set(true, host_.monotonic_millis());
  clock_.advance(59s);
  tick();
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Unlocked);
  clock_.advance(1s);  // the hold's 60 s are over
  auto t = tick_into_warning();
  clock_.advance(1500ms);
  t.join();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
}

TEST_F(AutoLock, ARecoverySessionEndsAtTenMinutesWithoutAReload) {
  kelo_core::RecoveringMaterial material{key_of(3), key_of(4), {}, host_.monotonic_millis()};
  ASSERT_TRUE(state_->install_recovering(kVaultA, std::move(material), state_->lock_ticket()));
  shell_.clear_window_calls();
  clock_.advance(599s);
  tick();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Recovering);
  EXPECT_EQ(hooks_->count("apply_screen_capture"), 0u);
  clock_.advance(1s);
  kelo_core::testing::LogCapture log;
  tick();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(hooks_->calls(), (std::vector<kelo_core::testing::RecordingHooks::Call>{
                                 {"apply_screen_capture", {"true", "lock_reset"}}}));
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_EQ(warnings(), 0u);
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find("reason=\"recovering_ttl\""), std::string::npos) << log.lines->front();
}

TEST_F(AutoLock, ExpiredImportSourcesGoOnePerTickSmallerIdFirst) {
  const fs::path staging = tmp_ / "import-staging";
  for (const VaultId& id : {kVaultB, kVaultA}) {
    fs::create_directories(staging / id.to_string());
    kelo_core::ImportSourceMaterial m{staging / id.to_string(), key_of(5), key_of(6), {}, host_.monotonic_millis()};
    ASSERT_TRUE(state_->install_import_source(id, std::move(m), state_->lock_ticket()));
  }
  clock_.advance(1799s);
  tick();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::ImportSource);
  clock_.advance(1s);
  tick();
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_FALSE(fs::exists(staging / kVaultA.to_string()));
  EXPECT_EQ(state_->slot_kind(kVaultB), SlotKind::ImportSource);
  EXPECT_TRUE(fs::exists(staging / kVaultB.to_string()));
  tick();
  EXPECT_EQ(state_->slot_kind(kVaultB), SlotKind::Empty);
  EXPECT_FALSE(fs::exists(staging / kVaultB.to_string()));
}

// The desktop's real hooks over a vault on disk: an edit that lived only in
// a live session is on disk after the idle lock, and the index the lock
// persisted is what the next unlock reads.
TEST_F(AutoLockDesktopHooks, AnIdleLockKeepsTheLiveEditsAndThePersistedIndex) {
  namespace live = kelo_core::plugins::live;
  namespace notes = kelo_core::plugins::notes::commands;
  namespace vu = kelo_core::plugins::vault_unlock;
  constexpr protocol::types::KdfParams kTestKdf{8192, 1, 1, 0x13};
  const std::string password = "correct horse battery";
  fs::create_directories(tmp_ / "config");
  host_.set_now_millis(1'760'000'000'000);
  kelo_format::StdVaultIo io{rt_};
  kelo_core::testing::FakeUnlockNeighbours nb;
  nb.membership_marker = 0;
  nb.person_binding_marker = 0;
  auto hooks = std::make_shared<desktop::DesktopHooks>(*app_, host_, io);
  app_->states().manage<kelo_core::VaultLifecycleHooks>(hooks);
  app_->states().manage_new<kelo_core::search::SearchIndexState>();
  app_->states().manage_new<kelo_core::plugins::vault_indices::VaultIndicesState>();
  app_->states().manage_new<live::LiveSessionRegistry>();
  const fs::path root = kelo_core::paths::vault_root_for_id_from_base(tmp_ / "data", kVaultA);
  {
    namespace vc = kelo_core::plugins::vault_creation;
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    const auto session = vc::build_session(
        kVaultA, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, kTestKdf);
    ASSERT_TRUE(session.has_value());
    const auto meta = vc::build_and_serialize_vault_meta(*session, host_.now_unix_millis());
    ASSERT_TRUE(meta.has_value());
    testkit::put_file(root / "vault.meta", std::string(meta->begin(), meta->end()));
  }
  const kelo_core::CommandEnv unlock_env{rt_, *state_, host_, io, *hooks};
  const vu::UnlockNeighbours neighbours{nb, nb.services(), kTestKdf};
  ASSERT_TRUE(vu::unlock(unlock_env, {kVaultA.to_string(), kelo::SecretString(password), &neighbours}));
  auto registry = app_->states().get<live::LiveSessionRegistry>();
  kelo_core::CoreStates core_states;
  core_states.live_sessions = registry;
  const kelo_core::CommandEnv env{rt_, *state_, host_, io, *hooks, &core_states};
  auto created = notes::note_create(env, "# Pears\ngreen fruit\n");
  ASSERT_TRUE(created.has_value());
  const std::string note = *created;
  ASSERT_TRUE(live::commands::live_session_open(env, note));
  ASSERT_TRUE(live::commands::patch_session(*registry, {.note_id = note, .markdown = "# Pears\nquince jelly\n", .now_ms = 5}));
  state_->set_auto_lock_timeout_secs(300);  // whatever the unlock's preferences said

  clock_.advance(301s);
  auto t = tick_into_warning();
  clock_.advance(1500ms);
  t.join();
  ASSERT_EQ(state_->slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_FALSE(registry->is_note_open(note));

  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(vu::unlock(unlock_env, {kVaultA.to_string(), kelo::SecretString(password), &neighbours}));
  auto text = notes::note_read(env, note);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::string(text->view()), "# Pears\nquince jelly\n");
  std::size_t hydrated = 0;
  for (const auto& l : *log.lines)
    hydrated += l.find("search_index_hydrated") != std::string::npos && l.find("reindexed=0") != std::string::npos;
  EXPECT_EQ(hydrated, 1u);
  EXPECT_FALSE(app_->states().get<kelo_core::search::SearchIndexState>()->query_exact("quince").empty());
}

// A real X server (Xvfb, kept from resetting when its last client leaves)
// and real pointer motion through XTEST (xdotool): the desktop's input idle
// time keeps the vault open although the page reported nothing for longer
// than the timeout.
TEST_F(AutoLock, UnderX11PointerMotionKeepsTheVaultOpen) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string fd_text = std::to_string(fds[1]);
  const char* xvfb_argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", "640x480x24", nullptr};
  pid_t xvfb = 0;
  ASSERT_EQ(::posix_spawn(&xvfb, "/usr/bin/Xvfb", nullptr, nullptr, const_cast<char**>(xvfb_argv), environ), 0);
  ::close(fds[1]);
  std::string display_number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') display_number += c;
  ::close(fds[0]);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{xvfb};
  ASSERT_FALSE(display_number.empty());
  const std::string display = ":" + display_number;
  const char* old_display = std::getenv("DISPLAY");
  const std::string saved = old_display ? old_display : "";
  ::setenv("DISPLAY", display.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had) ::setenv("DISPLAY", value.c_str(), 1);
      else ::unsetenv("DISPLAY");
    }
  } restore{old_display != nullptr, saved};

  auto move_pointer = [&](int x) {
    const std::string xs = std::to_string(x);
    const char* argv[] = {"xdotool", "mousemove", xs.c_str(), "20", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/xdotool", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  auto x11 = al::x11_idle_source();
  ASSERT_TRUE(x11->desktop_idle().has_value());

  // Idle for a while on the server's own clock: asked now, it says so.
  std::this_thread::sleep_for(1200ms);
  const auto before = x11->desktop_idle();
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 1000ms);

  ASSERT_NO_FATAL_FAILURE(open_vault());
  state_->set_auto_lock_timeout_secs(5);
  clock_.advance(600s);  // the page reported nothing for ten minutes
  ASSERT_NO_FATAL_FAILURE(move_pointer(30));
  // A real wait clock: were the vault warned, the tick would lock 1.5 s
  // later instead of parking for ever.
  kelo::runtime::SteadyWaitClock steady;
  const al::TickEnv x11_env{*app_, host_, steady, *x11};
  al::idle_lock_tick(x11_env);
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(state_->slot_kind(kVaultA), SlotKind::Unlocked);
}

}  // namespace auto_lock_test
