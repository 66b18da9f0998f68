// Tor routing in the desktop: the "sync" plugin's commands through the
// shell's authority, the set-up's restore and the exit's stop, the
// self-update's downloads with routing on (a canary on 127.0.0.2 must stay
// silent until the proxy is ready), and the shipped kelo-tor over the
// system's Tor client, run only inside a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/setup.hpp"
#include "desktop/tor_routing.hpp"
#include "desktop/update_http.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_net.hpp"
#include "testkit/eventually.hpp"
#include "testkit/temp_dir.hpp"
#include "tor_helper/config.hpp"

namespace tor_routing_test {

namespace {

namespace fs = std::filesystem;
namespace tor = kelo_core::plugins::sync::tor;
namespace proxy_gate = kelo_core::plugins::sync::proxy_gate;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing. Binary mode keeps the bytes exact.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testkit::eventually;

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but was
// not collected by its parent still answers, so a false result for a child means that it was
// collected too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The stand-in child of the core's tests, installed as "kelo-tor".
void install_stand_in(const fs::path& dir, std::string_view variant) {
  // The marker is 9 characters long and must be in the script. If the script could not be read,
  // find returns npos and replace throws out_of_range, so a wrong path stops the test here. The
  // temporary stream closes the file at the end of its statement, which matters because Linux
  // refuses to execute a file that is still open for writing.
  std::string script = slurp(fs::path(KELO_SHARED_TEST_DATA_DIR) / "../../core/tests/data/fake_kelo_tor.py");
  script.replace(script.find("@VARIANT@"), 9, variant);
  fs::create_directories(dir);
  std::ofstream(dir / "kelo-tor", std::ios::binary) << script;
  fs::permissions(dir / "kelo-tor", fs::perms::owner_all);
}

// SetUp builds the app but leaves the routing alone; a test calls set_up itself, so it can first
// write a setting file or try the commands without a supervisor. The app is declared last and thus
// destroyed before the shell and the runtime it was built with.
class TorPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    desktop::PluginTableOptions options{dirs_, {}, {}};
    // Only the "sync" entry of the program's real plugin table is kept, so its commands are
    // registered as in the program while no other plugin runs.
    for (auto& p : desktop::plugin_table(options))
      if (p.name == "sync") builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // The app is null when SetUp failed half-way. The sidecar is stopped while the runtime still
  // works, and for RestoreAndExit this is a second stop after the one at exit.
  void TearDown() override {
    if (app_) desktop::tor_routing::stop_sidecar(*app_);
    rt_.shutdown();
  }
  // The set-up's part: gate, supervisor, restore, with kelo-tor looked for in `program`.
  void set_up(std::optional<fs::path> program) {
    // The program directory has to be managed before the restore, because a stored setting that is
    // on starts kelo-tor during set_up_and_restore itself.
    app_->states().manage(std::make_shared<desktop::tor_routing::SidecarProgramDir>(
        desktop::tor_routing::SidecarProgramDir{std::move(program)}));
    desktop::tor_routing::set_up_and_restore(*app_, dirs_);
  }
  // The call goes through the shell as one from the main window with a local origin, so the
  // authority check on command names takes part. The arguments are JSON text.
  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(), "sync",
                                                           std::move(command), std::move(args)});
  }
  // In the order the keys came.
  nlohmann::ordered_json ok(std::string command, std::string args = "{}") {
    // The command is copied, not moved, because the failure message still needs it. On failure a
    // null value comes back, so a lookup such as ["state"]["kind"] yields null and matches no
    // expected text.
    const auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    return a.ok ? nlohmann::ordered_json::parse(a.json) : nlohmann::ordered_json();
  }
  std::shared_ptr<tor::TorSidecar> sidecar() const { return app_->states().get<tor::TorSidecar>(); }
  fs::path setting() const { return *dirs_.config / "tor-routing.json"; }

  testkit::TempDir tmp_;
  fs::path program_ = tmp_ / "bin";
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

