// The snapshot store on a real temporary vault: file names, listing order,
// capture spacing and forcing, the retention walk and pruning, purging,
// restore points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/snapshot_policy.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace snapshot_store_test {

namespace {

namespace fs = std::filesystem;
namespace store = kelo_core::snapshot_store;
namespace policy = kelo_core::snapshot_policy;
using store::SnapshotCapture;

// A fixed clock in milliseconds. Captures and prunes take the time as an argument, so the tests
// pass this value or an offset from it, and no result depends on when they run.
constexpr std::uint64_t kNow = 1'750'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;
const std::string kNote = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
// Differs from kNote in the last digit only, so a match on anything shorter than the whole id
// would mix the two notes' files.
const std::string kOther = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c";

// A version-7 UUID carries the millisecond in its leading 48 bits and random bits after it. Two
// ids made for the same millisecond therefore differ and sort in an unpredictable order, which is
// why ties need v7_fixed.
std::string v7_at(std::uint64_t ms) {
  kelo_core::rng::OsRng rng;
  return kelo::Uuid::new_v7(ms, rng)->to_string();
}
// A version-7 id with a chosen millisecond and fixed bits after it, so ties
// sort predictably.
std::string v7_fixed(std::uint64_t ms, char tail) { return v7_at(ms).substr(0, 14) + "7000-8000-00000000000" + tail; }

// One temporary vault per test. The order of the fields matters: rt is built before io, which
// takes it, and dir before the two paths derived from it. The snapshots directory is only named
// here, not made, so a test can start without one.
struct Vault {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  fs::path root = dir.path();
  fs::path snaps = dir.path() / "snapshots";
  // Starts with the text KL01 and goes on with three raw bytes, so a stored copy can be compared
  // as the string "KL01\x01\x02\x03".
  std::vector<std::uint8_t> blob = {'K', 'L', '0', '1', 1, 2, 3};

  // Places a file directly, without the store's write path, spacing check or pruning. The content
  // is filler: only the name and the size count for listing and pruning.
  void put(const std::string& name, std::size_t size = 3) const {
    testkit::put_file(snaps / name, std::string(size, 'x'));
  }
  // Keeps the store's order, so tests can check sorting with it. The listing is dereferenced
  // unchecked and has to succeed, which it also does when the directory is missing.
  std::vector<std::string> ids(const std::string& note = kNote) const {
    std::vector<std::string> out;
    const auto listed = store::list_note_snapshots(io, snaps, note);
    for (const auto& f : *listed) out.push_back(f.snapshot_uuid);
    return out;
  }
};

TEST(SnapshotStore, FileNames) {
  const std::string snap = "0190a1b2-0000-7000-8000-000000000001";
  EXPECT_EQ(store::snapshot_filename(kNote, snap), kNote + "__" + snap + ".kln");
  // The note part may be written in several UUID forms, while the snapshot part must be of version
  // 7 or 8 and be followed by exactly ".kln". The version is the first digit of the third group.
  struct Case {
    std::string name;
    bool parses;
  } cases[] = {
      {kNote + "__" + snap + ".kln", true},
      {"{" + kNote + "}__" + snap + ".kln", true},
      {"urn:uuid:" + kNote + "__" + snap + ".kln", true},
      {"0190A1B2C3D47E5F8A6B7C8D9E0F1A2B__" + snap + ".kln", true},
      {kNote + "__0190a1b2-0000-8000-8000-000000000001.kln", true},  // version 8
      {kNote + "__0190a1b2-0000-4000-8000-000000000001.kln", false},  // version 4
      {kNote + "__" + snap + ".kln.tmp", false},
      {kNote + snap + ".kln", false},
      {kNote + "__" + snap, false},
      {kNote + "__not-a-uuid.kln", false},
  };
  // Joining the two parsed parts again must give back the very name, so the parser returns them as
  // written: braces, the urn prefix and upper case are not normalised away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = store::parse_snapshot_filename(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(parsed->first + "__" + parsed->second + ".kln", c.name);
    }
  }
  namespace cmd = kelo_core::plugins::snapshots::commands;
  // Despite its name the check takes version 8 as well as version 7, and it takes the hyphenated,
  // plain and braced forms. Version 4, an overlong run of hex digits and empty text are refused.
  EXPECT_TRUE(cmd::valid_v7(snap));
  EXPECT_TRUE(cmd::valid_v7("0190a1b2-0000-8000-8000-000000000001"));
  EXPECT_TRUE(cmd::valid_v7("0190A1B2000070008000000000000001"));
  EXPECT_TRUE(cmd::valid_v7("{0190a1b2-0000-7000-8000-000000000001}"));
  EXPECT_FALSE(cmd::valid_v7("0190a1b2-0000-4000-8000-000000000001"));
  EXPECT_FALSE(cmd::valid_v7(std::string(64, 'a')));
  EXPECT_FALSE(cmd::valid_v7(""));
}

