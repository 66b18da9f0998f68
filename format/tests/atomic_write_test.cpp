/*
 * Runs four write functions through shared tables of cases and checks what each leaves on disk:
 * the target's content and mode, the names left in the directory and the error returned. Most
 * tests build a fresh temporary directory, plant files or links in it, write, then list the
 * directory. Tests of the numbered temporaries read a process-wide counter to predict the next
 * name, so they rely on no other write happening in between. Crashes are simulated by a forked
 * child that exits from a step hook. The order of system calls is read from a trace of this same
 * binary running one test.
 */
#include "kelo_format/atomic_write.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kelo_format/atomic_write_steps.hpp"
#include "kelo_format/vault_io.hpp"
#include "testkit/strace.hpp"
#include "testkit/temp_dir.hpp"

namespace atomic_write_test {

namespace fs = std::filesystem;
namespace aw = kelo_format::atomic_write;

namespace {

using testkit::read_text;
using testkit::TempDir;

// Returns an owning copy. Passed straight to a write call, the temporary vector lives until the
// full expression ends, so the span made from it stays valid for the whole call.
std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// The mode is set by chmod after the file exists because a mode given at creation is narrowed by
// the umask. With umask 022 a requested 0666 would otherwise become 0644.
void put(const fs::path& p, std::string_view s, mode_t mode = 0644) {
  testkit::put_file(p, s);
  ::chmod(p.c_str(), mode);
}

// Directory iteration has no defined order, so the names are sorted to compare with a literal
// list. Dot files are listed too, so a hidden leftover would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask can be read through umask() only by setting it, hence the second call to put it back.
// It belongs to the whole process: a file created by another thread between the two calls would
// get no masking.
mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

using WriteFn = aw::WriteResult (*)(const fs::path&, std::span<const std::uint8_t>, bool);

// One row per write function, letting a test loop over all of them. The name is more than a label:
// several tests search it for "unclobbered" to decide which temporary naming to expect, so a
// renamed row changes what they check.
struct Variant {
  const char* name;
  WriteFn fn;
  bool private_;
};

const Variant kVariants[] = {
    {"atomic_write", aw::atomic_write, false},
    {"atomic_write_private", aw::atomic_write_private, true},
    {"atomic_write_unclobbered", aw::atomic_write_unclobbered, false},
    {"atomic_write_unclobbered_private", aw::atomic_write_unclobbered_private, true},
};

}  // namespace

TEST(AtomicWrite, TemporaryNames) {
  EXPECT_EQ(aw::tmp_path("/v/notes/abc.kln"), fs::path("/v/notes/abc.kln.tmp"));
  // A path ending in a slash has an empty file name, so the suffix becomes the whole name inside
  // that directory.
  EXPECT_EQ(aw::tmp_path("/v/notes/"), fs::path("/v/notes/.tmp"));
  EXPECT_EQ(aw::unclobbered_tmp_path("/out/Report.md", 7),
            fs::path("/out/Report.md." + std::to_string(::getpid()) + "-7.tmp"));
  // A name that nearly fills the 255 bytes a component may hold still gets
  // a temporary within them, never cut inside a character.
  const std::string suffix = "." + std::to_string(::getpid()) + "-7.tmp";
  // Each turn adds one three-byte character, so the loop stops at exactly 255 bytes after 85
  // turns. Cutting to 252 drops one whole character, and adding ".md" brings the name back to the
  // full 255.
  std::string wide;
  while (wide.size() < 255) wide += "\xe6\xbc\xa2";
  wide.resize(252);
  const std::string tmp = aw::unclobbered_tmp_path("/out/" + wide + ".md", 7).filename().string();
  EXPECT_LE(tmp.size(), 255u);
  EXPECT_TRUE(tmp.ends_with(suffix));
  // The kept part is the largest multiple of three that fits beside the suffix. With pid 1234 the
  // suffix ".1234-7.tmp" has 11 bytes, leaving 244, and 244 / 3 * 3 = 243, or 81 whole characters.
  // The full name is then 254 bytes.
  EXPECT_EQ(tmp.size() - suffix.size(), (255 - suffix.size()) / 3 * 3);
  EXPECT_TRUE(wide.starts_with(tmp.substr(0, tmp.size() - suffix.size())));
  TempDir dir;
  const fs::path target = dir.path() / (wide + ".md");
  // The same name goes through a real write, so the file system's own length limit is tested as
  // well as the computed string.
  ASSERT_TRUE(aw::atomic_write_unclobbered(target, b("long"), false));
  EXPECT_EQ(read_text(target), "long");
}

TEST(AtomicWrite, EveryVariantReplacesAndLeavesNoTemporary) {
  const mode_t umask = current_umask();
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const fs::path target = dir.path() / "vault.prefs";
    ASSERT_TRUE(v.fn(target, b("first"), true));
    EXPECT_EQ(read_text(target), "first");
    ASSERT_TRUE(v.fn(target, b("second"), true));
    EXPECT_EQ(read_text(target), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.prefs"});
    // A new file that isn't private gets 0666 less the umask, for example 0644 under 022. The
    // private variants end at 0600 whatever the mask is.
    EXPECT_EQ(testkit::file_mode(target), v.private_ ? 0600 : (0666 & ~umask));
    // An empty buffer gives an empty file.
    ASSERT_TRUE(v.fn(target, {}, true));
    EXPECT_EQ(fs::file_size(target), 0u);
  }
}


// A person's file replaced keeps the permissions it had (a 0600 calendar
// stays unreadable to others); a private write never ends wider than 0600;
// a link at the target is replaced as a new file, its target untouched.
TEST(AtomicWrite, AReplacedFileKeepsItsMode) {
  // Mode expected where there is no earlier file to copy from. The link row uses it too, since the
  // mode of the file behind the link must not carry over.
  const mode_t fresh = 0666 & ~current_umask();
  // The two last columns are the expected modes for plain and private writes. The 0400 row shows
  // that private means exactly 0600, not the old mode with bits removed, and that a read-only file
  // can still be replaced, since a rename needs write permission on the directory and not on the
  // file.
  const struct {
    const char* name;
    mode_t before;  // 0: no file there
    bool link;
    mode_t plain;
    mode_t private_;
  } rows[] = {
      {"a 0600 file", 0600, false, 0600, 0600},
      {"a 0640 file", 0640, false, 0640, 0600},
      {"a 0400 file", 0400, false, 0400, 0600},
      {"a 0755 file", 0755, false, 0755, 0600},
      {"a 0666 file", 0666, false, 0666, 0600},
      {"no file", 0, false, fresh, 0600},
      {"a link to a 0600 file", 0600, true, fresh, 0600},
  };
  for (const auto& v : kVariants) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(v.name) + ", " + row.name);
      TempDir dir;
      const fs::path target = dir.path() / "events.ics";
      const fs::path linked = dir.path() / "elsewhere.ics";
      if (row.link) {
        put(linked, "theirs", row.before);
        fs::create_symlink(linked, target);
      } else if (row.before != 0) {
        put(target, "old", row.before);
      }
      ASSERT_TRUE(v.fn(target, b("new"), true));
      EXPECT_EQ(read_text(target), "new");
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(testkit::file_mode(target), v.private_ ? row.private_ : row.plain);
      // The file behind the link must keep both content and mode: writing through the link would
      // change the first, and a chmod that followed it could change the second.
      if (row.link) {
        EXPECT_EQ(read_text(linked), "theirs");
        EXPECT_EQ(testkit::file_mode(linked), row.before);
      }
    }
  }
}
TEST(AtomicWrite, NonOverwritingWriteRefusesAnExistingTarget) {
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const fs::path target = dir.path() / "t";
    put(target, "old");
    auto r = v.fn(target, b("new"), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::file_exists);
    // An existing target has no failure kind of its own in this mapping, so callers that need to
    // tell it apart must look at the error code.
    EXPECT_EQ(kelo_format::from_io_error_kind(r.error().code()), kelo_format::IoFailureKind::Other);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});

    // A missing target is written.
    ASSERT_TRUE(v.fn(dir.path() / "fresh", b("x"), false));
    EXPECT_EQ(read_text(dir.path() / "fresh"), "x");
  }
}

