// A real Secret Service for tests: gnome-keyring-daemon started headless
// on a private session bus (dbus-run-session with a bus configuration that
// activates nothing), in a throw-away home. A test marked ON_PRIVATE_BUS()
// runs again in a child process on that bus; the bus monitor records every
// method call to the keyring, so a test can show that nothing ever asked it
// to unlock or prompt.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/vault_label.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace private_keyring {

using kelo_core::vault_label::LabelErrorKind;
using kelo_core::vault_label::SecretServiceKeychain;
using testkit::TempDir;

inline bool on_path(const std::string& program) {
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

inline std::optional<std::string> missing_program() {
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

inline int run(const std::string& command) { return std::system(command.c_str()); }

constexpr const char* kChildMarker = "KELO_TEST_PRIVATE_SESSION_BUS";

// Runs the named test again in a child process on a private session bus
// (dbus-run-session with a bus configuration that activates nothing), in a
// throw-away home, and reports its failures here. The bus, the keyring
// daemon and everything they hold end with the child.
inline void run_on_private_bus(const std::string& test_name) {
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

}  // namespace private_keyring

// Skips without the programs; otherwise, outside the child, runs this test
// again on a private bus and returns.
#define ON_PRIVATE_BUS()                                                                          \
  if (auto missing = private_keyring::missing_program())                                          \
    GTEST_SKIP() << "the real-keyring tests need " << *missing << " (scripts/setup installs it)"; \
  if (std::getenv(private_keyring::kChildMarker) == nullptr) {                                    \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                   \
    return private_keyring::run_on_private_bus(std::string(info->test_suite_name()) + "." +       \
                                               info->name());                                     \
  }