TEST_F(TorPlugin, CommandsAnswerAndOnlyTheirExactNames) {
  // Nothing has been set up yet, and the queries still answer with routing off. Comparing dumped
  // text also pins the order of the keys, which ordered_json preserves.
  EXPECT_EQ(ok("sync_get_tor_state").dump(), R"({"enabled":false,"state":{"kind":"stopped"},"exempt":false})");
  EXPECT_EQ(ok("sync_get_tor_routing").dump(), R"({"enabled":false})");
  EXPECT_EQ(ok("sync_get_endpoint").dump(),
            R"({"endpoint_url":null,"cert_pin_hex":null,"pin_source":null,"invite_code":null})");
  // Other case or a trailing space is not normalised to the real name; the authority refuses the
  // call before any command runs.
  for (const char* name : {"SYNC_NOW", "sync_now ", "Sync_get_tor_state"}) {
    const auto a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(json::parse(a.json)["kind"], "CommandNotAllowed") << name << ": " << a.json;
  }

  set_up(program_);
  // The key is "enable" where "enabled" is expected. The error names the expected key, and no
  // setting file is written.
  const auto missing = call("sync_set_tor_routing", R"({"enable":true})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(json::parse(missing.json), json::parse(R"({"kind":"InvalidArgs","detail":"enabled"})"));
  EXPECT_FALSE(fs::exists(setting()));

  // No kelo-tor there: the file and the gate are on, nothing goes out.
  const auto failed = call("sync_set_tor_routing", R"({"enabled":true})");
  // A failed start does not undo the switch. The setting and the gate stay on with the state
  // "failed", so traffic is held back and does not fall back to a direct connection.
  EXPECT_EQ(json::parse(failed.json), json::parse(R"({"kind":"SidecarStartFailed","detail":"SidecarMissing"})"));
  EXPECT_EQ(slurp(setting()), R"({"enabled":true})");
  EXPECT_EQ(ok("sync_get_tor_state").dump(), R"({"enabled":true,"state":{"kind":"failed"},"exempt":false})");

  // The program appears in the directory that was empty a moment ago, and enabling again is enough
  // to find it, with no new set-up.
  install_stand_in(program_, "ready");
  EXPECT_EQ(ok("sync_set_tor_routing", R"({"enabled":true})").dump(), R"({"enabled":true})");
  // The enabling command returns before the proxy is ready, so the state is polled.
  ASSERT_TRUE(eventually([&] { return ok("sync_get_tor_state")["state"]["kind"] == "ready"; }));
  EXPECT_GT(ok("sync_get_tor_state")["state"]["socksPort"].get<int>(), 0);
  // The pid is read while the child runs, because the supervisor no longer holds one after the
  // stop. The check after switching off does not poll: the command answers only once the child is
  // gone.
  const pid_t child = *sidecar()->child_pid();
  EXPECT_EQ(ok("sync_set_tor_routing", R"({"enabled":false})").dump(), R"({"enabled":false})");
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(ok("sync_get_tor_state").dump(), R"({"enabled":false,"state":{"kind":"stopped"},"exempt":false})");
}

TEST_F(TorPlugin, RestoreAndExit) {
  fs::create_directories(*dirs_.config);
  std::ofstream(setting()) << R"({"enabled":true})";
  // This variant is still "starting" when asked, so the exit below has to end a child that has not
  // become ready.
  install_stand_in(program_, "silent");
  set_up(program_);
  ASSERT_TRUE(sidecar()->child_pid());
  const pid_t child = *sidecar()->child_pid();
  EXPECT_EQ(ok("sync_get_tor_state")["state"]["kind"], "starting");
  // The child must be gone by the time this returns; nothing is polled afterwards.
  EXPECT_TRUE(desktop::setup::persist_on_exit(*app_));
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(sidecar()->child_pid());
}

TEST_F(TorPlugin, RestoreWithoutAProgramDirectoryStaysClosed) {
  fs::create_directories(*dirs_.config);
  // A setting that cannot be parsed counts as on, not off. With no program directory either, the
  // state is "failed" and the gate stays closed.
  std::ofstream(setting()) << "not a setting";
  set_up(std::nullopt);
  EXPECT_EQ(ok("sync_get_tor_state").dump(), R"({"enabled":true,"state":{"kind":"failed"},"exempt":false})");
  EXPECT_EQ(ok("sync_get_tor_routing").dump(), R"({"enabled":true})");
}

// A TCP listener on 127.0.0.2 that counts who connects.
struct Canary {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  // Written by the accepting thread before it raises the counter and read by the test only after
  // the counter has reached the awaited number. That order is what makes a plain string enough
  // here.
  std::string last_peer;
  std::thread thread;
  Canary() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    // The port was left at 0, so the system picks one and getsockname reads it back. If a step
    // fails, port stays 0 and no thread starts, which the test checks before going on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    // The loop ends when accept fails, which the destructor brings about by shutting the listener
    // down. Connections are closed unanswered, so the TLS handshake of a caller fails after it has
    // been counted.
    thread = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (c < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        last_peer = text;
        accepted.fetch_add(1);
        ::close(c);
      }
    });
  }
  // Shutdown wakes the blocked accept, then the thread is joined, and only then is the descriptor
  // closed. Closing it earlier could let its number be reused while the thread still accepts on
  // it.
  ~Canary() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
  std::string url() const { return "https://127.0.0.2:" + std::to_string(port) + "/manifest"; }
};

