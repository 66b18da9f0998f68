// Staging a newer vault.meta beside the live one: replacing, permissions,
// discard, failures, and the live file never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "kelo/runtime/runtime.hpp"
#include "vault_meta_incoming.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace vault_migrate_adopt_test {
namespace {

namespace fs = std::filesystem;
namespace adopt = kelo_core::plugins::vault_migrate::adopt;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::testing::bytes_of;
using kelo_format::testing::Op;

// A vault directory with a live vault.meta already in it. The runtime is declared before the io
// that uses it, and the temporary directory first of all, so it is removed last.
struct Disk {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{1, 2}};
  kelo_format::StdVaultIo io{rt};
  fs::path root = tmp / "vault";
  Disk() { testkit::put_file(root / "vault.meta", "live meta bytes"); }
  std::string incoming() const { return testkit::read_text(adopt::incoming_meta_path(root)); }
};

TEST(StagedMeta, PathIsBesideTheLiveFile) {
  EXPECT_EQ(adopt::incoming_meta_path("/v/root"), fs::path("/v/root/vault.meta.incoming"));
}

TEST(StagedMeta, StagingTwiceKeepsTheSecondPrivatelyAndNeverTouchesTheLiveFile) {
  Disk d;
  // An older staged file with wider permissions is replaced by a 0600 one.
  testkit::put_file(adopt::incoming_meta_path(d.root), "older");
  ::chmod(adopt::incoming_meta_path(d.root).c_str(), 0644);
  // Two stagings in a row show that the later one wins. The 0600 checked below has to come from a
  // new file or an explicit mode, as writing into the old file would have kept its 0644.
  adopt::stage_incoming_meta(d.io, d.root, bytes_of("NTV7 first"));
  adopt::stage_incoming_meta(d.io, d.root, bytes_of("NTV7 second"));
  EXPECT_EQ(d.incoming(), "NTV7 second");
  EXPECT_EQ(testkit::file_mode(adopt::incoming_meta_path(d.root)), 0600u);
  EXPECT_EQ(testkit::read_text(d.root / "vault.meta"), "live meta bytes");
}

TEST(StagedMeta, DiscardRemovesTheFileAndIsQuietWithoutOne) {
  Disk d;
  adopt::stage_incoming_meta(d.io, d.root, bytes_of("NTV7"));
  adopt::discard_incoming_meta(d.io, d.root);
  EXPECT_FALSE(fs::exists(adopt::incoming_meta_path(d.root)));
  adopt::discard_incoming_meta(d.io, d.root);  // nothing staged: no effect, no failure
  EXPECT_EQ(testkit::read_text(d.root / "vault.meta"), "live meta bytes");
}

TEST(StagedMeta, FailuresAreSwallowedAndLeaveNoPartialFile) {
  Disk d;
  kelo_format::testing::FaultyVaultIo faulty(d.io);
  // The failure applies to the next write only and is never reported to the caller, so the test
  // looks at the directory.
  faulty.fail_next(Op::Write, IoFailureKind::NoSpace);
  adopt::stage_incoming_meta(faulty, d.root, bytes_of("NTV7"));
  EXPECT_FALSE(fs::exists(adopt::incoming_meta_path(d.root)));
  // A real failure inside the atomic writer: the directory refuses writes.
  ::chmod(d.root.c_str(), 0500);
  // With mode 0500 the directory can be listed but no entry can be created in it. The mode is
  // restored right after, since the later steps need to write here.
  adopt::stage_incoming_meta(d.io, d.root, bytes_of("NTV7"));
  ::chmod(d.root.c_str(), 0700);
  // The superuser is not bound by directory permissions, so under uid 0 the staging above succeeds
  // and these checks would not hold.
  if (::geteuid() != 0) {
    EXPECT_FALSE(fs::exists(adopt::incoming_meta_path(d.root)));
    // One entry means vault.meta alone, so no temporary file was left behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.root), fs::directory_iterator()), 1);
  }
  adopt::stage_incoming_meta(d.io, d.root, bytes_of("NTV7 kept"));
  // A discard that cannot remove the file is silent too and leaves the staged bytes whole.
  faulty.fail_next(Op::RemoveFile, IoFailureKind::PermissionDenied);
  adopt::discard_incoming_meta(faulty, d.root);
  EXPECT_EQ(d.incoming(), "NTV7 kept");
  EXPECT_EQ(testkit::read_text(d.root / "vault.meta"), "live meta bytes");
}

}  // namespace
}  // namespace vault_migrate_adopt_test