TEST(SnapshotStore, ListingIsNewestFirstAndIgnoresOthers) {
  Vault v;
  // A missing directory is an empty listing and not an error, so a note without snapshots needs no
  // special case.
  EXPECT_TRUE(store::list_note_snapshots(v.io, v.snaps, kNote)->empty());  // no directory yet
  // The two tied ids share a millisecond and differ in the last digit, so their order can only
  // come from comparing the ids: the higher one is listed first.
  const std::string older = v7_at(kNow - 5000), tie_low = v7_fixed(kNow, '1'), tie_high = v7_fixed(kNow, '9');
  v.put(store::snapshot_filename(kNote, older), 10);
  v.put(store::snapshot_filename(kNote, tie_low));
  v.put(store::snapshot_filename(kNote, tie_high));
  // A version-8 id has no defined timestamp. It is still listed, but with a capture time of 0,
  // which puts it behind every dated snapshot.
  const std::string v8 = "0190a1b2-0000-8000-8000-000000000001";
  v.put(store::snapshot_filename(kNote, v8));
  // Other notes, other forms of this note's id, junk.
  v.put(store::snapshot_filename(kOther, v7_at(kNow)));
  // The upper-case and braced spellings name the same UUID and parse as file names, yet the
  // listing compares the note part as text and leaves them out.
  std::string upper = kNote;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  v.put(store::snapshot_filename(upper, v7_at(kNow)));
  v.put(store::snapshot_filename("{" + kNote + "}", v7_at(kNow)));
  v.put(store::snapshot_filename(kNote, v7_at(kNow)) + ".tmp");
  v.put(kNote + "__0190a1b2-0000-4000-8000-000000000001.kln");
  v.put("readme.txt");

  const auto listed = store::list_note_snapshots(v.io, v.snaps, kNote);
  ASSERT_TRUE(listed.has_value());
  // Ten files were written. The four that count are the two ties, the older one and the version-8
  // one.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(v.ids(), (std::vector<std::string>{tie_high, tie_low, older, v8}));
  EXPECT_EQ((*listed)[0].captured_at_ms, kNow);
  // Index 2 is the older snapshot, the only one written with 10 bytes instead of 3, so the size is
  // shown to belong to its own entry.
  EXPECT_EQ((*listed)[2].size_bytes, 10u);
  EXPECT_EQ((*listed)[3].captured_at_ms, 0u);
  EXPECT_EQ((*listed)[0].path, v.snaps / store::snapshot_filename(kNote, tie_high));
}

TEST(SnapshotStore, CaptureSpacingAndForce) {
  Vault v;
  using K = SnapshotCapture::Kind;
  // Only the time and the force flag vary between calls, so each outcome below follows from those
  // two and from the snapshots already stored.
  auto capture = [&](std::uint64_t at, bool force) {
    return store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, at, force);
  };
  // With no earlier snapshot there is nothing to keep a distance from, so an unforced capture goes
  // through. It also makes the directory, and the file is readable and writable by its owner
  // alone.
  const auto first = capture(kNow, false);
  ASSERT_EQ(first.kind, K::Captured);
  EXPECT_TRUE(fs::is_directory(v.snaps));
  EXPECT_EQ(testkit::read_text(v.snaps / store::snapshot_filename(kNote, first.snapshot_id)), "KL01\x01\x02\x03");
  EXPECT_EQ(testkit::file_mode(v.snaps / store::snapshot_filename(kNote, first.snapshot_id)), 0600u);
  {
    // Scoped to this block so that it collects the line of this one skipped capture and nothing
    // from the calls around it.
    kelo_core::testing::LogCapture log;
    // One millisecond short of the spacing is still inside the window. The other side of the edge,
    // exactly kSpacingMs after the newest snapshot, is checked further down.
    EXPECT_EQ(capture(kNow + policy::kSpacingMs - 1, false).kind, K::Skipped);
    EXPECT_EQ(*log.lines, std::vector<std::string>{"DEBUG kelo_core::snapshot_store: snapshot skipped: within window "
                                                   "stage=\"snapshot_coalesced\"\n"});
  }
  EXPECT_FALSE(store::capture_snapshot_best_effort(v.io, v.root, kNote, v.blob, kNow + 1, false));  // skipped is no failure
  // Force bypasses the window. The forced snapshot then becomes the newest, so the next unforced
  // capture is measured from kNow + 1 and not from kNow.
  EXPECT_EQ(capture(kNow + 1, true).kind, K::Captured);
  EXPECT_EQ(v.ids().size(), 2u);
  EXPECT_EQ(capture(kNow + 1 + policy::kSpacingMs, false).kind, K::Captured);
  EXPECT_EQ(v.ids().size(), 3u);
  // Another note is spaced on its own.
  EXPECT_EQ(store::capture_snapshot_reporting_uuid(v.io, v.root, kOther, v.blob, kNow + 2, false).kind, K::Captured);
}

