/*
 * Runs the vault's file operations on real temporary directories and checks their results against
 * the file system itself. The fixture gives each test its own thread pool, a store working through
 * that pool, and an empty directory, so tests share no state. Failures come back as an
 * IoFailureKind in the result, and much of the checking is about which kind belongs to which
 * situation. The tests outside the fixture build their own pool, because they shut it down or put
 * a fault-injecting wrapper around the store.
 */
#include "kelo_core/std_vault_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelo_core/testing/fake_vault_io.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kelo_core;
using kelo_core_test::put_file;
using kelo_core_test::read_text;
using kelo_core_test::TempDir;
using kelo_format::Bytes;
using kelo_format::DirEntry;
using kelo_format::IoFailureKind;
using kelo_format::WriteOptions;

namespace {

// A literal is read up to its first zero byte, so content with embedded zeros cannot be passed
// this way.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the permission bits and drops the file type. If stat fails the zeroed struct yields 0,
// which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class StdVaultIoTest : public ::testing::Test {
 protected:
  // Declared before io, which is built on it, and so destroyed after it.
  kelo::runtime::ThreadPool pool{2, "kelo-blocking"};
  StdVaultIo io{pool};
  TempDir dir;
};

}  // namespace

TEST_F(StdVaultIoTest, ReadAndReadPrefix) {
  put_file(dir / "three", "abc");
  EXPECT_EQ(io.read(dir / "three").value(), b("abc"));
  EXPECT_EQ(io.read(dir / "missing").error(), IoFailureKind::NotFound);
  EXPECT_EQ(io.read(dir.path()).error(), IoFailureKind::Other);  // a directory

  // The limit cuts the content without an error. With a limit of 0 an existing file gives empty
  // bytes while a missing one is still NotFound, so the file is looked up even when nothing is to
  // be read.
  struct Row {
    const char* file;
    std::uint64_t max;
    std::optional<std::string> want;  // nothing: NotFound
  } rows[] = {{"three", 8, "abc"},     {"three", 2, "ab"},      {"three", 3, "abc"},
              {"three", 0, ""},        {"missing", 8, std::nullopt}, {"missing", 0, std::nullopt}};
  for (const auto& r : rows) {
    auto got = io.read_prefix(dir / r.file, r.max);
    if (r.want) {
      ASSERT_TRUE(got) << r.file << " " << r.max;
      EXPECT_EQ(*got, b(*r.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), IoFailureKind::NotFound);
    }
  }
  // An existing file gives one candidate. A missing one gives an empty list, where read and
  // read_prefix report NotFound.
  auto one = io.read_candidates(dir / "three");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_TRUE(io.read_candidates(dir / "missing")->empty());
}

TEST_F(StdVaultIoTest, WritePicksTheVariantByFlags) {
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It applies
  // to the whole process.
  const mode_t umask_now = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  // The first flag allows overwriting. The second makes the file private with mode 0600 whatever
  // the umask is; without it the mode is 0666 less the umask, for example 0644 under 022. The
  // third changes neither content nor mode here.
  struct Row {
    WriteOptions opts;
    mode_t mode;
  } rows[] = {{{true, true, false}, 0600},
              {{false, true, false}, 0600},
              {{true, false, true}, mode_t(0666 & ~umask_now)},
              {{true, true, true}, 0600},
              {{true, false, false}, mode_t(0666 & ~umask_now)}};
  int i = 0;
  for (const auto& r : rows) {
    const fs::path target = dir / ("f" + std::to_string(i++));
    ASSERT_TRUE(io.write(target, b("data"), r.opts));
    EXPECT_EQ(read_text(target), "data");
    EXPECT_EQ(mode_of(target), r.mode);
  }
  // A refused non-overwriting write is Other and changes nothing.
  auto refused = io.write(dir / "f0", b("new"), WriteOptions{false, true, false});
  EXPECT_EQ(refused.error(), IoFailureKind::Other);
  EXPECT_EQ(read_text(dir / "f0"), "data");
  // The parent directory is missing, and write does not create it.
  EXPECT_EQ(io.write(dir / "no" / "dir", b("x"), WriteOptions::vault_file()).error(),
            IoFailureKind::NotFound);
  // Nothing but the targets is left in the directory.
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() != ".tmp";
  EXPECT_EQ(n, 5u);
}

