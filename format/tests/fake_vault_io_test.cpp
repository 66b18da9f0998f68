// The in-memory vault I/O double is what later tests trust to stand for the
// disk, so its own rules are checked here.
#include "kelo_format/testing/fake_vault_io.hpp"

#include <gtest/gtest.h>

namespace fake_vault_io_test {

namespace fs = std::filesystem;
using namespace kelo_format::testing;
using kelo_format::Bytes;
using kelo_format::DirEntry;
using kelo_format::IoFailureKind;
using kelo_format::WriteOptions;

namespace {
}  // namespace

// The steps build on one another: each call sees the files and directories the earlier ones left,
// so moving or removing a line changes what later lines expect.
TEST(FakeVaultIo, BehavesLikeAFileSystem) {
  FakeVaultIo io;
  // A write does not create its parent directory.
  EXPECT_EQ(io.write("/v/a", bytes_of("x"), WriteOptions::vault_file()).error(), IoFailureKind::NotFound);
  ASSERT_TRUE(io.create_dir_all("/v/notes"));
  ASSERT_TRUE(io.write("/v/a", bytes_of("one"), WriteOptions::vault_file()));
  EXPECT_TRUE(io.is_private("/v/a"));
  // Default options refuse a file that already exists; the next write sets the first option and
  // replaces it.
  EXPECT_EQ(io.write("/v/a", bytes_of("two"), WriteOptions{}).error(), IoFailureKind::Other);
  ASSERT_TRUE(io.write("/v/a", bytes_of("two"), WriteOptions{true, false, false}));
  // Privacy follows the latest write, so replacing a private file without that option makes it
  // public again.
  EXPECT_FALSE(io.is_private("/v/a"));
  EXPECT_EQ(io.read("/v/a").value(), bytes_of("two"));
  EXPECT_EQ(io.read_prefix("/v/a", 2).value(), bytes_of("tw"));
  EXPECT_EQ(io.read("/v/notes").error(), IoFailureKind::Other);
  EXPECT_EQ(io.create_dir_all("/v/a/sub").error(), IoFailureKind::Other);

  // The first append creates the file, whereas truncate below reports a missing one as NotFound.
  ASSERT_TRUE(io.append("/v/log", bytes_of("1")));
  ASSERT_TRUE(io.append("/v/log", bytes_of("2")));
  EXPECT_EQ(io.file_text("/v/log"), "12");
  EXPECT_EQ(io.truncate("/v/none", 1).error(), IoFailureKind::NotFound);

  auto listed = io.read_dir("/v").value();
  // Entries come back sorted by name, with true marking a directory, and without anything from
  // deeper levels.
  EXPECT_EQ(listed, (std::vector<DirEntry>{{"a", false}, {"log", false}, {"notes", true}}));

  io.add_file("/v/notes/n.kln", "note");
  // Renaming a directory carries its contents along.
  ASSERT_TRUE(io.rename("/v/notes", "/v/moved"));
  EXPECT_EQ(io.file_text("/v/moved/n.kln"), "note");
  EXPECT_FALSE(io.has_dir("/v/notes"));
  EXPECT_EQ(io.rename("/v/gone", "/v/x").error(), IoFailureKind::NotFound);
  // Renaming a file onto an existing one replaces it.
  ASSERT_TRUE(io.rename("/v/log", "/v/a"));
  EXPECT_EQ(io.file_text("/v/a"), "12");

  // Removing a file refuses a directory.
  EXPECT_EQ(io.remove_file("/v/moved").error(), IoFailureKind::Other);
  ASSERT_TRUE(io.remove_dir_all("/v/moved"));
  EXPECT_FALSE(io.has_file("/v/moved/n.kln"));
  EXPECT_EQ(io.remove_dir_all("/v/moved").error(), IoFailureKind::NotFound);
  EXPECT_EQ(io.remove_file("/v/missing").error(), IoFailureKind::NotFound);

  io.set_now_ms(1234);
  ASSERT_TRUE(io.write("/v/t", bytes_of("abc"), WriteOptions::vault_file()));
  // Size in bytes, then the time set above.
  EXPECT_EQ(io.stat("/v/t").value(), (kelo_format::FileStat{3, 1234}));
  // A missing path is a successful stat holding no value, not an error.
  EXPECT_FALSE(io.stat("/v/missing").value().has_value());
  EXPECT_TRUE(io.exists("/v").value());
  EXPECT_FALSE(io.is_dir("/v/t").value());
}

TEST(FakeVaultIo, CandidateCopies) {
  FakeVaultIo io;
  EXPECT_TRUE(io.read_candidates("/v/vault.prefs").value().empty());
  io.add_file("/v/vault.prefs", "disk");
  // With no copies set, the candidates are just the file's own bytes; set copies take their place,
  // in the order given, until cleared.
  EXPECT_EQ(io.read_candidates("/v/vault.prefs").value(), std::vector<Bytes>{bytes_of("disk")});
  io.set_candidates("/v/vault.prefs", {bytes_of("newest"), bytes_of("older")});
  EXPECT_EQ(io.read_candidates("/v/vault.prefs").value(),
            (std::vector<Bytes>{bytes_of("newest"), bytes_of("older")}));
  io.clear_candidates("/v/vault.prefs");
  EXPECT_EQ(io.read_candidates("/v/vault.prefs").value().size(), 1u);
}

TEST(FakeVaultIo, ScriptedFailuresHitExactlyTheChosenCalls) {
  FakeVaultIo io;
  io.add_dir("/v");

  // Calls are counted from here on, so the first write passes, the second fails and the third
  // passes again.
  io.fail_call(Op::Write, 2, IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write("/v/1", bytes_of("x"), WriteOptions::vault_file()));
  EXPECT_EQ(io.write("/v/2", bytes_of("x"), WriteOptions::vault_file()).error(), IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write("/v/3", bytes_of("x"), WriteOptions::vault_file()));
  EXPECT_FALSE(io.has_file("/v/2"));

  io.fail_next(Op::Rename, IoFailureKind::Other);
  EXPECT_EQ(io.rename("/v/1", "/v/4").error(), IoFailureKind::Other);
  EXPECT_TRUE(io.rename("/v/1", "/v/4"));

  // The last argument is how many calls fail. The read takes one and read_candidates the other, so
  // the final read succeeds.
  io.fail_on(Op::Read, "/v/3", IoFailureKind::PermissionDenied, 2);
  EXPECT_EQ(io.read("/v/3").error(), IoFailureKind::PermissionDenied);
  EXPECT_EQ(io.read("/v/4").value(), bytes_of("x"));  // other paths are untouched
  EXPECT_EQ(io.read_candidates("/v/3").error(), IoFailureKind::PermissionDenied);  // via read
  EXPECT_TRUE(io.read("/v/3"));

  io.fail_on(Op::Exists, "/v/./3", IoFailureKind::Other);  // paths compare normalised
  // No count was given, so the failure repeats until cleared. These checks ask whether the call
  // succeeded, not whether the file exists.
  EXPECT_FALSE(io.exists("/v/3"));
  EXPECT_FALSE(io.exists("/v/3"));
  io.clear_failures();
  EXPECT_TRUE(io.exists("/v/3"));

  auto renames = io.calls_of(Op::Rename);
  // The failed rename is recorded too, ahead of its successful repeat.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0], (IoCall{Op::Rename, "/v/1", "/v/4"}));
  EXPECT_EQ(op_name(Op::ReadPrefix), "read_prefix");
}

}  // namespace fake_vault_io_test