TEST(TorRoutingUpdate, SelfUpdateAsksTheGate) {
  // The downloader is given no gate and asks the installed one. The handle fetched next acts on
  // that same gate, so the changes below reach https_get.
  proxy_gate::install(proxy_gate::ProxyGate());
  const auto gate = proxy_gate::installed();
  Canary canary;
  ASSERT_GT(canary.port, 0);
  namespace du = desktop::update;
  du::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(5);

  gate.set_enabled(true);
  // Enabled but not ready, in both forms: the request ends as a Client failure without a
  // connection being tried.
  for (const auto kind : {proxy_gate::TorProxyStateKind::Starting, proxy_gate::TorProxyStateKind::Failed}) {
    gate.set_state(proxy_gate::TorProxyState::of(kind));
    const auto got = du::https_get(canary.url(), 1000, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure, du::HttpFailure::Client);
  }
  // Leaves time for a stray connection to arrive and be counted before the count is compared with
  // zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(canary.accepted.load(), 0);

  // Ready: through the proxy, which connects from 127.0.0.3.
  testkit::TempDir tmp;
  install_stand_in(tmp / "bin", "microsocks");
  auto sidecar = tor::TorSidecar::create(gate);
  ASSERT_TRUE(sidecar->start(tmp / "bin", tmp / "data"));
  ASSERT_TRUE(eventually([&] { return gate.route().kind == proxy_gate::Route::Kind::Socks; }));
  EXPECT_FALSE(du::https_get(canary.url(), 1000, options));  // the canary speaks no TLS
  // Exactly one connection in total, so this also confirms that the two refused requests never
  // arrived later.
  ASSERT_TRUE(eventually([&] { return canary.accepted.load() == 1; }));
  EXPECT_EQ(canary.last_peer, "127.0.0.3");
  sidecar->stop();

  gate.set_enabled(false);
  EXPECT_FALSE(du::https_get(canary.url(), 1000, options));
  // The count goes from 1 to 2, and the peer address then tells this direct connection from the
  // one through the proxy.
  ASSERT_TRUE(eventually([&] { return canary.accepted.load() == 2; }));
  EXPECT_EQ(canary.last_peer, "127.0.0.1");  // direct, from this machine's own address
}

