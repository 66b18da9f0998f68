// The Tor sidecar supervisor against a stand-in child (each variant of
// tests/data/fake_kelo_tor.py), its phase machine and the gate it mirrors
// into, the child's command line and configuration file, the saved routing
// setting's read rule, the start-up restore and the switch.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace tor_sidecar_test {

namespace {

namespace fs = std::filesystem;
using namespace kelo_core::plugins::sync::tor;
using kelo_core::plugins::sync::proxy_gate::ProxyGate;
using kelo_core::plugins::sync::proxy_gate::Route;
using kelo_core::plugins::sync::proxy_gate::TorProxyState;
using K = kelo_core::plugins::sync::proxy_gate::TorProxyStateKind;
using P = SidecarPhase;
using E = SidecarEvent;

// An unreadable or missing file comes back as an empty string, so a text comparison fails rather
// than throws.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but not
// been waited for still exists, so a false answer also shows that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Turns success into an empty optional, so comparing with an expected error fails cleanly instead
// of reading an error out of a successful result.
std::optional<StartError> start_error(const kelo::Result<void, StartError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Polls in real time, apart from the manual clock the sidecar runs on, so waiting here never
// brings the sidecar's deadline closer.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// A program directory holding the stand-in as "kelo-tor", and a data directory.
struct Rig {
  // Declaration order matters: the paths are built from dir, and the sidecar is created with the
  // gate and the clock. Destruction runs backwards, so this handle on the sidecar goes before the
  // gate it reports to and the directory it uses.
  testkit::TempDir dir;
  fs::path program = dir / "bin";
  fs::path data = dir / "data";
  ProxyGate gate;
  std::shared_ptr<kelo::runtime::ManualClock> clock = std::make_shared<kelo::runtime::ManualClock>();
  std::shared_ptr<TorSidecar> sidecar = TorSidecar::create(gate, clock);

  // An empty variant leaves the program directory without a "kelo-tor". The data directory is not
  // created here, so a successful start has to make it.
  explicit Rig(std::string_view variant) {
    fs::create_directories(program);
    if (!variant.empty()) install(variant);
  }
  void install(std::string_view variant) const {
    std::string script = slurp(fs::path(KELO_TEST_DATA_DIR) / "fake_kelo_tor.py");
    // 9 is the length of "@VARIANT@". Only the first occurrence is replaced, and if the script
    // lacks the marker, find gives npos and replace throws.
    script.replace(script.find("@VARIANT@"), 9, variant);
    const fs::path exe = program / "kelo-tor";
    // Removing first makes a replacement a new file instead of truncating one that a child may
    // still have open. Removing a file that is not there is no error.
    fs::remove(exe);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything can launch it.
    std::ofstream(exe, std::ios::binary) << script;
    fs::permissions(exe, fs::perms::owner_all);
  }
  // Parsing throws on a missing or empty file, so the tests call this only after reported() or the
  // Ready phase has been seen.
  nlohmann::json report() const { return nlohmann::json::parse(slurp(program / "report.json")); }
  bool reported() const { return fs::exists(program / "report.json"); }
  kelo::Result<void, StartError> start() const { return sidecar->start(program, data); }
  // Waits up to ten seconds for the phase. A phase that lasts less than one 10 ms poll can be
  // missed.
  bool phase_is(P p) const {
    return eventually([&] { return sidecar->phase() == p; });
  }
};

TEST(TorSidecar, PhaseTableAndWhatTheGateShows) {
  // Rows: events; columns: Starting, Ready, Failed, Stopped.
  struct Row {
    E event;
    // Indexed by the numeric value of the phase, so the columns must follow the enum's order.
    P next[4];
  };
  const Row rows[] = {
      {E::Launched, {P::Starting, P::Ready, P::Starting, P::Starting}},
      {E::StartFailed, {P::Failed, P::Failed, P::Failed, P::Failed}},
      {E::Bootstrapped, {P::Ready, P::Ready, P::Failed, P::Stopped}},
      // Ready falls to Failed: the proxy that answered is gone.
      {E::NotReady, {P::Failed, P::Failed, P::Failed, P::Stopped}},
      {E::StopRequested, {P::Stopped, P::Stopped, P::Stopped, P::Stopped}},
      {E::Exited, {P::Failed, P::Failed, P::Failed, P::Stopped}},
  };
  // All 24 pairs are checked. In the Stopped column only Launched and StartFailed lead elsewhere,
  // so a late Bootstrapped, NotReady or Exited cannot bring a stopped sidecar back. Failed
  // likewise ignores Bootstrapped: only a new launch returns it to Starting.
  for (const auto& row : rows) {
    for (int from = 0; from < 4; ++from) {
      EXPECT_EQ(next_phase(static_cast<P>(from), row.event), row.next[from])
          << "event " << static_cast<int>(row.event) << " from " << from;
    }
  }

  // Ready alone does not open the gate: with false as the second argument the same phase and port
  // show as Failed.
  EXPECT_EQ(gate_state_of(P::Ready, true, 9150), TorProxyState::ready(9150));
  EXPECT_EQ(gate_state_of(P::Ready, false, 9150), TorProxyState::of(K::Failed));
  // The cast relies on both enums giving these three the same numbers. The port is dropped, since
  // only a ready state carries one.
  for (const P p : {P::Starting, P::Failed, P::Stopped})
    EXPECT_EQ(gate_state_of(p, true, 9150), TorProxyState::of(static_cast<K>(p)));
}

TEST(TorSidecar, CommandLineAndConfigurationFile) {
  EXPECT_EQ(tor_argv("/d/tor/sidecar.toml", 9150),
            (std::vector<std::string>{"proxy", "-c", "/d/tor/sidecar.toml", "-l", "info", "-p", "9150"}));
  // The argument keeps the raw bytes the TOML cannot.
  EXPECT_EQ(tor_argv("/d/\xff/sidecar.toml", 80)[2], "/d/\xff/sidecar.toml");

  struct Case {
    std::string path;
    std::string toml;
  };
  // Quotes, backslashes and control characters are escaped so that a path stays inside one TOML
  // string; the newline row would otherwise begin a second state_dir line. Each invalid byte
  // becomes its own U+FFFD, so \xff\xfe gives two, while valid UTF-8 such as \xc3\xa9 passes
  // unchanged.
  const Case cases[] = {
      {"/home/a/tor", R"("/home/a/tor")"},
      {R"(/q"uo\te)", R"("/q\"uo\\te")"},
      {"/line\nstate_dir = \"/evil\"", R"("/line\u000Astate_dir = \"/evil\"")"},
      {"/tab\there\x7f", R"("/tab\u0009here\u007F")"},
      {"/bad\xff\xfe/x", "\"/bad\xEF\xBF\xBD\xEF\xBF\xBD/x\""},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.path), c.toml) << c.path;

  const std::string golden =
      "# Generated by kelo-desktop at every start of the Tor sidecar; edits are overwritten.\n"
      "# The client is handed this file so that it never reads a user-level configuration,\n"
      "# which could redirect the proxy, enable a bridge or write a log file of destinations.\n"
      "\n"
      "[storage]\n"
      "# The state directory is kept between launches so that the entry-guard choice persists:\n"
      "# choosing new guards at every launch raises the chance of eventually choosing a hostile one.\n"
      "state_dir = \"/d/tor/state\"\n"
      "cache_dir = \"/d/tor/c\\\"ache\"\n"
      "\n"
      "[logging]\n"
      "# Readiness is read from the info-level bootstrap line on standard error.\n"
      "console = \"info\"\n"
      "# No log files: the client logs connection targets.\n";
  // The whole text is compared, comments included, so a change of wording in the generator must be
  // made here too. The quote in c"ache shows that the paths go through the escaping.
  EXPECT_EQ(tor_config_toml("/d/tor/state", "/d/tor/c\"ache"), golden);
}

TEST(TorSidecar, EachKindOfChild) {
  struct Case {
    const char* variant;
    P phase;
    bool child_alive;
  };
  const Case cases[] = {
      {"ready", P::Ready, true},
      {"no_listener", P::Failed, false},     // the line, but no proxy answers
      {"exit_after_ready", P::Failed, false},  // an exit after Ready is a failure, not a stop
      {"twice", P::Failed, false},           // the second line finds the proxy gone
      {"not_utf8", P::Failed, false},        // output that is not text ends the watch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    Rig rig(c.variant);
    ASSERT_TRUE(rig.start());
    // Copied now because child_pid() is empty once the child is gone, and the pid is still needed
    // for the alive() checks.
    const pid_t pid = *rig.sidecar->child_pid();
    // These two also end in Failed, so Ready has to be seen first to show that they got there and
    // then lost it.
    if (std::string_view(c.variant) == "exit_after_ready" || std::string_view(c.variant) == "twice") {
      ASSERT_TRUE(rig.phase_is(P::Ready));
    }
    ASSERT_TRUE(rig.phase_is(c.phase));
    ASSERT_TRUE(eventually([&] { return rig.reported(); }));
    const auto report = rig.report();
    EXPECT_TRUE(report["argv_ok"].get<bool>()) << report.dump();
    EXPECT_TRUE(report["toml_ok"].get<bool>()) << report.dump();
    if (c.child_alive) {
      EXPECT_TRUE(alive(pid));
      ASSERT_EQ(rig.gate.state().kind, K::Ready);
      EXPECT_NE(rig.gate.state().socks_port, 0);
      // Speaks to the proxy on the port the gate publishes, which ties that number to a listener
      // that really answers.
      EXPECT_TRUE(socks5_greeting_ok(rig.gate.state().socks_port));
    } else {
      EXPECT_TRUE(eventually([&] { return !alive(pid); }));
      EXPECT_FALSE(rig.sidecar->child_pid());
      EXPECT_EQ(rig.gate.state(), TorProxyState::of(K::Failed));
    }
    // Stopping also moves a sidecar that has already failed to Stopped, so each variant ends in
    // the same gate state.
    rig.sidecar->stop();
    // Checked without polling: stop() must not return before the child is gone.
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(rig.gate.state(), TorProxyState::of(K::Stopped));
  }
}

TEST(TorSidecar, SilentChildIsKilledAtTheDeadline) {
  Rig rig("silent");
  rig.gate.set_enabled(true);
  ASSERT_TRUE(rig.start());
  const pid_t pid = *rig.sidecar->child_pid();
  // The deadline wait must be registered on the manual clock before time is moved, or the advance
  // would not count towards it.
  rig.clock->wait_for_sleepers(1);
  rig.clock->advance(kReadyDeadline - std::chrono::seconds(1));
  // Something is still asleep one second short of the deadline, so the wait has not run out yet.
  rig.clock->wait_for_sleepers(1);
  EXPECT_EQ(rig.sidecar->phase(), P::Starting);
  EXPECT_EQ(rig.gate.route().kind, Route::Kind::Refused);
  // This brings the total to exactly kReadyDeadline, and reaching it is enough to fail.
  rig.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(rig.phase_is(P::Failed));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // The gate stays enabled after the failure and refuses, naming the failed state, instead of
  // falling back to a direct route.
  EXPECT_EQ(rig.gate.route().refused_in, K::Failed);
}

TEST(TorSidecar, StartTwiceStopWhileStartingAndNoProgram) {
  {
    Rig rig("silent");
    ASSERT_TRUE(rig.start());
    const pid_t first = *rig.sidecar->child_pid();
    // A second start while a child is running succeeds and keeps that child, as the unchanged pid
    // shows.
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(*rig.sidecar->child_pid(), first);
    // Read while the child runs, so that the events below carry the launch they belong to.
    const auto launch = rig.sidecar->generation();
    rig.sidecar->stop();
    EXPECT_EQ(rig.sidecar->phase(), P::Stopped);
    EXPECT_FALSE(alive(first));
    // The stopped child's line, deadline or exit changes nothing now.
    for (const E e : {E::Bootstrapped, E::NotReady, E::Exited}) rig.sidecar->observe(launch, e);
    // A deadline left over from the stopped launch would fire here.
    rig.clock->advance(kReadyDeadline);
    EXPECT_EQ(rig.sidecar->phase(), P::Stopped);
    EXPECT_EQ(rig.gate.state(), TorProxyState::of(K::Stopped));
  }
  {
    Rig rig("");
    EXPECT_EQ(start_error(rig.start()), StartError::SidecarMissing);
    EXPECT_EQ(rig.gate.state(), TorProxyState::of(K::Failed));
    // A directory of that name is no program either.
    fs::create_directories(rig.program / "kelo-tor");
    EXPECT_EQ(start_error(rig.start()), StartError::SidecarMissing);
  }
  {
    Rig rig("ready");
    fs::create_directories(rig.data);
    // A regular file in the way blocks the directory even for root, which permission bits would
    // not.
    std::ofstream(rig.data / "tor") << "a file where the directory goes";
    EXPECT_EQ(start_error(rig.start()), StartError::StateDirUnwritable);
    EXPECT_EQ(rig.sidecar->phase(), P::Failed);
  }
}

TEST(TorSidecar, DirectoriesArePrivateOnEveryLaunch) {
  Rig rig("silent");
  // The directories exist beforehand with wider permissions, so start() must tighten them and not
  // merely create new ones privately. The explicit chmod makes the mode independent of the umask.
  for (const char* sub : {"tor", "tor/state", "tor/cache"}) {
    fs::create_directories(rig.data / sub);
    ::chmod((rig.data / sub).c_str(), 0755);
  }
  ASSERT_TRUE(rig.start());
  for (const char* sub : {"tor", "tor/state", "tor/cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat((rig.data / sub).c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  EXPECT_EQ(slurp(rig.data / "tor/sidecar.toml"), tor_config_toml(rig.data / "tor/state", rig.data / "tor/cache"));
  rig.sidecar->stop();
}

TEST(TorSidecar, OddDirectoryNamesReachTheChildIntact) {
  // A quote, a backslash, a newline and a byte that is not valid UTF-8, all legal in a POSIX file
  // name.
  const std::string odd = "da\"ta\\x\nname\xff";
  Rig rig("ready");
  rig.data = rig.dir / odd;
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.phase_is(P::Ready));
  const auto report = rig.report();
  EXPECT_TRUE(report["toml_ok"].get<bool>()) << report.dump();
  const fs::path config = rig.data / "tor/sidecar.toml";
  std::string hex;
  // The unsigned type keeps both digit indexes within 0 to 15: 0xff gives "ff", where a signed
  // char would index below zero.
  for (const unsigned char ch : config.native()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[ch >> 4];
    hex += kDigits[ch & 15];
  }
  EXPECT_EQ(report["argv"][2], hex);  // raw bytes, the invalid one included
  // The file's text can only hold the replacement character for the invalid byte, unlike the
  // argument checked above.
  EXPECT_NE(report["toml"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  rig.sidecar->stop();
}

// ---- the saved setting ----------------------------------------------------------

struct Setting {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{dir / "data", dir / "config"};
  fs::path file() const { return dir / "config" / "tor-routing.json"; }
  // Writes the text as given, past write_tor_routing, so that malformed settings can be saved.
  void put(std::string_view text) const {
    fs::create_directories(dir / "config");
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST(TorRouting, ReadRule) {
  struct Case {
    const char* text;  // null: no file
    bool enabled;
  };
  // Off needs a missing file, an empty object, or one well-formed value that plainly says false.
  // Anything doubtful reads as on: a duplicate key, trailing text, a wrong type or extra elements.
  // An empty file is therefore on, while a missing one is off.
  const Case cases[] = {
      {nullptr, false},
      {"{}", false},
      {R"({"enabled":false})", false},
      {"{\n  \"enabled\": false\n}", false},  // the indented form
      {"[false]", false},
      {R"({"enabled":true})", true},
      {R"({"enabled":true,"x":1})", true},
      {"[true]", true},
      {"garbage", true},
      {R"({"enabled":"yes"})", true},
      {R"({"enabled":false,"enabled":false})", true},
      {R"({"enabled":false} x)", true},
      {R"([{"enabled":false}])", true},
      {R"([false,false])", true},
      {"", true},
  };
  for (const auto& c : cases) {
    Setting s;
    if (c.text) s.put(c.text);
    const auto read = read_tor_routing(s.host, s.io);
    ASSERT_TRUE(read) << (c.text ? c.text : "(none)");
    EXPECT_EQ(read->enabled, c.enabled) << (c.text ? c.text : "(none)");
  }
  {
    Setting s;  // a name that cannot be read as a file
    // A directory under the file's name exists but cannot be read, so it must not pass for a
    // missing file.
    fs::create_directories(s.file());
    EXPECT_TRUE(read_tor_routing(s.host, s.io)->enabled);
  }
  {
    Setting s;
    s.put(R"({"enabled":false})");
    ::chmod(s.file().c_str(), 0);
    // Root can read a file of mode 0, so the read has to run without privileges for the mode to
    // matter.
    const auto body = testkit::run_unprivileged(s.dir.path(), [&]() -> std::string {
      kelo::runtime::Runtime rt({1, 1});
      kelo_format::StdVaultIo io(rt);
      const auto read = read_tor_routing(s.host, io);
      return read ? (read->enabled ? "on" : "off") : "error";
    });
    EXPECT_EQ(body, std::optional<std::string>("on"));
  }
  {
    Setting s;
    // Without a configuration directory there is no path to read, and the result is an error
    // rather than on.
    s.host.set_app_config_dir(std::nullopt);
    EXPECT_EQ(nlohmann::json(read_tor_routing(s.host, s.io).error()), nlohmann::json::parse(R"({"kind":"Io","detail":"Other"})"));
  }
}

TEST(TorRouting, WriteAndErrorForms) {
  Setting s;
  ASSERT_TRUE(write_tor_routing(s.host, s.io, {true}));
  EXPECT_EQ(slurp(s.file()), R"({"enabled":true})");
  struct stat st {};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // nlohmann::json sorts object keys, which puts "detail" before "kind".
  EXPECT_EQ(nlohmann::json(TorRoutingError::of_start(StartError::NoPort)).dump(),
            R"({"detail":"NoPort","kind":"SidecarStartFailed"})");
  EXPECT_EQ(nlohmann::json(TorRoutingError{TorRoutingErrorKind::Parse, {}, {}}).dump(), R"({"kind":"Parse"})");
}

// ---- restore and switch ------------------------------------------------------------

struct Switch : Setting {
  // The silent child stays in Starting, so an enabled gate keeps refusing unless a test installs
  // another variant.
  Rig rig{"silent"};
  // Built from the rig, so it must be declared after it. Each set() call passes the current value,
  // which lets a test swap it midway.
  kelo::Result<LocalSidecar, StartError> control = local_sidecar(rig.sidecar, rig.program, rig.data);
  kelo::Result<TorRoutingConfig, TorRoutingError> set(bool on) {
    return apply_tor_routing({rt, host, io, rig.gate, control, on});
  }
};

TEST(TorRouting, RestoreAppliesTheSavedSetting) {
  {
    Switch s;  // no file: nothing starts
    EXPECT_FALSE(restore_tor_routing_at(s.host, s.io, s.rig.gate, *s.control));
    EXPECT_FALSE(s.rig.gate.is_enabled());
    EXPECT_FALSE(s.rig.sidecar->child_pid());
  }
  {
    Switch s;
    s.put("not json");
    // An unreadable setting counts as on, so restoring enables the gate and launches the child.
    // The result tells whether routing is on.
    EXPECT_TRUE(restore_tor_routing_at(s.host, s.io, s.rig.gate, *s.control));
    EXPECT_TRUE(s.rig.gate.is_enabled());
    EXPECT_TRUE(s.rig.sidecar->child_pid());
    EXPECT_EQ(s.rig.gate.route().kind, Route::Kind::Refused);
    s.rig.sidecar->stop();
  }
  {
    Switch s;  // the sidecar cannot be located: on, but refusing
    s.put(R"({"enabled":true})");
    EXPECT_TRUE(restore_without_sidecar(s.host, s.io, s.rig.gate, *s.rig.sidecar));
    EXPECT_TRUE(s.rig.gate.is_enabled());
    EXPECT_EQ(s.rig.gate.state(), TorProxyState::of(K::Failed));
    // These keys are not in alphabetical order, so the returned JSON must keep the order of
    // insertion.
    EXPECT_EQ(tor_state_json(s.host, s.io, s.rig.gate).dump(),
              R"({"enabled":true,"state":{"kind":"failed"},"exempt":false})");
  }
}

TEST(TorRouting, SwitchKeepsFileGateAndChildInLine) {
  Switch s;
  s.rig.install("ready");
  // Succeeds once the child is launched, without waiting for it to become ready.
  ASSERT_TRUE(s.set(true));
  EXPECT_TRUE(s.rig.gate.is_enabled());
  EXPECT_EQ(s.rig.gate.route().kind, Route::Kind::Refused);  // until the child is ready
  ASSERT_TRUE(s.rig.phase_is(P::Ready));
  EXPECT_EQ(s.rig.gate.route().kind, Route::Kind::Socks);
  const pid_t pid = *s.rig.sidecar->child_pid();
  ASSERT_TRUE(s.set(false));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(slurp(s.file()), R"({"enabled":false})");
  EXPECT_EQ(s.rig.gate.route().kind, Route::Kind::Direct);

  // A failed start: the file and the gate stay on, everything is refused.
  fs::remove(s.rig.program / "kelo-tor");
  // The error reports only the failed start. The choice was already saved, so traffic is refused
  // rather than sent directly.
  EXPECT_EQ(nlohmann::json(s.set(true).error()).dump(), R"({"detail":"SidecarMissing","kind":"SidecarStartFailed"})");
  EXPECT_EQ(slurp(s.file()), R"({"enabled":true})");
  EXPECT_EQ(s.rig.gate.route().refused_in, K::Failed);

  // A sidecar that cannot be located changes nothing.
  s.control = local_sidecar(s.rig.sidecar, std::nullopt, s.rig.data);
  // With no program path the control holds an error, and even switching off is turned down before
  // the file or the gate is touched.
  EXPECT_EQ(nlohmann::json(s.set(false).error()).dump(), R"({"detail":"SidecarMissing","kind":"SidecarStartFailed"})");
  EXPECT_EQ(slurp(s.file()), R"({"enabled":true})");
  EXPECT_TRUE(s.rig.gate.is_enabled());
}

TEST(TorRouting, InterleavedSwitchesEndAgreeing) {
  Switch s;
  std::vector<std::thread> callers;
  // Even numbers switch on and odd ones off, 50 of each. The index is captured by copy because the
  // loop moves on while the threads run.
  for (int i = 0; i < 100; ++i) callers.emplace_back([&s, i] { EXPECT_TRUE(s.set(i % 2 == 0)); });
  for (auto& t : callers) t.join();
  // Which switch finishes last is not fixed, so the saved file is taken as the outcome and the
  // gate, child and phase must match it. On means Starting, since the silent child never becomes
  // ready.
  const bool on = read_tor_routing(s.host, s.io)->enabled;
  EXPECT_EQ(s.rig.gate.is_enabled(), on);
  EXPECT_EQ(s.rig.sidecar->child_pid().has_value(), on);
  EXPECT_EQ(s.rig.sidecar->phase(), on ? P::Starting : P::Stopped);
  s.rig.sidecar->stop();
}

}  // namespace

}  // namespace tor_sidecar_test
