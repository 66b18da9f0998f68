// The label keychain against a real Secret Service: gnome-keyring-daemon
// started headless on a private session bus (dbus-run-session with a bus
// configuration that activates nothing), in a throw-away home. The bus
// monitor records every method call to the keyring, so the tests can show
// that nothing ever asked it to unlock or prompt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vault_label/key.hpp"
#include "kelo_core/vault_label.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace secret_service_keychain_test {

namespace {

using kelo_core::vault_label::LabelErrorKind;
using kelo_core::vault_label::SecretServiceKeychain;
using testkit::TempDir;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> missing_program() {
  for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "dbus-monitor", "dbus-send", "secret-tool"})
    if (!on_path(p)) return std::string(p);
  return std::nullopt;
}

// A child process we started, with its standard input and output as pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // we write
  int out = -1;  // we read

  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    c.in = to_child[1];
    c.out = from_child[0];
    return c;
  }

  std::string read_line() const {
    std::string line;
    char ch = 0;
    while (::read(out, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }

  // Closes its input (the script then stops what it started) and waits.
  int finish() {
    if (in >= 0) ::close(in);
    in = -1;
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return status;
  }
};

int run(const std::string& command) { return std::system(command.c_str()); }

constexpr const char* kChildMarker = "KELO_TEST_PRIVATE_SESSION_BUS";

// Runs the named test again in a child process on a private session bus
// (dbus-run-session with a bus configuration that activates nothing), in a
// throw-away home, and reports its failures here. The bus, the keyring
// daemon and everything they hold end with the child.
void run_on_private_bus(const std::string& test_name) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << dir.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string home = (dir / "home").string();
  Child child = Child::spawn(
      {"dbus-run-session", "--config-file=" + (dir / "bus.conf").string(), "--", self, "--gtest_filter=" + test_name},
      {std::string(kChildMarker) + "=1", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
       "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
       "XDG_RUNTIME_DIR=" + (dir / "run").string()});
  ASSERT_GT(child.pid, 0);
  ::close(child.in);
  child.in = -1;
  std::string output;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The keyring daemon of one scenario on the child's private bus.
class PrivateKeyring {
 public:
  enum class Keyring { Unlocked, NoDefaultCollection, None };

  explicit PrivateKeyring(Keyring keyring) {
    if (keyring == Keyring::None) return;
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--components=secrets", "--foreground"};
    if (keyring == Keyring::Unlocked) argv.insert(argv.begin() + 1, "--unlock");
    daemon_ = Child::spawn(argv, {});
    // --unlock reads the new login keyring's password from its input.
    if (keyring == Keyring::Unlocked) (void)!::write(daemon_.in, "test-password", 13);
    ::close(daemon_.in);
    daemon_.in = -1;
    const SecretServiceKeychain keychain;
    for (int i = 0; i < 200; ++i) {
      auto got = keychain.get("startup-probe");
      if (got || got.error().kind != LabelErrorKind::KeychainUnavailable) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PrivateKeyring() {
    if (daemon_.pid > 0) ::kill(daemon_.pid, SIGTERM);
    daemon_.finish();
  }

  void lock_default() {
    ASSERT_EQ(run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                     "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                     ">/dev/null"), 0);
  }

 private:
  Child daemon_;
};

// Every method call made to the keyring while it lives.
class BusMonitor {
 public:
  BusMonitor() {
    monitor_ = Child::spawn(
        {"dbus-monitor", "--session", "--monitor", "type='method_call',destination='org.freedesktop.secrets'"}, {});
    // The monitor announces itself (NameAcquired) before anything else.
    first_ = monitor_.read_line();
  }
  // Stops the monitor and gives what it printed.
  std::string stop() {
    if (monitor_.pid > 0) ::kill(monitor_.pid, SIGTERM);
    std::string all = first_ + "\n";
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(monitor_.out, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    monitor_.finish();
    return all;
  }

 private:
  Child monitor_;
  std::string first_;
};

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }
std::vector<std::uint8_t> secret_of(const kelo::SecretBytes& s) { return {s.begin(), s.end()}; }

// Skips without the programs; otherwise, outside the child, runs this test
// again on a private bus and returns.
#define ON_PRIVATE_BUS()                                                                              \
  if (auto missing = missing_program())                                                               \
    GTEST_SKIP() << "the real-keyring tests need " << *missing << " (scripts/setup installs it)";     \
  if (std::getenv(kChildMarker) == nullptr) {                                                         \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                       \
    return run_on_private_bus(std::string(info->test_suite_name()) + "." + info->name());             \
  }

TEST(SecretServiceKeychain, RoundTripReplaceAndDelete) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  const SecretServiceKeychain keychain;

  auto absent = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(keychain.store("0190f3a0-0000-7000-8000-000000000001", bytes({1, 2, 3})));
  ASSERT_TRUE(keychain.store("0190f3a0-0000-7000-8000-000000000001", bytes({9, 8, 7, 6})));
  auto got = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(secret_of(**got), bytes({9, 8, 7, 6}));

  // The item carries exactly our attributes and label; a replace leaves one.
  const std::string search = std::string("secret-tool search --all service ") +
                             std::string(kelo_core::vault_label::label_key_service()) +
                             " username 0190f3a0-0000-7000-8000-000000000001 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(search.c_str(), "r"), ::pclose);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out.get()) != nullptr) listing += buf;
  EXPECT_NE(listing.find("label = Kelo vault label key"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("label = ", listing.find("label = ") + 1), std::string::npos) << listing;

  // Another client's item with our two attributes (and a schema attribute
  // of its own) matches too: delete removes both.
  ASSERT_EQ(::system((std::string("printf x | secret-tool store --label=other service ") +
                      std::string(kelo_core::vault_label::label_key_service()) +
                      " username 0190f3a0-0000-7000-8000-000000000001")
                         .c_str()),
            0);
  ASSERT_TRUE(keychain.remove("0190f3a0-0000-7000-8000-000000000001"));
  auto gone = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(keychain.remove("0190f3a0-0000-7000-8000-000000000001"));

  // get_or_create_key over the real service: a 16-byte entry is replaced.
  const auto vault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000002");
  ASSERT_TRUE(keychain.store(vault.to_string(), std::vector<std::uint8_t>(16, 0xAB)));
  auto key = kelo_core::vault_label::get_or_create_key(keychain, vault);
  ASSERT_TRUE(key);
  auto again = kelo_core::vault_label::existing_key(keychain, vault);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), again->begin()));
}

TEST(SecretServiceKeychain, LockedKeyringIsNeverUnlockedOrPrompted) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  const SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.store("locked-entry", bytes({4, 4, 4})));
  keyring.lock_default();

  BusMonitor monitor;
  // An entry held only by a locked collection is not reported absent.
  auto got = keychain.get("locked-entry");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LabelErrorKind::Backend);
  // Nothing is written into a locked default collection.
  auto stored = keychain.store("new-entry", bytes({5}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, LabelErrorKind::Backend);
  // Deleting a locked item is refused rather than unlocked for.
  (void)keychain.remove("locked-entry");
  const std::string calls = monitor.stop();

  EXPECT_NE(calls.find("member=SearchItems"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=Unlock"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=Prompt"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=CreateItem"), std::string::npos) << calls;
  // Still locked, and the locked item is still there.
  auto still = keychain.get("locked-entry");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().kind, LabelErrorKind::Backend);
}

TEST(SecretServiceKeychain, NoDefaultCollectionRefusesToStore) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::NoDefaultCollection);
  const SecretServiceKeychain keychain;
  auto stored = keychain.store("entry", bytes({1}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, LabelErrorKind::Backend);
  auto got = keychain.get("entry");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(SecretServiceKeychain, NoServiceOnTheBusIsUnavailable) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::None);
  const SecretServiceKeychain keychain;
  const auto vault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000003");
  for (auto error : {keychain.get("x").error(), keychain.store("x", bytes({1})).error(), keychain.remove("x").error(),
                     kelo_core::vault_label::get_or_create_key(keychain, vault).error()})
    EXPECT_EQ(error.kind, LabelErrorKind::KeychainUnavailable);
}

}  // namespace

#undef ON_PRIVATE_BUS

}  // namespace secret_service_keychain_test