TEST(SnapshotStore, NewestSnapshotInTheFutureHoldsOffUnforcedCaptures) {
  Vault v;
  v.put(store::snapshot_filename(kNote, v7_at(kNow + kDay)));  // the clock went back a day
  using K = SnapshotCapture::Kind;
  // Here the newest snapshot is later than the given time. Subtracting the two unsigned times
  // would wrap to a huge distance and let the capture through; it has to count as inside the
  // window instead.
  EXPECT_EQ(store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, kNow, false).kind, K::Skipped);
  EXPECT_EQ(store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, kNow + kDay + policy::kSpacingMs - 1, false)
                .kind,
            K::Skipped);
  // Unforced captures resume once the clock has passed the future stamp by the full spacing, here
  // one day plus kSpacingMs after kNow.
  EXPECT_EQ(store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, kNow + kDay + policy::kSpacingMs, false).kind,
            K::Captured);
}

TEST(SnapshotStore, CaptureFailuresNeverThrowOrStopTheCaller) {
  using K = SnapshotCapture::Kind;
  using kelo_format::IoFailureKind;
  using kelo_format::testing::Op;
  Vault v;
  // No vault root.
  EXPECT_EQ(store::capture_snapshot_reporting_uuid(v.io, v.root / "gone", kNote, v.blob, kNow, true).kind, K::Failed);
  // A file where the directory belongs.
  testkit::put_file(v.snaps, "in the way");
  {
    kelo_core::testing::LogCapture log;
    // The best-effort form returns true for a failure, the opposite of a success flag. A skipped
    // capture gives false, as the spacing test shows.
    EXPECT_TRUE(store::capture_snapshot_best_effort(v.io, v.root, kNote, v.blob, kNow, true));
    EXPECT_EQ(*log.lines, std::vector<std::string>{" WARN kelo_core::snapshot_store: snapshot dir create failed "
                                                   "(best-effort; note save unaffected) stage=\"snapshot_mkdir\" "
                                                   "io_failure_kind=Other\n"});
  }
  // Clears the blocking file so that the directory can be made for the duplicate-id check at the
  // end.
  fs::remove(v.snaps);

  // Each step failing in turn. A failed prune leaves the snapshot written.
  struct Row {
    const char* name;
    Op op;
    IoFailureKind kind;
    K want;
    std::string line;
  } rows[] = {
      {"directory not made", Op::CreateDirAll, IoFailureKind::PermissionDenied, K::Failed,
       "snapshot dir create failed (best-effort; note save unaffected) stage=\"snapshot_mkdir\" "
       "io_failure_kind=PermissionDenied"},
      {"write refused", Op::Write, IoFailureKind::PermissionDenied, K::Failed,
       "snapshot write failed (best-effort; note save unaffected) stage=\"snapshot_write\" "
       "io_failure_kind=PermissionDenied"},
      {"disk full", Op::Write, IoFailureKind::NoSpace, K::Failed,
       "snapshot write failed (best-effort; note save unaffected) stage=\"snapshot_write\" io_failure_kind=NoSpace"},
      {"prune cannot list", Op::ReadDir, IoFailureKind::Other, K::Captured,
       "snapshot prune scan failed (best-effort; snapshot already written) stage=\"snapshot_prune\" "
       "io_failure_kind=Other"},
  };
  // Each row gets a new vault and a single fault, so neither files nor leftover faults of one row
  // reach the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Vault fresh;
    kelo_format::testing::FaultyVaultIo faulty(fresh.io);
    faulty.fail_next(row.op, row.kind);
    kelo_core::testing::LogCapture log;
    // Forced, so that the spacing check has no need to look up the newest snapshot first. The
    // ReadDir fault must reach the prune scan that follows the write.
    const auto c = store::capture_snapshot_reporting_uuid(faulty, fresh.root, kNote, fresh.blob, kNow, true);
    EXPECT_EQ(c.kind, row.want);
    ASSERT_FALSE(log.lines->empty());
    EXPECT_EQ(log.lines->back(), " WARN kelo_core::snapshot_store: " + row.line + "\n");
    // Read through the vault's own io and not the faulty one, so the count shows what is really on
    // disk: one file when only the prune failed, otherwise none.
    EXPECT_EQ(fresh.ids().size(), row.want == K::Captured ? 1u : 0u);
  }

  // The same id twice: the second write is refused, the file untouched.
  fs::create_directories(v.snaps);
  const std::string id = v7_at(kNow);
  ASSERT_TRUE(store::write_snapshot_blob(v.io, v.snaps, kNote, id, v.blob).has_value());
  const std::vector<std::uint8_t> other = {9};
  EXPECT_FALSE(store::write_snapshot_blob(v.io, v.snaps, kNote, id, other).has_value());
  EXPECT_EQ(testkit::read_text(v.snaps / store::snapshot_filename(kNote, id)), "KL01\x01\x02\x03");
  // A restore point whose note cannot be read is refused.
  testkit::put_file(v.root / "notes" / (kNote + ".kln"), "blob");
  kelo_format::testing::FaultyVaultIo faulty(v.io);
  // Only a read of this one path fails. An unreadable note must be told apart from a missing one,
  // for which a restore point succeeds with no id.
  faulty.fail_on(Op::Read, v.root / "notes" / (kNote + ".kln"), IoFailureKind::PermissionDenied);
  EXPECT_EQ(store::capture_restore_point(faulty, v.root, kNote, kNow).error().code, "restore_point_failed");
}