TEST_F(StdVaultIoTest, AppendAndTruncate) {
  const fs::path log = dir / "log";
  // Append creates a missing file, whereas truncate below refuses one and leaves nothing behind.
  ASSERT_TRUE(io.append(log, b("one")));
  EXPECT_EQ(read_text(log), "one");
  ASSERT_TRUE(io.append(log, b("two")));
  EXPECT_EQ(read_text(log), "onetwo");

  EXPECT_EQ(io.truncate(dir / "missing", 3).error(), IoFailureKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // Truncating beyond the end extends the file: six bytes become eight, the new ones zero. The
  // expected string needs its explicit length because the literal contains those zeros.
  ASSERT_TRUE(io.truncate(log, 8));
  EXPECT_EQ(read_text(log), std::string("onetwo\0\0", 8));
  ASSERT_TRUE(io.truncate(log, 3));
  EXPECT_EQ(read_text(log), "one");
  ASSERT_TRUE(io.truncate(log, 0));
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(StdVaultIoTest, ProbesAndStat) {
  put_file(dir / "f", "12345");
  fs::create_directories(dir / "d");
  EXPECT_TRUE(io.exists(dir / "f").value());
  EXPECT_FALSE(io.exists(dir / "missing").value());
  EXPECT_TRUE(io.is_dir(dir / "d").value());
  EXPECT_FALSE(io.is_dir(dir / "f").value());
  // A missing path is a plain false here, not an error.
  EXPECT_FALSE(io.is_dir(dir / "missing").value());
  // A path under a regular file cannot be examined: exists fails, is_dir
  // and stat absorb it.
  EXPECT_EQ(io.exists(dir / "f" / "x").error(), IoFailureKind::Other);
  EXPECT_FALSE(io.is_dir(dir / "f" / "x").value());

  auto st = io.stat(dir / "f");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->len, 5u);
  ASSERT_TRUE((*st)->modified_ms);
  auto mtime = fs::last_write_time(dir / "f").time_since_epoch();
  // The two sides may round the file time to milliseconds differently, so a difference of one is
  // accepted.
  EXPECT_NEAR(static_cast<double>(*(*st)->modified_ms),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::file_clock::to_sys(fs::last_write_time(dir / "f"))
                                          .time_since_epoch())
                                      .count()),
              1.0);
  (void)mtime;
  // Success with nothing inside: a missing file is an answer for stat and not a failure.
  auto none = io.stat(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(StdVaultIoTest, DirectoryOperations) {
  ASSERT_TRUE(io.create_dir_all(dir / "a" / "b" / "c"));
  ASSERT_TRUE(io.create_dir_all(dir / "a" / "b" / "c"));  // existing is fine
  put_file(dir / "a" / "file", "x");
  EXPECT_EQ(io.create_dir_all(dir / "a" / "file" / "sub").error(), IoFailureKind::Other);

  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "a" / "link");
  // The byte 0xff cannot occur in UTF-8. The entry must still be listed, with the replacement
  // character EF BF BD in its place.
  const std::string bad_name("bad\xff", 4);
  put_file(dir / "a" / bad_name, "y");
  auto listed = io.read_dir(dir / "a");
  ASSERT_TRUE(listed);
  // Directory order is unspecified, so the entries are sorted before they are compared.
  std::sort(listed->begin(), listed->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  // The link points to a directory but is listed as none, so code that descends into directories
  // by this flag does not leave the tree through it.
  std::vector<DirEntry> want = {{"b", true}, {"bad\xEF\xBF\xBD", false}, {"file", false},
                                {"link", false}};
  EXPECT_EQ(*listed, want);
  EXPECT_EQ(io.read_dir(dir / "missing").error(), IoFailureKind::NotFound);

  // Lies behind the link inside a, so a removal that followed links would delete it.
  put_file(dir / "target" / "keep", "k");
  ASSERT_TRUE(io.remove_dir_all(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "target" / "keep"));  // the link was not followed
  EXPECT_EQ(io.remove_dir_all(dir / "a").error(), IoFailureKind::NotFound);

  EXPECT_EQ(io.remove_file(dir / "missing").error(), IoFailureKind::NotFound);
  put_file(dir / "old", "old");
  put_file(dir / "new", "new");
  // The target exists already: rename replaces it, and the old content is gone.
  ASSERT_TRUE(io.rename(dir / "new", dir / "old"));
  EXPECT_EQ(read_text(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  ASSERT_TRUE(io.remove_file(dir / "old"));
  EXPECT_FALSE(fs::exists(dir / "old"));
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  // A sequence that is cut short gives one replacement as a whole: E2 82 becomes one. In ED A0 80
  // the A0 may not follow ED, so ED is replaced alone and the two stray bytes after it one by one,
  // three in all.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},           // truncated three-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(utf8_lossy(r.in), r.out);
}

// Root ignores permission bits, so the refusal comes from a child that drops
// to an unprivileged user first.
TEST_F(StdVaultIoTest, PermissionDeniedIsReported) {
  put_file(dir / "secret", "s");
  ::chmod((dir / "secret").c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The group goes first, because after giving up the user id the process may no longer change
    // it. Exit code 3 sets a failed drop apart from a wrong result, which is 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // A fork copies only the calling thread. The fixture's pool has no workers in the child, and a
    // job given to it would wait forever.
    kelo::runtime::ThreadPool child_pool(1, "kelo-blocking");
    StdVaultIo child_io(child_pool);
    // Generic because the three calls return different value types; it looks only at the error.
    auto denied = [](const auto& r) {
      return !r.has_value() && r.error() == IoFailureKind::PermissionDenied;
    };
    bool ok = denied(child_io.read(dir / "secret")) &&
              denied(child_io.read_candidates(dir / "secret")) &&
              denied(child_io.write(dir / "new", b("x"), WriteOptions::vault_file()));
    // Shut down by hand, since _exit runs no destructors. Leaving that way also keeps the child
    // from deleting the temporary directory the parent still uses.
    child_pool.shutdown();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StdVaultIo, AShutDownPoolReportsOther) {
  kelo::runtime::ThreadPool pool(1, "kelo-blocking");
  StdVaultIo io(pool);
  // Stopped before the first call, so no operation can reach a worker. The file and directory do
  // exist, which shows that the errors come from the pool and not from the disk.
  pool.shutdown();
  TempDir dir;
  put_file(dir / "f", "x");
  EXPECT_EQ(io.read(dir / "f").error(), IoFailureKind::Other);
  EXPECT_EQ(io.write(dir / "g", b("x"), WriteOptions::vault_file()).error(), IoFailureKind::Other);
  // The two that never fail still answer.
  EXPECT_FALSE(io.is_dir(dir.path()).value());
  EXPECT_FALSE(io.stat(dir / "f").value().has_value());
}

TEST(FaultyVaultIo, FailsExactlyTheScriptedCallOfTheRealStore) {
  kelo::runtime::ThreadPool pool(1, "kelo-blocking");
  StdVaultIo real(pool);
  kelo_core::testing::FaultyVaultIo io(real);
  TempDir dir;
  // Calls are counted from 1 for each kind of operation, so the write of "b" fails, and the third
  // write goes through again.
  io.fail_call(kelo_core::testing::Op::Write, 2, IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write(dir / "a", b("1"), WriteOptions::vault_file()));
  EXPECT_EQ(io.write(dir / "b", b("2"), WriteOptions::vault_file()).error(), IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write(dir / "c", b("3"), WriteOptions::vault_file()));
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  // The failed call is counted too, although it never reached the real store.
  EXPECT_EQ(io.count(kelo_core::testing::Op::Write), 3u);
}