TEST(KeloTor, ReadsItsCommandLineAndConfiguration) {
  using kelo_tor::parse_args;
  EXPECT_EQ(parse_args({"proxy", "-c", "/c.toml", "-l", "info", "-p", "9150"})->socks_port, 9150);
  // One fault in each row: a leading zero, a port above 65535, port zero, a log level other than
  // info, and an argument too many. Index 6 is the port, so the message shows that.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"proxy", "-c", "/c.toml", "-l", "info", "-p", "09150"},
           {"proxy", "-c", "/c.toml", "-l", "info", "-p", "65536"},
           {"proxy", "-c", "/c.toml", "-l", "info", "-p", "0"},
           {"proxy", "-c", "/c.toml", "-l", "debug", "-p", "9150"},
           {"proxy", "-c", "/c.toml", "-l", "info", "-p", "9150", "x"},
       })
    EXPECT_FALSE(parse_args(bad)) << bad[6];

  // The path holds a quote, a backslash, a newline and the control byte 01. Written as TOML and
  // read back, it must come out unchanged.
  const std::string odd = "/d/qu\"o\\te\nx\x01y";
  const auto dirs = kelo_tor::parse_sidecar_toml(tor::tor_config_toml(odd + "/state", "/d/cache"));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->state_dir, odd + "/state");
  EXPECT_EQ(dirs->cache_dir, "/d/cache");
  // Refused in turn: a missing cache_dir, a key given twice, and a relative path.
  EXPECT_FALSE(kelo_tor::parse_sidecar_toml("[storage]\nstate_dir = \"/a\"\n"));
  EXPECT_FALSE(kelo_tor::parse_sidecar_toml("[storage]\nstate_dir = \"/a\"\nstate_dir = \"/b\"\ncache_dir = \"/c\"\n"));
  EXPECT_FALSE(kelo_tor::parse_sidecar_toml("[storage]\nstate_dir = \"rel\"\ncache_dir = \"/c\"\n"));

  const std::string torrc = kelo_tor::torrc_text({odd, "/d/cache"}, 9150, 42);
  EXPECT_NE(torrc.find("SocksPort 127.0.0.1:9150\n"), std::string::npos);
  // In torrc the quote and the backslash get a backslash in front, while the newline becomes \x0a
  // and the control byte \x01. A raw newline would end the line and let the rest of the path be
  // read as another option.
  EXPECT_NE(torrc.find("DataDirectory \"/d/qu\\\"o\\\\te\\x0ax\\x01y\"\n"), std::string::npos);
  EXPECT_NE(torrc.find("ClientOnly 1\n"), std::string::npos);
  EXPECT_NE(torrc.find("Log notice stderr\n"), std::string::npos);
  // The number is the pid passed in. Tor watches that process and exits when it is gone.
  EXPECT_NE(torrc.find("__OwningControllerProcess 42\n"), std::string::npos);
  EXPECT_EQ(torrc.find("Log notice file"), std::string::npos);
}

// Runs `body` in a forked child inside a network namespace of its own with
// only loopback up; its text comes back (none: no namespace could be made).
std::optional<std::string> in_own_network(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Preset so that a failed unshare reports this text, which the parent turns into nullopt and
    // the caller into a skip. Any other failure text reaches the caller and fails the test.
    std::string text = "no namespace";
    if (::unshare(CLONE_NEWNET) == 0) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      // A new network namespace starts with its loopback interface down, so it is brought up
      // before the body uses local ports.
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      text = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0 ? body() : "no loopback";
      ::close(s);
    }
    // The child leaves through _exit right after this, so it does not run the destructors and test
    // framework exit code it copied from the parent, such as the removal of the temporary
    // directory.
    [[maybe_unused]] const ssize_t w = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reading ends when the last copy of the write end is closed, which is why the parent closes its
  // own first. Programs started by the body inherit a copy as well, and one that holds it keeps
  // the parent reading.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == "no namespace") return std::nullopt;
  return text;
}

std::vector<pid_t> children_of(pid_t pid) {
  // The kernel lists the direct children of the process's main thread here, separated by spaces.
  // The entry goes away with the process, and an unreadable file gives an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  pid_t k;
  while (in >> k) kids.push_back(k);
  return kids;
}

