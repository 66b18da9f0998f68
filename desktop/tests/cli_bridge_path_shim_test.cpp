// The PATH shims on temporary homes: what a first and a later start write,
// what they never touch (a user's own file, a link, the program itself on
// PATH), the shim run by the real /bin/sh with awkward arguments, a start
// killed in the middle of the write, and a home that cannot be used.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "cli_bridge_fake.hpp"
#include "desktop/cli_bridge/path_shim.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/atomic_write_steps.hpp"
#include "testkit/temp_dir.hpp"
#include "unlocked_app.hpp"

extern char** environ;

namespace cli_bridge_path_shim_test {

namespace {

namespace fs = std::filesystem;
namespace ps = desktop::cli_bridge::path_shim;
using cli_bridge_fake::ScopedEnv;
using ps::ShimOutcomeKind;
using Outcomes = std::array<ps::ShimOutcome, ps::kShimSpecs.size()>;

constexpr std::size_t kKelo = 0;
constexpr std::size_t kMcp = 1;

// Prints its arguments, each ended by a NUL byte.
constexpr std::string_view kArgvStub = "#!/bin/sh\nprintf '%s\\0' \"$@\"\n";

void put_program(const fs::path& p, std::string_view content = kArgvStub) {
  testkit::put_file(p, content);
  fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
}

// The shim text, spelt out byte for byte.
std::string expected_mcp_shim(const std::string& quoted_program) {
  return "#!/bin/sh\n"
         "# kelo-mcp-shim v1 \xE2\x80\x94 written by the Kelo desktop app so `kelo-mcp` is on\n"
         "# your PATH. Safe to delete; the app rewrites it on the next start.\n"
         "exec " +
         quoted_program + " \"$@\"\n";
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

std::string stat_mode(const fs::path& p) {
  const std::string cmd = "/usr/bin/stat -c %a '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[32] = {};
  const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  ::pclose(f);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs `argv` and answers its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {"", -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = -1;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return {got, spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const auto& line : *log.lines) {
    bool all = true;
    for (const auto part : parts) all = all && line.find(part) != std::string::npos;
    n += all;
  }
  return n;
}

// A home and an installation in a temporary directory: the installation
// holds kelo-desktop and kelo-mcp, as the build does.
class PathShims : public ::testing::Test {
 protected:
  PathShims() {
    put_program(app_dir() / "kelo-desktop", "");
    put_program(app_dir() / "kelo-mcp");
    fs::create_directories(home());
    fs::create_directories(sys_bin());
  }
  fs::path home() const { return tmp_ / "home"; }
  fs::path app_dir() const { return tmp_ / "opt" / "Kelo"; }
  fs::path sys_bin() const { return tmp_ / "usr-bin"; }
  fs::path bin() const { return home() / ".local" / "bin"; }
  fs::path mcp_shim() const { return bin() / "kelo-mcp"; }
  std::string quoted_program() const { return "'" + (app_dir() / "kelo-mcp").string() + "'"; }

  ps::Inputs inputs() const { return {app_dir() / "kelo-desktop", home().string(), path_}; }
  Outcomes start() {
    auto got = ps::reconcile(inputs());
    EXPECT_TRUE(got.has_value());
    return got.value_or(Outcomes{});
  }

  testkit::TempDir tmp_;
  std::optional<std::string> path_ = sys_bin().string();
};

constexpr ps::ShimOutcome kInstalled{ShimOutcomeKind::installed, std::nullopt};
constexpr ps::ShimOutcome kUnchanged{ShimOutcomeKind::unchanged, std::nullopt};
constexpr ps::ShimOutcome kAbsent{ShimOutcomeKind::sidecar_absent, std::nullopt};
constexpr ps::ShimOutcome kForeign{ShimOutcomeKind::foreign_on_path, std::nullopt};
constexpr ps::ShimOutcome kOnPath{ShimOutcomeKind::sidecar_already_on_path, std::nullopt};

}  // namespace

// The real set-up, with HOME and PATH of the process pointing into the
// temporary directory: the shim directory is made, the kelo-mcp shim
// written byte for byte with mode 0755, and the kelo row, which has no
// program in this installation, logs that.
TEST_F(PathShims, TheFirstStartWritesTheMcpShimIntoAnEmptyHome) {
  const ScopedEnv env({{"HOME", home().string()}, {"PATH", sys_bin().string()}});
  kelo_core::testing::LogCapture log;
  unlocked_app::UnlockedApp::Options options;
  options.program_file = app_dir() / "kelo-desktop";
  const unlocked_app::UnlockedApp app(options);

  EXPECT_EQ(testkit::read_text(mcp_shim()), expected_mcp_shim(quoted_program()));
  EXPECT_EQ(stat_mode(mcp_shim()), "755");
  EXPECT_FALSE(fs::exists(bin() / "kelo"));
  EXPECT_EQ(lines_with(log, {"DEBUG", "stage=\"mcp_path_shim\"", "outcome=\"installed\"", "shim_dir_on_path=false"}),
            1u);
  EXPECT_EQ(lines_with(log, {"DEBUG", "stage=\"cli_path_shim\"", "outcome=\"sidecar_absent\""}), 1u);
}

// Nothing changed: nothing written, the file keeps its time. The program
// moved: our shim is rewritten for the new place.
TEST_F(PathShims, ALaterStartLeavesTheShimOrFollowsAMovedProgram) {
  ASSERT_EQ(start()[kMcp], kInstalled);
  const auto first = lstat_of(mcp_shim());
  ::usleep(20000);  // a rewrite would show a later time
  EXPECT_EQ(start(), (Outcomes{kAbsent, kUnchanged}));
  const auto again = lstat_of(mcp_shim());
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  const fs::path moved = tmp_ / "elsewhere";
  fs::create_directories(moved.parent_path());
  fs::rename(app_dir(), moved);
  auto in = inputs();
  in.program_file = moved / "kelo-desktop";
  const auto outcomes = ps::reconcile(in);
  ASSERT_TRUE(outcomes.has_value());
  EXPECT_EQ((*outcomes)[kMcp], kInstalled);
  EXPECT_EQ(testkit::read_text(mcp_shim()), expected_mcp_shim("'" + (moved / "kelo-mcp").string() + "'"));
  EXPECT_EQ(stat_mode(mcp_shim()), "755");
}

// What is not ours stays as it is, byte for byte: a user's file at the shim
// path or a program of that name earlier on PATH (a file, a directory, or a
// link at the shim path, even one to a file carrying our marker). An old
// shim of ours elsewhere on PATH does not block ours.
TEST_F(PathShims, WhatIsNotOursIsNeverTouched) {
  const std::string users = "#!/bin/sh\necho my own kelo-mcp\n";
  const std::string marked_elsewhere = expected_mcp_shim("'/old/place/kelo-mcp'");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    ps::ShimOutcome want;
  };
  const fs::path earlier = tmp_ / "earlier-bin";
  const std::vector<Case> cases = {
      {"a user's file at the shim path", [&] { put_program(mcp_shim(), users); }, kForeign},
      {"a user's program earlier on PATH",
       [&] {
         put_program(earlier / "kelo-mcp", users);
         path_ = earlier.string() + ":" + bin().string();
       },
       kForeign},
      {"a directory of that name earlier on PATH",
       [&] {
         fs::create_directories(earlier / "kelo-mcp");
         path_ = earlier.string();
       },
       kForeign},
      {"a file of ours in the shim directory that is not UTF-8",
       [&] { put_program(mcp_shim(), marked_elsewhere + "\xff\n"); }, kForeign},
      {"a link at the shim path to a marked file",
       [&] {
         put_program(earlier / "marked", marked_elsewhere);
         fs::create_directories(bin());
         fs::create_symlink(earlier / "marked", mcp_shim());
       },
       kForeign},
      {"a dangling link at the shim path",
       [&] {
         fs::create_directories(bin());
         fs::create_symlink(earlier / "nothing", mcp_shim());
       },
       kForeign},
      {"an old shim of ours earlier on PATH",
       [&] {
         put_program(earlier / "kelo-mcp", marked_elsewhere);
         path_ = earlier.string();
       },
       kInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin());
    fs::remove_all(earlier);
    path_ = sys_bin().string();
    c.arrange();
    const auto before_shim = fs::is_symlink(mcp_shim()) ? fs::read_symlink(mcp_shim()).string()
                                                        : testkit::read_text(mcp_shim());
    const auto before_earlier = testkit::read_text(earlier / "kelo-mcp");
    EXPECT_EQ(start()[kMcp], c.want);
    EXPECT_EQ(testkit::read_text(earlier / "kelo-mcp"), before_earlier);
    if (c.want == kForeign) {
      EXPECT_EQ(fs::is_symlink(mcp_shim()) ? fs::read_symlink(mcp_shim()).string() : testkit::read_text(mcp_shim()),
                before_shim);
    } else {
      EXPECT_EQ(testkit::read_text(mcp_shim()), expected_mcp_shim(quoted_program()));
    }
  }
}

// Installed into a PATH directory, the program is reachable by name: no
// shim. The shim directory itself on PATH is only logged.
TEST_F(PathShims, AProgramAlreadyOnPathGetsNoShim) {
  kelo_core::testing::LogCapture log;
  path_ = sys_bin().string() + "::" + app_dir().string() + "/:" + bin().string() + "/";
  EXPECT_EQ(start(), (Outcomes{kAbsent, kOnPath}));
  EXPECT_FALSE(fs::exists(bin()));
  EXPECT_EQ(lines_with(log, {"stage=\"mcp_path_shim\"", "outcome=\"sidecar_already_on_path\"", "shim_dir_on_path=true"}),
            1u);

  // Through a link to the program, too.
  fs::remove_all(tmp_ / "linked");
  fs::create_directories(tmp_ / "linked");
  fs::create_symlink(app_dir() / "kelo-mcp", tmp_ / "linked" / "kelo-mcp");
  path_ = (tmp_ / "linked").string();
  EXPECT_EQ(start()[kMcp], kOnPath);
  EXPECT_FALSE(fs::exists(bin()));
}

// A program under a directory named O'Neil, run through its shim by the
// real /bin/sh: blanks, quotes and dollars reach it unchanged. Under umask
// 077 the directory is the user's alone and the shim still 0755.
TEST_F(PathShims, TheShimRunsTheProgramWithItsArgumentsUnchanged) {
  const fs::path oneil = tmp_ / "O'Neil" / "Kelo $HOME";
  put_program(oneil / "kelo-desktop", "");
  put_program(oneil / "kelo-mcp");
  auto in = inputs();
  in.program_file = oneil / "kelo-desktop";
  const mode_t old_mask = ::umask(077);
  const auto outcomes = ps::reconcile(in);
  ::umask(old_mask);
  ASSERT_TRUE(outcomes.has_value());
  ASSERT_EQ((*outcomes)[kMcp], kInstalled);
  const std::string text = testkit::read_text(mcp_shim());
  EXPECT_NE(text.find("exec '" + (tmp_ / "O").string() + "'\\''Neil/Kelo $HOME/kelo-mcp' \"$@\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(stat_mode(mcp_shim()), "755");
  EXPECT_EQ(stat_mode(bin()), "700");

  const auto [out, status] = run({"/bin/sh", mcp_shim().string(), "a b", "'q'", "$x", ""});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string("a b\0'q'\0$x\0\0", 12));
}

// A start killed after the shim's bytes were written but before its rename
// leaves no shim, or the old one, never a file without the marker; the
// next start then writes it.
TEST_F(PathShims, AStartKilledDuringTheWriteLeavesTheOldShimOrNone) {
  const auto killed_start = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      kelo_format::atomic_write::set_step_observer([](kelo_format::atomic_write::Step s) {
        if (s == kelo_format::atomic_write::Step::DataWritten) ::raise(SIGKILL);
      });
      (void)ps::reconcile(inputs());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };
  ASSERT_TRUE(killed_start());
  EXPECT_FALSE(fs::exists(mcp_shim()));
  EXPECT_EQ(start()[kMcp], kInstalled);

  // Our shim for an earlier place: the killed rewrite leaves it whole.
  const std::string old = expected_mcp_shim("'/old/place/kelo-mcp'");
  testkit::put_file(mcp_shim(), old);
  ASSERT_TRUE(killed_start());
  EXPECT_EQ(testkit::read_text(mcp_shim()), old);
  EXPECT_EQ(start()[kMcp], kInstalled);
  EXPECT_EQ(testkit::read_text(mcp_shim()), expected_mcp_shim(quoted_program()));
}

// Without an absolute HOME there is no shim directory: one debug event, and
// nothing is written, not even relative to the working directory.
TEST_F(PathShims, AHomeThatIsUnsetOrRelativeTouchesNothing) {
  const std::vector<std::optional<std::string>> homes = {std::nullopt, "", "rel/home", "."};
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  for (const auto& home : homes) {
    SCOPED_TRACE(home.value_or("(unset)"));
    kelo_core::testing::LogCapture log;
    auto in = inputs();
    in.home = home;
    EXPECT_FALSE(ps::reconcile(in).has_value());
    EXPECT_EQ(log.lines->size(), 1u);
    EXPECT_EQ(lines_with(log, {"DEBUG", "stage=\"path_shim\"", "outcome=\"home_unresolved\""}), 1u);
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(tmp_ / ".local"));
  EXPECT_FALSE(fs::exists(tmp_ / "rel"));
  EXPECT_FALSE(fs::exists(bin()));

  kelo_core::testing::LogCapture log;
  auto in = inputs();
  in.program_file.clear();
  EXPECT_FALSE(ps::reconcile(in).has_value());
  EXPECT_EQ(lines_with(log, {"DEBUG", "stage=\"path_shim\"", "outcome=\"exe_unresolved\""}), 1u);
}

// The PATH look-up: order, empty entries skipped (not the working
// directory), links followed, any kind of entry.
TEST_F(PathShims, ThePathLookUpTakesTheFirstExistingEntry) {
  const fs::path a = tmp_ / "a";
  const fs::path b = tmp_ / "b";
  fs::create_directories(a);
  fs::create_directories(b / "kelo");
  put_program(tmp_ / "kelo", "");  // in the working directory below
  fs::create_symlink(tmp_ / "gone", a / "kelo");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {":::", std::nullopt},
      {a.string(), std::nullopt},  // a dangling link is nothing
      {a.string() + "::" + b.string(), b / "kelo"},
      {b.string() + ":" + a.string(), b / "kelo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    const auto value = c.path ? std::optional<std::string_view>(*c.path) : std::nullopt;
    EXPECT_EQ(ps::resolve_on_path_for("kelo", value), c.want);
  }
  fs::current_path(cwd);
}

// What the settings row says: which programs are installed beside the
// application, which run by name, and whether the shim folder is on PATH,
// each read from the file system and PATH as they are.
TEST_F(PathShims, TheReachOfEachProgramIsWhatTheFileSystemAndPathSay) {
  const auto reach = [&](std::optional<std::string> path) { return ps::program_reach(app_dir() / "kelo-desktop", path); };
  // kelo is not installed here; kelo-mcp is, but no PATH entry holds it.
  auto r = reach(sys_bin().string());
  EXPECT_EQ(r[kKelo].command, "kelo");
  EXPECT_FALSE(r[kKelo].installed);
  EXPECT_TRUE(r[kMcp].installed);
  EXPECT_FALSE(r[kMcp].on_path);
  EXPECT_FALSE(ps::shim_dir_on_path(home().string(), sys_bin().string()));

  // Both installed and the shims written, the shim folder on PATH: both run
  // by name, whatever else PATH holds.
  put_program(app_dir() / "kelo");
  path_ = sys_bin().string() + ":" + bin().string() + "/";
  start();
  r = reach(path_);
  EXPECT_TRUE(r[kKelo].installed && r[kKelo].on_path);
  EXPECT_TRUE(r[kMcp].installed && r[kMcp].on_path);
  EXPECT_TRUE(ps::shim_dir_on_path(home().string(), path_));
  // The folder off PATH: the shims are there, nothing runs by name.
  r = reach(sys_bin().string());
  EXPECT_FALSE(r[kKelo].on_path || r[kMcp].on_path);
  EXPECT_FALSE(ps::shim_dir_on_path(home().string(), std::nullopt));
  EXPECT_FALSE(ps::shim_dir_on_path(std::nullopt, path_));
}

}  // namespace cli_bridge_path_shim_test