TEST(SnapshotPolicy, PruneSelection) {
  using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  constexpr std::uint64_t kMiB = 1 << 20;
  // The cases pin the default limits: 200 snapshots, 7 days, and a total size that admits 210 MiB
  // but not 300 MiB.
  const policy::SnapshotPolicy p = policy::kDefaultPolicy;
  Entries hour_of_201;
  // Entries are pairs of capture time and size. These lie one second apart, newest first, and span
  // 200 seconds with 20,100 bytes in all, so only the count limit can remove one: index 200, the
  // oldest.
  for (std::uint64_t i = 0; i < 201; ++i) hour_of_201.emplace_back(kNow - 1000 * i, 100);
  Entries past_count;  // 203 in age: the three oldest go, however small
  for (std::uint64_t i = 0; i < 203; ++i) past_count.emplace_back(kNow - 1000 * i, 1);
  // The newest entry is exempt from the size limit but not from the age limit. An entry that does
  // not fit is dropped without being added to the total: after 200 MiB, 100 more would make 300
  // and goes, while 10 more make 210 and stay.
  struct Case {
    const char* name;
    Entries entries;
    // Varies for one row only: at 1000 ms the clock is smaller than the 7-day limit, and an
    // unsigned now minus limit would wrap to a cutoff that makes everything look too old.
    std::uint64_t now;
    std::vector<std::size_t> pruned;
  } cases[] = {
      {"nothing", {}, kNow, {}},
      {"201 in age: the oldest goes", hour_of_201, kNow, {200}},
      {"count reached: every later one goes", past_count, kNow, {200, 201, 202}},
      {"older than 7 days, even the newest", {{kNow - 8 * kDay, 1}, {kNow - 9 * kDay, 1}}, kNow, {0, 1}},
      {"exactly at the cutoff stays", {{kNow - 7 * kDay, 1}, {kNow - 7 * kDay - 1, 1}}, kNow, {1}},
      {"now before the age limit: nothing is too old", {{0, 1}, {5, 1}}, 1000, {}},
      {"oversize newest stays, every older goes", {{kNow, 300 * kMiB}, {kNow - 1, 1}, {kNow - 2, 1}}, kNow, {1, 2}},
      {"an overflowing one goes, a smaller older one stays",
       {{kNow, 200 * kMiB}, {kNow - 1, 100 * kMiB}, {kNow - 2, 10 * kMiB}}, kNow, {1}},
      {"input order, unsorted", {{kNow - 8 * kDay, 1}, {kNow, 1}, {kNow - 9 * kDay, 1}}, kNow, {0, 2}},
      {"equal times keep input order", {{kNow, 200 * kMiB}, {kNow, 100 * kMiB}, {kNow, 10 * kMiB}}, kNow, {1}},
  };
  // The results are positions in the input, in ascending order, although the walk itself goes from
  // newest to oldest. That is why the unsorted row expects 0 and 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::snapshots_to_prune(c.entries, c.now, p), c.pruned);
  }
  // The total saturates instead of wrapping.
  const Entries huge = {{kNow, ~std::uint64_t{0}}, {kNow - 1, 2}};
  // A wrapped sum of the largest 64-bit value and 2 would be 1 and seem to fit. Held at the
  // maximum it stays over the limit, so the second entry goes, while the first stays as the
  // newest.
  EXPECT_EQ(policy::snapshots_to_prune(huge, kNow, p), (std::vector<std::size_t>{1}));
}