TEST(KeloTor, RunsTheSystemTorConfined) {
  if (!fs::exists("/usr/bin/tor") && !fs::exists("/usr/sbin/tor")) GTEST_SKIP() << "Debian's tor is not installed";
  testkit::TempDir tmp;
  const auto result = in_own_network([&]() -> std::string {
    // An orphaned tor comes to us, so its end can be seen.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path state = tmp / "tor/state", cache = tmp / "tor/cache";
    fs::create_directories(state);
    fs::create_directories(cache);
    fs::permissions(tmp / "tor", fs::perms::owner_all);
    fs::permissions(state, fs::perms::owner_all);
    fs::permissions(cache, fs::perms::owner_all);
    std::ofstream(tmp / "torrc") << kelo_tor::torrc_text({state, cache}, 9150, ::getpid());
    // An empty file to pass as the defaults, so the system's own default torrc has no part in the
    // check.
    std::ofstream(tmp / "empty");
    const std::string tor_bin = fs::exists("/usr/bin/tor") ? "/usr/bin/tor" : "/usr/sbin/tor";
    const std::string verify = tor_bin + " --verify-config -f '" + (tmp / "torrc").string() + "' --defaults-torrc '" +
                               (tmp / "empty").string() + "' >/dev/null 2>&1";
    if (std::system(verify.c_str()) != 0) return "verify-config refused the configuration";

    // The shipped program, on a port the system gave.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket only served to learn a free port and is closed before kelo-tor starts. Inside
    // this namespace no other program competes for the port in between.
    const std::uint16_t port = ntohs(a.sin_port);
    ::close(probe);
    std::ofstream(tmp / "sidecar.toml") << tor::tor_config_toml(state, cache);
    const auto launch = [&] {
      // The strings are built before the fork, so the child only redirects stderr and executes the
      // program. Exit code 127 means that the program could not be executed.
      const std::string config = (tmp / "sidecar.toml").string(), p = std::to_string(port);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 2);
        ::execl(KELO_TOR_SIDECAR, "kelo-tor", "proxy", "-c", config.c_str(), "-l", "info", "-p", p.c_str(), nullptr);
        ::_exit(127);
      }
      return pid;
    };
    const pid_t kelo_tor = launch();
    bool greeted = false;
    // Up to 300 tries with 100 ms between them, so about 30 seconds for tor to open its port.
    for (int i = 0; i < 300 && !greeted; ++i) {
      greeted = tor::socks5_greeting_ok(port);
      if (!greeted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Must be read before the kill, as the list disappears with kelo-tor. SIGKILL leaves kelo-tor
    // no chance to stop its tor, so tor has to notice the loss by other means.
    const auto tors = children_of(kelo_tor);
    ::kill(kelo_tor, SIGKILL);
    int status = 0;
    ::waitpid(kelo_tor, &status, 0);
    if (!greeted) return "no SOCKS5 greeting on the port";
    if (tors.size() != 1) return "kelo-tor did not run one tor";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The orphan was handed to this process as the subreaper. Unless waitpid collects it, a tor
    // that has ended would still answer signal 0 and look alive.
    while (std::chrono::steady_clock::now() < until && ::kill(tors[0], 0) == 0) {
      ::waitpid(tors[0], nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::kill(tors[0], 0) == 0) {
      ::kill(tors[0], SIGKILL);
      return "tor outlived kelo-tor";
    }
    // The port taken: tor cannot bind it and kelo-tor ends with it, failing.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(port);
    if (::bind(taken, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 || ::listen(taken, 1) != 0)
      return "the port could not be taken";
    const pid_t second = launch();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int second_status = 0;
    pid_t ended = 0;
    // With WNOHANG waitpid gives 0 while the program runs and its pid once it has ended. An error
    // gives -1, which also leaves the loop and is then treated as not ended.
    while (std::chrono::steady_clock::now() < limit && (ended = ::waitpid(second, &second_status, WNOHANG)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(taken);
    if (ended != second) {
      ::kill(second, SIGKILL);
      return "kelo-tor went on with its port taken";
    }
    // Being killed by a signal does not count; kelo-tor has to exit by itself with a non-zero
    // code. Code 127 would pass too, but the first launch has already shown that the program can
    // be executed.
    if (!WIFEXITED(second_status) || WEXITSTATUS(second_status) == 0) return "kelo-tor ended well with its port taken";
    return "ok";
  });
  if (!result) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(*result, "ok");
}

}  // namespace

}  // namespace tor_routing_test
