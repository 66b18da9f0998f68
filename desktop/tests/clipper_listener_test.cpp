// The relay listener inside the running application: bound over a stale
// socket file, owner only, answering a peer that frames as the browsers do
// with the vault's real state, admitting 16 connections at a time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "desktop/clipper/framing.hpp"
#include "desktop/clipper/listener.hpp"
#include "desktop/plugins/clipper_pairing/dispatch.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "desktop/uds.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "process_log.hpp"
#include "testkit/unprivileged.hpp"
#include "testkit/eventually.hpp"
#include "unlocked_app.hpp"

namespace clipper_listener_test {

namespace {

namespace fs = std::filesystem;
namespace cp = desktop::clipper_pairing;
using nlohmann::json;

// The path must fit sun_path with its terminator, at most 107 bytes on Linux. The struct starts
// zeroed and the copy stops one byte short, so the string is always terminated.
sockaddr_un address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A socket file nobody listens at, as a crashed run leaves it.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // bind creates the file and close does not remove it. As listen is never called, a connect to it
  // is refused while the path still exists.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto addr = address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(path));
}

// Tells a live listener from a leftover file, which a test for existence cannot. Each probe is a
// real connection, closed without sending a request.
bool answers(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = address(path);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// One exchange with the peer. The bytes to send need not be valid text, and "<accepted>" as the
// wanted reply stands for an accepted status with any confirm value.
struct Step {
  std::string send;
  std::string want;  // empty: no reply may come
};

// The replies the peer read, one per step that wants one.
std::vector<std::string> converse(const fs::path& socket, const fs::path& dir, const std::vector<Step>& steps) {
  // The bytes travel as hex because the JSON library refuses to dump a string that is not UTF-8:
  // the bytes C3 28 go as "c328".
  json todo = json::array();
  for (const auto& s : steps) todo.push_back({{"send_hex", kelo::hex::encode_lower(std::span(
                                                               reinterpret_cast<const std::uint8_t*>(s.send.data()),
                                                               s.send.size()))},
                                              {"silent", s.want.empty()}});
  testkit::put_file(dir / "steps.json", todo.dump());
  const std::string command = "python3 '" KELO_TEST_DATA_DIR "/clipper_peer.py' '" + socket.string() + "' steps '" +
                              (dir / "steps.json").string() + "' '" + (dir / "replies.txt").string() + "'";
  // Blocks until the peer has ended, so the replies file is complete when it is read. A failing
  // peer is recorded, and what it wrote is still returned for the comparison.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> lines;
  std::istringstream in(testkit::read_text(dir / "replies.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void expect_replies(const fs::path& socket, const fs::path& dir, const std::vector<Step>& steps) {
  std::vector<std::string> want;
  // Silent steps add nothing to the replies, so they are dropped here as well to keep the two
  // lists in step.
  for (const auto& s : steps)
    if (!s.want.empty()) want.push_back(s.want);
  const auto got = converse(socket, dir, steps);
  // Must stop the helper when it fails, because the loop indexes both lists with the same counter.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The confirm value cannot be known beforehand, so only its form is checked: 16 lower-case hex
    // digits and nothing around the object.
    if (want[i] == "<accepted>")
      EXPECT_TRUE(std::regex_match(got[i], std::regex(R"(\{"status":"accepted","confirm":"[0-9a-f]{16}"\})"))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

std::string request(std::string_view kind, std::string_view ext, std::string_view token = "") {
  return json{{"version", 1}, {"kind", kind}, {"extension_id", ext}, {"token", token}}.dump();
}

TEST(ClipperListener, TheApplicationAnswersABrowserPeerWithItsVaultsState) {
  // Left unbuilt at first because the stale socket has to be there before the application starts
  // its listener.
  unlocked_app::UnlockedApp app{unlocked_app::UnlockedApp::Unbuilt{}};
  const fs::path socket = *app.dirs.data / "clipper.sock";
  leave_stale_socket(socket);
  // Nobody answers the page's side here: a clip waits a moment only.
  app.build({.wrap = [](desktop::Plugin& p) {
    if (p.name != "clipper-pairing") return;
    // The initialiser copies the original setup before the assignment replaces it, so the new one
    // can call it without calling itself.
    p.setup = [inner = p.setup](desktop::App& a) {
      // Managed before the plugin's own setup runs, so the 200 ms wait is already in place when
      // that setup looks for its states.
      a.states().manage(std::make_shared<cp::ClipDispatchRegistry>(std::chrono::milliseconds(200)));
      return inner(a);
    };
  }});
  // Waits for an accepted connection and not for the file, since the stale socket file is there
  // from the start.
  ASSERT_TRUE(testkit::eventually([&] { return answers(socket); }));
  // lstat looks at the path itself, so a symbolic link there would not pass with the mode of its
  // target.
  struct stat st{};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Paired as the accept command will pair it.
  const auto pairing = app.app->states().get<cp::PairingState>();
  ASSERT_TRUE(pairing);
  // The order matters: accept_pending issues a token for the request that
  // begin_pairing_with_request has just put in place.
  ASSERT_TRUE(pairing->begin_pairing_with_request("ext@kelo", std::nullopt));
  const auto issued = pairing->accept_pending();
  ASSERT_TRUE(issued);
  const std::string token(issued->value.view());
  const std::string status = request("is-unlocked-status", "ext@kelo", token);

  app.create();
  // The vault exists but is locked. C3 opens a two-byte sequence that 28 cannot continue, so the
  // first request is refused, yet the later ones are still answered. A wrong token gets "refused"
  // and not "locked", so the lock state is told only to a peer whose token holds.
  expect_replies(socket, app.tmp.path(),
                 {{"\xC3\x28 not UTF-8", R"({"status":"error","reason":"refused"})"},
                  {status, R"({"status":"locked"})"},
                  {request("is-unlocked-status", "ext@kelo", "wrong"), R"({"status":"error","reason":"refused"})"},
                  {request("pair-begin", "ext@other"), R"({"status":"locked"})"},
                  {status, R"({"status":"locked"})"}});
  // The unlock installs the vault's stored pairings (none): the test's goes back.
  auto paired = pairing->registry_snapshot();
  app.unlock();
  pairing->replace_registry(std::move(paired));
  // The same status request that read "locked" is now accepted. The clip passes the token check
  // too, then waits its 200 ms for a page that never answers and reports the timeout.
  expect_replies(socket, app.tmp.path(),
                 {{status, "<accepted>"},
                  {json{{"version", 1}, {"kind", "create-clip"}, {"extension_id", "ext@kelo"}, {"token", token},
                        {"markdown_body", "# Clipped"}, {"capture_kind", "selection"}, {"tags", {"web"}}}
                       .dump(),
                   R"({"status":"error","reason":"clip_dispatch_timeout"})"}});
  app.lock();
  // Still "locked" and not "refused": the pairing outlives the lock.
  expect_replies(socket, app.tmp.path(), {{status, R"({"status":"locked"})"}});
}

TEST(ClipperListener, SixteenConnectionsAtATime) {
  unlocked_app::UnlockedApp app;
  const fs::path socket = *app.dirs.data / "clipper.sock";
  ASSERT_TRUE(testkit::eventually([&] { return answers(socket); }));
  const std::string command = "python3 '" KELO_TEST_DATA_DIR "/clipper_peer.py' '" + socket.string() + "' capacity";
  // The peer script does the counting itself; its exit status is the whole verdict.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

class AlwaysLocked final : public desktop::clipper::ingest::VaultStatusSource {
 public:
  // true means locked, not open.
  bool vault_status() override { return true; }
};
class NoClips final : public desktop::clipper::ingest::ClipAssembler {
 public:
  kelo::Result<void, std::string> assemble(const desktop::clipper::ingest::HandoffEnvelope&) override {
    return kelo::err(std::string("none"));
  }
};
class NoPairings final : public desktop::clipper::ingest::PairingDispatcher {
 public:
  desktop::clipper::ingest::PairBeginOutcome begin_pair(std::string_view) override {
    return desktop::clipper::ingest::pair_begin::Locked{};
  }
  // Gives a definite answer, so a pair-await request that is served would get a reply. The test
  // with a second user relies on this to tell served from closed.
  desktop::clipper::ingest::PairAwaitOutcome await_pair(std::string_view) override {
    return desktop::clipper::ingest::pair_await::Rejected{};
  }
};

// Handed to the listener as a function, not as a value: each call makes new objects, owned by
// whoever receives them.
desktop::clipper::listener::ConnectionServices locked_services() {
  return {nullptr, std::make_unique<AlwaysLocked>(), std::make_unique<NoClips>(), std::make_unique<NoPairings>()};
}

// What is listening at the path already is left alone; the relay is off.
TEST(ClipperListener, ABindThatFailsIsLoggedAtErrorAndEndsTheRelay) {
  process_log::ProcessLog log;
  testkit::TempDir tmp;
  const fs::path socket = tmp / "clipper.sock";
  // Must stay alive to the end of the test, since it is what keeps the path taken.
  auto other = desktop::uds::bind_listener(socket);
  ASSERT_TRUE(other);
  desktop::clipper::listener::spawn_listener_at(socket, locked_services);
  // The bind happens apart from this thread, so its log line has to be waited for. The checks
  // after it can then read the log directly.
  EXPECT_TRUE(testkit::eventually([&] {
    return log.count("clipper relay listener could not bind; relay unavailable") == 1;
  }));
  EXPECT_EQ(log.count(R"(stage="clip_relay_bind")"), 1);
  // An address in use has no kind of its own in the log and is reported as Other.
  EXPECT_EQ(log.count("io_failure_kind=Other"), 1);
  EXPECT_EQ(log.count("ERROR"), 1);
  // The failed bind must not unlink the socket, which belongs to the other listener.
  EXPECT_TRUE(fs::is_socket(socket));
}

// The socket's mode keeps other users out; a peer of another user that
// got in anyway is closed unserved.
TEST(ClipperListener, AnotherUsersConnectionIsClosedUnserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root, whose child drops to nobody";
  process_log::ProcessLog log;
  testkit::TempDir tmp;
  const fs::path socket = tmp / "clipper.sock";
  desktop::clipper::listener::spawn_listener_at(socket, locked_services);
  ASSERT_TRUE(testkit::eventually([&] { return answers(socket); }));
  // Another user needs execute permission on the directory to reach the socket, and write
  // permission on the socket to connect. Both are opened here, so that only the listener's own
  // check of the peer can turn the connection away.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  fs::permissions(socket, fs::perms::all, fs::perm_options::replace);
  testkit::TempDir owned;
  // The socket path is captured by value and the outcome comes back as a string. "no connect"
  // keeps a failed set-up apart from a refusal.
  const auto seen = testkit::run_unprivileged(owned.path(), [socket] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = address(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::string("no connect");
    const std::string req = R"({"version":1,"kind":"pair-await","extension_id":"x"})";
    (void)desktop::clipper::framing::write_frame_capped(fd, req, desktop::clipper::framing::kRequestCap);
    char byte;
    // End of stream and a read error, such as a reset, both count as closed; a single byte would
    // prove an answer.
    const std::string out = ::read(fd, &byte, 1) <= 0 ? "closed" : "answered";
    ::close(fd);
    return out;
  });
  EXPECT_EQ(seen, "closed");
  // Exactly one: the probes made by answers come from the listener's own user and must not be
  // counted as refused.
  EXPECT_TRUE(testkit::eventually([&] { return log.count("peer_refused") == 1; }));
}

// An application without plugins or states.
struct BareApp {
  // Declared before the application because that is built with references to the runtime and the
  // shell, and members are destroyed in reverse order.
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  desktop::HeadlessShell shell;
  std::unique_ptr<desktop::App> app;
  // gtest's fatal assertions cannot be used in a constructor, so a failure just leaves app null.
  // Each test must check it before going on.
  BareApp() {
    auto ctx = desktop::generate_context();
    if (!ctx) return;
    auto built = desktop::AppBuilder().build(std::move(*ctx), shell, rt);
    if (built) app = std::move(*built);
  }
  // Runs before the members are destroyed, so the runtime is shut down while the application still
  // exists.
  ~BareApp() { rt.shutdown(); }
};

// Unlocked is covered by the peer above; every other kind counts as locked.
TEST(ClipperListener, OnlyAnUnlockedVaultCountsAsOpen) {
  BareApp bare;
  ASSERT_TRUE(bare.app);
  desktop::App* app = bare.app.get();
  // One object is asked three times while the states change, so it has to look at the application
  // anew on each call. true means locked, also when no vault state is managed at all.
  desktop::clipper::listener::AppVaultStatus status(*app);
  EXPECT_TRUE(status.vault_status()) << "no vault state";
  const auto state = std::make_shared<kelo_core::VaultRuntimeState>();
  app->states().manage(state);
  EXPECT_TRUE(status.vault_status()) << "empty";
  ASSERT_TRUE(state->install_recovering(kelo_core::VaultId::mint(), kelo_core::RecoveringMaterial{},
                                        state->lock_ticket()));
  // Makes sure the slot really changed; otherwise the last check could pass on a vault that is
  // still empty.
  ASSERT_EQ(state->slot_kind_active(), kelo_core::SlotKind::Recovering);
  EXPECT_TRUE(status.vault_status()) << "recovering";
}

TEST(ClipperListener, WithoutADataDirectoryThereIsNoRelay) {
  BareApp bare;
  ASSERT_TRUE(bare.app);
  kelo_core::testing::LogCapture log;
  // Directories made by default carry no data path. The log is read straight after without
  // waiting, so the line must be written within this call.
  desktop::clipper::listener::spawn_relay_listener(*bare.app, desktop::AppDirs{});
  // Exactly one line, so nothing else was logged after giving up; it also makes front() valid
  // below.
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find("clipper relay not started: could not resolve app_data_dir"), std::string::npos);
  EXPECT_NE(log.lines->front().find(R"(error="app_data_dir_unresolved")"), std::string::npos);
}

}  // namespace

}  // namespace clipper_listener_test