// A capture's own snapshot (`keep`) stays and takes the first place, even
// behind snapshots dated ahead of the clock.
TEST(SnapshotPolicy, TheKeptEntryStaysAndCountsFirst) {
  using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  constexpr std::uint64_t kMiB = 1 << 20;
  Entries ahead_200;  // 200 dated a day ahead, then the new one at now
  // The times fall by one millisecond per index, so index 199 is the oldest of the future ones.
  for (std::uint64_t i = 0; i < 200; ++i) ahead_200.emplace_back(kNow + kDay - i, 1);
  ahead_200.emplace_back(kNow, 1);
  struct Case {
    const char* name;
    Entries entries;
    // A position in entries, not a time. In the first row the kept entry takes one of the 200
    // places, the future entries 0 to 198 take the rest, and 199 goes. In the last row its 100 MiB
    // count first, so the newer 200 MiB no longer fit, but the single byte does.
    std::size_t keep;
    std::vector<std::size_t> pruned;
  } cases[] = {
      {"200 ahead: the oldest of them goes, not the new one", ahead_200, 200, {199}},
      {"the newest anyway: as without keep", {{kNow, 1}, {kNow - 1, 1}, {kNow - 8 * kDay, 1}}, 0, {2}},
      {"ahead and oversize: the new one keeps its place",
       {{kNow + kDay, 200 * kMiB}, {kNow, 100 * kMiB}, {kNow - 1, 1}}, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::snapshots_to_prune(c.entries, kNow, policy::kDefaultPolicy, c.keep), c.pruned);
  }
}

// Snapshots dated ahead of the clock (a clock set back, a copied vault) sort
// before a new capture; the capture still keeps what it wrote.
TEST(SnapshotStore, ACaptureNeverPrunesTheSnapshotItWrote) {
  Vault v;
  // Fills the count limit with future snapshots, so a plain newest-first walk would put the new
  // capture in place 201 and delete it.
  for (std::uint64_t i = 0; i < 200; ++i) v.put(store::snapshot_filename(kNote, v7_at(kNow + kDay + i * 1000)));
  // Has to be forced: with the newest snapshot a day ahead, an unforced capture would be skipped.
  const auto c = store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, kNow, true);
  ASSERT_EQ(c.kind, SnapshotCapture::Kind::Captured);
  EXPECT_EQ(testkit::read_text(v.snaps / store::snapshot_filename(kNote, c.snapshot_id)), "KL01\x01\x02\x03");
  // 201 files existed after the write and the prune took one of the future ones, which brings the
  // note back to the limit.
  EXPECT_EQ(v.ids().size(), 200u);
  // A restore point is the same forced capture.
  testkit::put_file(v.root / "notes" / (kNote + ".kln"), "blob");
  const auto point = store::capture_restore_point(v.io, v.root, kNote, kNow + 1);
  // Two layers: the outer one tells success from error, the inner one whether there was a note to
  // capture. Both must be checked before the double dereference below.
  ASSERT_TRUE(point.has_value() && point->has_value());
  EXPECT_EQ(testkit::read_text(v.snaps / store::snapshot_filename(kNote, **point)), "blob");
}