// With overwriting off, a link to nothing counts as no file there, so the write goes ahead. The
// rename replaces the link itself, and "nowhere" must not be created through it.
TEST(AtomicWrite, NonOverwritingWriteReplacesADanglingLink) {
  TempDir dir;
  const fs::path target = dir.path() / "link";
  fs::create_symlink(dir.path() / "nowhere", target);
  ASSERT_TRUE(aw::atomic_write(target, b("data"), false));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), "data");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// A link planted where the temporary goes (by another local user or a synced
// folder) must not turn the write into one of the link's target.
TEST(AtomicWrite, ALinkAtTheTemporaryNameIsNeverFollowed) {
  for (const auto& v : kVariants) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (dangling ? " dangling link" : " link to a file"));
      TempDir dir, elsewhere;
      const fs::path target = dir.path() / "vault.prefs";
      const fs::path victim = elsewhere.path() / "victim";
      if (!dangling) put(victim, "victim's own", 0644);
      const bool unclobbered = std::string_view(v.name).find("unclobbered") != std::string_view::npos;
      // Reading the counter doesn't advance it, so this is the very name the next unclobbered
      // write tries first. The plain variants use one fixed name per target.
      const fs::path planted = unclobbered
                                   ? aw::unclobbered_tmp_path(target, aw::UNCLOBBERED_TEMP_COUNTER.load())
                                   : aw::tmp_path(target);
      fs::create_symlink(victim, planted);

      ASSERT_TRUE(v.fn(target, b("new"), true));
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(read_text(target), "new");
      if (dangling) {
        // Opening a dangling link with creation allowed would make the file it points to, so the
        // victim's absence shows that the link was not followed.
        EXPECT_FALSE(fs::exists(victim));
      } else {
        EXPECT_EQ(read_text(victim), "victim's own");
        EXPECT_EQ(testkit::file_mode(victim), 0644);
      }
      // A plain write clears the planted name; an unclobbered one steps past it.
      std::vector<std::string> want = {"vault.prefs"};
      if (unclobbered) want.insert(want.begin(), planted.filename().string());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names_in(dir.path()), want);
    }
  }
}

