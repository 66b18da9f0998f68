// The unlock-time reclaim of stray attachment blobs in a vault on disk.
#include <gtest/gtest.h>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"

namespace attachment_reclaim_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;

// Counts lines, not occurrences: a line holding the needle twice still adds one.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != l.npos;
  return n;
}

// A vault with one live and one tombstoned attachment, the blobs of both still on disk, and four
// files in the blob directory whose names are not attachment ids. A reclaim over it as built
// removes exactly one file, the tombstoned blob.
struct ReclaimRig : Rig {
  attachment_rig::catalog::AttachmentsCatalog cat;
  std::string live, tomb;
  std::vector<std::string> odd_names;
  explicit ReclaimRig(bool v0_2 = true) : Rig(v0_2) {
    live = add("%PDF live", "application/pdf", cat);
    tomb = add("%PDF deleted", "application/pdf", cat);
    // Only the catalog entry changes here; the blob stays on disk, which is what makes it stray.
    // The change reaches the vault with put_catalog.
    cat[tomb] = attachment_rig::catalog::AttachmentMeta(cat[tomb]).into_tombstone(1'700'000'100);
    put_catalog(cat);
    std::string upper(64, 'A');
    // Each name misses 64 lower-case hex digits in one way: upper case, 63 long, 65 long, or a
    // live id with a suffix.
    odd_names = {upper, std::string(63, 'a'), std::string(65, 'a'), live + ".tmp"};
    for (const auto& n : odd_names) testkit::put_file(root() / "attachments" / n, "x");
  }
  // Without an io the rig's own disk is used; a test passes one to make a file operation fail.
  std::uint64_t run(const kelo_format::VaultIo* io = nullptr) {
    return att::reclaim_stray_attachment_blobs(host, io ? *io : disk, state);
  }
  bool has(const std::string& name) const { return fs::exists(root() / "attachments" / name); }
};

TEST(StrayBlobs, TombstonedRemovedLiveAndOddNamesKept) {
  ReclaimRig rig;
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(rig.run(), 1u);
  EXPECT_FALSE(rig.has(rig.tomb));
  EXPECT_TRUE(rig.has(rig.live));
  for (const auto& n : rig.odd_names) EXPECT_TRUE(rig.has(n)) << n;
  EXPECT_EQ(lines_with(log, "stray_blobs_reclaimed"), 1u);
  EXPECT_EQ(lines_with(log, "count=1"), 1u);
}

// A cached text outlives its attachment when an import's extraction ends
// after a deletion: the reclaim removes it with the blobs.
TEST(StrayBlobs, TextsOfAttachmentsNoLongerLiveRemoved) {
  ReclaimRig rig;
  const auto text = [&](const std::string& name) { return rig.root() / "attachments-text" / name; };
  const std::string gone(64, 'd');  // never catalogued
  for (const auto& name : {rig.live, rig.tomb, gone, std::string(64, 'D')}) testkit::put_file(text(name), "KLE1");
  kelo_core::testing::LogCapture log;
  // The return value adds blobs and texts: the tombstoned blob, then the texts of the tombstone
  // and of the id never catalogued, 1 + 2 = 3. The log line for texts counts only the 2.
  EXPECT_EQ(rig.run(), 3u);
  EXPECT_TRUE(fs::exists(text(rig.live)));
  EXPECT_FALSE(fs::exists(text(rig.tomb)));
  EXPECT_FALSE(fs::exists(text(gone)));
  EXPECT_TRUE(fs::exists(text(std::string(64, 'D'))));
  EXPECT_EQ(lines_with(log, "stray_texts_reclaimed"), 1u);
  EXPECT_EQ(lines_with(log, "count=2"), 1u);
}

// A catalog that cannot be read must not pass for an empty one: with no live entries, the live
// blob would look stray too.
TEST(StrayBlobs, MissingOrUndecodableCatalogKeepsEverything) {
  for (const bool missing : {true, false}) {
    ReclaimRig rig;
    if (missing) {
      fs::remove(rig.root() / "vault.attachments");
    } else {
      rig.put(rig.root() / "vault.attachments", {'K', 'L', 'C', '5', 0});
    }
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.run(), 0u);
    EXPECT_TRUE(rig.has(rig.tomb));
    EXPECT_TRUE(rig.has(rig.live));
    EXPECT_EQ(lines_with(log, missing ? "catalog_missing" : "catalog_undecodable"), 1u);
  }
}

TEST(StrayBlobs, ScanStopsAtAnEntryItCannotRemove) {
  ReclaimRig rig;
  // The name is a well-formed id that no catalog entry has, so the scan takes it for a stray, but
  // it is a directory and not a file.
  fs::create_directories(rig.root() / "attachments" / std::string(64, '0'));
  // With the tombstoned blob gone, the directory is the only stray, so the result does not depend
  // on the order in which entries are listed.
  fs::remove(rig.root() / "attachments" / rig.tomb);
  kelo_core::testing::LogCapture log;
  rig.run();
  EXPECT_EQ(lines_with(log, "stray_scan_io"), 1u);
  EXPECT_EQ(lines_with(log, "stray_blobs_reclaimed"), 0u);
}

TEST(StrayBlobs, VanishedBlobIsNotCounted) {
  ReclaimRig rig;
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // NotFound stands for a file that went between the listing and its removal. It adds nothing to
  // the count, and the other stray is still removed: 1, not 2.
  faulty.fail_on(kelo_format::testing::Op::RemoveFile, rig.root() / "attachments" / rig.tomb,
                 kelo_format::IoFailureKind::NotFound);
  const std::string other(64, 'b');
  testkit::put_file(rig.root() / "attachments" / other, "stray");
  EXPECT_EQ(rig.run(&faulty), 1u);
  EXPECT_FALSE(rig.has(other));
}

TEST(StrayBlobs, GenerationFromTheStoredMeta) {
  // "NTV6": the v0.2 catalog key.
  ReclaimRig rig;
  rig.put(rig.root() / "vault.meta", attachment_rig::vault().ntv6);
  EXPECT_EQ(rig.run(), 1u);
  // "KLV1": the v0.1 key, which does not open a v0.2 catalog: nothing goes.
  ReclaimRig old;
  old.put(old.root() / "vault.meta", attachment_rig::vault().klv1);
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(old.run(), 0u);
  EXPECT_TRUE(old.has(old.tomb));
  // Locked: nothing read.
  old.lock();
  EXPECT_EQ(old.run(), 0u);
  // The run before the lock also returned 0, so this line is what shows that the lock stopped the
  // second one.
  EXPECT_EQ(lines_with(log, "slot_not_unlocked"), 1u);
}

}  // namespace
}  // namespace attachment_reclaim_test