TEST(SnapshotStore, CapturePrunesWithThePolicy) {
  Vault v;
  std::vector<std::string> made;
  // One snapshot per second from an hour before kNow, so made[0] is the oldest and all 200 are
  // well within the age limit.
  for (std::uint64_t i = 0; i < 200; ++i) {
    made.push_back(v7_at(kNow - 3'600'000 + i * 1000));
    v.put(store::snapshot_filename(kNote, made.back()));
  }
  const std::string stale = v7_at(kNow - 8 * kDay);
  const std::string v8 = "0190a1b2-0000-8000-8000-000000000001";
  v.put(store::snapshot_filename(kNote, stale));
  v.put(store::snapshot_filename(kNote, v8));
  // The capture writes file 203. Pruning then removes three: the 8-day-old one and the version-8
  // one, whose time counts as 0, by age, and made[0] by count.
  const auto c = store::capture_snapshot_reporting_uuid(v.io, v.root, kNote, v.blob, kNow, true);
  ASSERT_EQ(c.kind, SnapshotCapture::Kind::Captured);
  const auto ids = v.ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), c.snapshot_id);
  EXPECT_EQ(ids.back(), made[1]);  // the oldest of the hour went, with the stale and undated ones
}

TEST(SnapshotStore, PruneAndPurge) {
  Vault v;
  // Purging without a directory succeeds with a count of 0.
  EXPECT_EQ(*store::remove_all_note_snapshots(v.io, v.snaps, kNote), 0u);  // no directory
  // Gives snapshots of 8 and 16 days, both beyond the 7-day limit.
  for (std::uint64_t age : {1u, 2u}) v.put(store::snapshot_filename(kNote, v7_at(kNow - age * 8 * kDay)));
  v.put(store::snapshot_filename(kNote, v7_at(kNow)));
  v.put(store::snapshot_filename(kOther, v7_at(kNow - 9 * kDay)));
  // The result is the number of files removed. The other note's 9-day-old file is also past the
  // limit, but pruning looks at one note at a time.
  EXPECT_EQ(*store::prune_note_snapshots(v.io, v.snaps, kNote, kNow, policy::kDefaultPolicy), 2u);
  EXPECT_EQ(v.ids().size(), 1u);
  EXPECT_EQ(v.ids(kOther).size(), 1u);  // another note's old file stays
  // A write cut short left temporaries: the note's go with it, another's stay.
  const std::string mine = store::snapshot_filename(kNote, v7_at(kNow - kDay)) + ".tmp";
  const std::string theirs = store::snapshot_filename(kOther, v7_at(kNow - kDay)) + ".tmp";
  v.put(mine);
  v.put(theirs);
  // The count covers snapshots only: the one remaining snapshot gives 1, although the note's
  // temporary file is removed as well.
  EXPECT_EQ(*store::remove_all_note_snapshots(v.io, v.snaps, kNote), 1u);
  EXPECT_TRUE(v.ids().empty());
  EXPECT_EQ(v.ids(kOther).size(), 1u);
  EXPECT_FALSE(fs::exists(v.snaps / mine));
  EXPECT_TRUE(fs::exists(v.snaps / theirs));
}

TEST(SnapshotStore, RestorePoint) {
  Vault v;
  // No note file means nothing to save: the call succeeds without an id and does not even make the
  // snapshots directory.
  auto none = store::capture_restore_point(v.io, v.root, kNote, kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(v.snaps));
  testkit::put_file(v.root / "notes" / (kNote + ".kln"), "blob");
  auto taken = store::capture_restore_point(v.io, v.root, kNote, kNow);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(testkit::read_text(v.snaps / store::snapshot_filename(kNote, **taken)), "blob");
  // Forced: a second one right away is written too.
  EXPECT_TRUE(store::capture_restore_point(v.io, v.root, kNote, kNow + 1)->has_value());
  // Replaces the directory with a file so that the capture must fail. Unlike the best-effort
  // capture, a restore point hands the failure to its caller as an error.
  fs::remove_all(v.snaps);
  testkit::put_file(v.snaps, "in the way");
  EXPECT_EQ(store::capture_restore_point(v.io, v.root, kNote, kNow).error().code, "restore_point_failed");
}

}  // namespace

}  // namespace snapshot_store_test