TEST(AtomicWrite, StaleTemporaryIsReplacedAndPrivateEndsAt0600) {
  TempDir dir;
  const fs::path target = dir.path() / "abc.kln";
  // The leftover is longer than "new" and has a wider mode on purpose. Reusing it without
  // truncation would leave its tail behind the new bytes, and keeping its mode would leave the
  // private file at 0644.
  put(aw::tmp_path(target), "leftover from a crash, longer than the new content", 0644);
  ASSERT_TRUE(aw::atomic_write_private(target, b("new"), true));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(testkit::file_mode(target), 0600);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"abc.kln"});
}

// What a killed writer left goes at the next save of that file; anything
// that could be someone else's, or a running writer's, stays. No process
// ever has the id 999999999 (pids stop at 2^22).
TEST(AtomicWrite, StaleTemporariesOfDeadWritersAreRemoved) {
  const std::string dead = "999999999";
  const std::string mine = std::to_string(::getpid());
  const std::string wide(250, 'w');
  // Only the first two rows may go. Process 1 is always running, so its file stays. The
  // leading-zero row gives "099999999", which would also parse as a dead pid, so it checks that
  // the name must have the exact form a writer produces.
  const struct {
    const char* name;
    std::string file;
    bool removed;
    bool link = false;
  } rows[] = {
      {"a dead writer's temporary", "events.ics." + dead + "-0.tmp", true},
      {"a dead writer's later attempt", "events.ics." + dead + "-17.tmp", true},
      {"this process's own", "events.ics." + mine + "-0.tmp", false},
      {"a running process's", "events.ics.1-0.tmp", false},
      {"another file's", "other.ics." + dead + "-0.tmp", false},
      {"a name that only ends alike", "xevents.ics." + dead + "-0.tmp", false},
      {"no counter", "events.ics." + dead + ".tmp", false},
      {"a pid with a leading zero", "events.ics.0" + dead.substr(1) + "-0.tmp", false},
      {"letters for the counter", "events.ics." + dead + "-a.tmp", false},
      {"another ending", "events.ics." + dead + "-0.tmp~", false},
      {"a link of that name", "events.ics." + dead + "-1.tmp", false, true},
  };
  TempDir dir, elsewhere;
  const fs::path target = dir.path() / "events.ics";
  put(elsewhere.path() / "linked", "someone's");
  for (const auto& row : rows) {
    if (row.link) fs::create_symlink(elsewhere.path() / "linked", dir.path() / row.file);
    else put(dir.path() / row.file, "half a calendar");
  }
  // A directory whose name matches in full must survive, as only regular files are to be removed.
  fs::create_directory(dir.path() / ("events.ics." + dead + "-2.tmp"));
  // Another user's file of that name, where this test may give one away.
  const fs::path theirs = dir.path() / ("events.ics." + dead + "-4.tmp");
  put(theirs, "theirs");
  // Changing the owner needs root. Where that fails the file is taken away again, because as this
  // user's own it would be a third removable temporary and upset the count below.
  const bool given_away = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
  if (!given_away) fs::remove(theirs);
  put(target, "old");
  ASSERT_TRUE(aw::atomic_write_unclobbered(target, b("new"), true));
  // The sweep is a separate call from the write. A count of 2 here, the "-0" and "-17" files,
  // shows that the write just before it removed neither.
  EXPECT_EQ(aw::remove_stale_unclobbered_temporaries(target), 2u);
  for (const auto& row : rows) {
    // symlink_status looks at the entry itself, so the link row is judged by whether the link is
    // still there and not by the file it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / row.file)), !row.removed) << row.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / ("events.ics." + dead + "-2.tmp")));
  EXPECT_EQ(fs::exists(theirs), given_away);
  EXPECT_EQ(read_text(elsewhere.path() / "linked"), "someone's");
  EXPECT_EQ(read_text(target), "new");

  // A name long enough to be shortened: the shortened form is known too.
  const fs::path long_target = dir.path() / (wide + ".ics");
  const std::string suffix = "." + dead + "-3.tmp";
  // The suffix ".999999999-3.tmp" has 16 bytes, leaving 239 of the 255. The 254-byte target name
  // is therefore cut to 239 letters and loses its ".ics", so the sweep must shorten the target's
  // name the same way to recognise it.
  const std::string long_dead = (wide + ".ics").substr(0, 255 - suffix.size()) + suffix;
  put(dir.path() / long_dead, "x");
  EXPECT_EQ(aw::remove_stale_unclobbered_temporaries(long_target), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / long_dead));

  // The plain file's own naming, by prefix and suffix.
  put(dir.path() / (".notes.md." + dead + "-0.kelo-tmp"), "x");
  put(dir.path() / (".notes.md." + mine + "-0.kelo-tmp"), "x");
  put(dir.path() / (".other.md." + dead + "-0.kelo-tmp"), "x");
  // Here the caller supplies the text on both sides of the pid and counter. Of the three files,
  // one has a running pid and one a different prefix, so a single removal is expected.
  EXPECT_EQ(aw::remove_stale_temporaries(dir.path(), ".notes.md.", ".kelo-tmp"), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / (".notes.md." + dead + "-0.kelo-tmp")));
  EXPECT_TRUE(fs::exists(dir.path() / (".notes.md." + mine + "-0.kelo-tmp")));
  EXPECT_TRUE(fs::exists(dir.path() / (".other.md." + dead + "-0.kelo-tmp")));
}

TEST(AtomicWrite, UnclobberedGivesUpAfterSixteenTakenNames) {
  TempDir dir;
  const fs::path target = dir.path() / "Report.md";
  // Blocks the next 16 names in a row. If the counter stands at 5, names 5 to 20 are taken, and
  // the failed write uses up all of them, which is why the later write starts at 21.
  const std::uint64_t next = aw::UNCLOBBERED_TEMP_COUNTER.load();
  for (std::uint64_t i = 0; i < 16; ++i) put(aw::unclobbered_tmp_path(target, next + i), "theirs");
  auto r = aw::atomic_write_unclobbered(target, b("mine"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::file_exists);
  // A refused overwrite reports the same error code, so the message is what identifies running out
  // of temporary names.
  EXPECT_NE(std::string(r.error().what()).find(aw::kCollisionMessage), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
  // Sixteen entries means that the failed write added nothing and removed none of the files in its
  // way.
  EXPECT_EQ(names_in(dir.path()).size(), 16u);
  for (std::uint64_t i = 0; i < 16; ++i)
    EXPECT_EQ(read_text(aw::unclobbered_tmp_path(target, next + i)), "theirs");

  // The 17th name is free: the next write takes it and succeeds.
  ASSERT_TRUE(aw::atomic_write_unclobbered(target, b("mine"), true));
  EXPECT_EQ(read_text(target), "mine");
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "busy";
  // A regular file can't be renamed over a directory, so the write fails whatever the user's
  // rights are. The child inside shows that the directory was not cleared to make room.
  fs::create_directories(target / "child");
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    auto r = v.fn(target, b("x"), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(target / "child"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
  }
}

TEST(AtomicWrite, MissingDirectoryIsNotFound) {
  TempDir dir;
  // Two levels are missing, so this also shows that the write doesn't create parent directories.
  auto r = aw::atomic_write(dir.path() / "no" / "such" / "file", b("x"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(kelo_format::from_io_error_kind(r.error().code()),
            kelo_format::IoFailureKind::NotFound);
}

TEST(AtomicWrite, FinalizeMovesAWholeDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "staging" / "sub");
  put(dir.path() / "staging" / "sub" / "a.md", "a");
  ASSERT_TRUE(aw::finalize_atomic(dir.path() / "staging", dir.path() / "export"));
  EXPECT_EQ(read_text(dir.path() / "export" / "sub" / "a.md"), "a");
  EXPECT_FALSE(fs::exists(dir.path() / "staging"));

  // Onto a non-empty directory the rename fails and nothing moves.
  fs::create_directories(dir.path() / "again");
  put(dir.path() / "again" / "b.md", "b");
  // "export" still holds "sub" from the first move. A rename onto an empty directory would be
  // allowed, so the content is what makes this one fail.
  EXPECT_FALSE(aw::finalize_atomic(dir.path() / "again", dir.path() / "export"));
  EXPECT_TRUE(fs::exists(dir.path() / "again" / "b.md"));
}

// A crash at each step of a write leaves either the old content or the new
// one under the target, never a torn or empty file, and the next write of the
// same target succeeds and cleans up whatever temporary the crash left.
namespace {
// Set in the forked child, so the parent's copy is unaffected by the rows.
aw::Step g_crash_at;
// _exit skips destructors and exit handlers, as a kill would, so the child can't tidy up the
// temporary or delete the directory that the parent is about to inspect. Status 42 tells a stop at
// the chosen step from a write that ran to its end and exits 0.
void crash_here(aw::Step s) {
  if (s == g_crash_at) ::_exit(42);
}
}  // namespace

TEST(AtomicWriteCrash, EveryStepLeavesOldOrNewContent) {
  // The rename is the dividing line: before it a reader of the target sees the old content, and
  // from it on the new. The hook runs after the step it names, so "renamed" already expects the
  // new content.
  struct Row {
    aw::Step step;
    const char* name;
    bool new_content_visible;
  } rows[] = {
      {aw::Step::TempOpened, "temp opened", false},
      {aw::Step::DataWritten, "data written", false},
      {aw::Step::TempSynced, "temp synced", false},
      {aw::Step::TempClosed, "temp closed", false},
      {aw::Step::Renamed, "renamed", true},
      {aw::Step::DirSynced, "dir synced", true},
  };
  const std::string old_content = "old content of the note";
  const std::string new_content(100000, 'n');  // several write calls' worth
  for (const auto& v : kVariants) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(v.name) + " crash at " + r.name);
      TempDir dir;
      const fs::path target = dir.path() / "abc.kln";
      put(target, old_content, 0600);

      pid_t pid = ::fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
        g_crash_at = r.step;
        // Installed after the fork, so the parent has no hook when it makes the follow-up write.
        // The child must leave through _exit on both paths, or it would go on running the
        // remaining tests as a second copy.
        aw::set_step_observer(crash_here);
        (void)v.fn(target, b(new_content), true);
        ::_exit(0);  // the step was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 42) << "the write never reached this step";

      // The kernel keeps what a dead process wrote, so this checks which content is visible, not
      // whether it would survive a power loss. That depends on the flushes, whose order the trace
      // test checks.
      EXPECT_EQ(read_text(target), r.new_content_visible ? new_content : old_content);

      // Reopen: the next write succeeds and leaves only the target behind,
      // except an unclobbered temporary from the crashed process, which it
      // never reuses or removes.
      ASSERT_TRUE(v.fn(target, b("after"), true));
      EXPECT_EQ(read_text(target), "after");
      auto names = names_in(dir.path());
      std::size_t others = 0;
      for (const auto& n : names)
        if (n != "abc.kln") {
          // The plain variants reuse one fixed name, so the follow-up write consumes the leftover.
          // An unclobbered name holds the child's pid, which differs from the parent's, so that
          // file stays.
          ++others;
          EXPECT_TRUE(std::string_view(v.name).find("unclobbered") != std::string_view::npos)
              << "left behind: " << n;
        }
      // After the rename the temporary has become the target, so nothing may be left over. Before
      // it, at most the one file of the crashed child.
      EXPECT_LE(others, r.new_content_visible ? 0u : 1u);
    }
  }
}

// The system-call order that makes the write crash-safe: the temporary is
// created beside the target, written, flushed and closed, renamed over the
// target, and then the directory is opened, flushed and closed.
TEST(AtomicWriteSyscalls, ChildWrite) {
  // The variable is set by the tracing test when it runs this binary again. In an ordinary run it
  // is absent and the test skips itself.
  const char* target = std::getenv("KELO_STRACE_TARGET");
  if (!target) GTEST_SKIP() << "runs only as the traced child";
  ASSERT_TRUE(aw::atomic_write_private(target, b("traced"), true));
}

TEST(AtomicWriteSyscalls, OrderUnderStrace) {
  if (testkit::strace_path().empty()) GTEST_SKIP() << "strace is not installed";

  TempDir dir;
  const fs::path target = dir.path() / "vault.prefs";
  const fs::path log = dir.path() / "trace.log";
  auto trace = testkit::trace_self(
      "AtomicWriteSyscalls.ChildWrite", {{"KELO_STRACE_TARGET", target.string()}},
      "openat,open,write,fsync,fdatasync,close,rename,renameat,renameat2", log.string());
  ASSERT_TRUE(WIFEXITED(trace.status) && WEXITSTATUS(trace.status) == 0)
      << "strace failed to run the traced write (status " << trace.status << ")";
  // A skipped test also exits with 0, so the content is checked to prove that the child really
  // wrote.
  ASSERT_EQ(read_text(target), "traced");
  const auto& lines = trace.lines;

  const std::string tmp = aw::tmp_path(target).string();
  const std::string dirs = dir.path().string();
  std::vector<std::string> seq;
  // Descriptors are kept as the text found in the trace. Empty means not open, and can't match a
  // call because the pattern needs at least one digit.
  std::string tmp_fd, dir_fd;
  std::smatch m;
  for (const auto& line : lines) {
    // Captures the path, the flags and the returned descriptor. A failed open returns -1, which
    // the digits don't match, so it adds no entry.
    const std::regex open_re(R"re((?:openat|open)\(.*"([^"]+)", ([A-Z_|]+).*\) = (\d+))re");
    if (std::regex_search(line, m, open_re)) {
      if (m[1] == tmp) {
        tmp_fd = m[3];
        EXPECT_NE(m[2].str().find("O_CREAT"), std::string::npos) << line;
        // Created afresh, so a link planted at the name is never followed.
        EXPECT_NE(m[2].str().find("O_EXCL"), std::string::npos) << line;
        EXPECT_NE(m[2].str().find("O_NOFOLLOW"), std::string::npos) << line;
        seq.push_back("open tmp");
      } else if (m[1] == dirs && m[2].str().find("O_DIRECTORY") != std::string::npos) {
        dir_fd = m[3];
        seq.push_back("open dir");
      }
      continue;
    }
    const std::regex call_re(R"re(\b(write|fsync|fdatasync|close)\((\d+)[,)])re");
    if (std::regex_search(line, m, call_re)) {
      // Calls on other descriptors, such as the test's own output, belong to neither file and are
      // dropped.
      std::string who = m[2] == tmp_fd ? "tmp" : m[2] == dir_fd ? "dir" : "";
      if (who.empty()) continue;
      std::string what = m[1];
      if (what == "fdatasync") what = "fsync";
      // Adjacent repeats become one entry, so a write split over several calls still counts as
      // one. A write after the flush is not adjacent to the first and would appear as an extra
      // entry, failing the comparison.
      if (seq.empty() || seq.back() != what + " " + who) seq.push_back(what + " " + who);
      // The kernel hands out freed numbers again, so the directory may get the one the temporary
      // had. Without the clearing, its flush and close would be credited to the temporary.
      if (what == "close") (who == "tmp" ? tmp_fd : dir_fd).clear();
      continue;
    }
    // Asking for "= 0" leaves out a rename that failed, so an attempt repeated with another call
    // is counted once.
    if (line.find("rename") != std::string::npos && line.find(tmp) != std::string::npos &&
        line.find("= 0") != std::string::npos)
      seq.push_back("rename");
  }
  const std::vector<std::string> want = {"open tmp", "write tmp", "fsync tmp", "close tmp",
                                         "rename",   "open dir",  "fsync dir", "close dir"};
  // Comparing the whole sequence catches a missing step, an extra one and a wrong order alike, for
  // instance a rename ahead of the flush.
  EXPECT_EQ(seq, want);
}

}  // namespace atomic_write_test
