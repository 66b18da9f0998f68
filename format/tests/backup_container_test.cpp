/*
 * Exercises the reading side of the backup container: opening a source, parsing and verifying its
 * member table, extracting members, and checking member paths. Fixture files written by a separate
 * script are read next to containers that write_container builds in memory, so the reader is held
 * to a layout stated twice. Hook structs count cancel checks and record progress, while source
 * structs count operations or fail at a chosen point, which lets a test pin how far a read got.
 * Several tests run the same input with a null pool and with a Runtime and expect one result from
 * both.
 */
#include "kelo_format/backup_container.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"

namespace backup_container_test {

namespace {

namespace bc = kelo_format::backup_container;
using bc::BackupContainerErrorKind;
using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(KELO_TEST_DATA_DIR) + "/backup/";
const std::string kNotePath = "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.kln";
const std::string kSnap =
    "snapshots/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c.kln";
const std::string kAtt = "attachments/" + std::string(64, 'a');

// The bytes make_containers.py fills members with.
Bytes pattern(std::size_t n, unsigned seed) {
  // Since 31 is odd, the bytes run through all 256 values before repeating, and two seeds that
  // differ modulo 256 differ at every index. With seed 1 the bytes start 1, 32, 63, and index 9
  // wraps: 280 & 0xFF is 24.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return b;
}

// Counts and records what the reader tells its hooks and can cancel at one exact call. The fields
// are plain, not atomic.
struct RecordingHooks : bc::VerifyHooks {
  int cancel_checks = 0;
  // The counter is raised before it is compared, so its first value is 1 and the default of -1
  // matches no call.
  int cancel_at = -1;  // 1-based call that returns Cancelled
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ticks;
  std::vector<std::string> stages;

  kelo::Result<void, bc::BackupContainerError> check_cancel() override {
    if (++cancel_checks == cancel_at) return kelo::err(bc::BackupContainerError{BackupContainerErrorKind::Cancelled});
    return {};
  }
  void tick(std::uint32_t done, std::uint32_t total, std::string_view stage) override {
    ticks.emplace_back(done, total);
    stages.emplace_back(stage);
  }
};

// A writer of the documented layout, for sizes too large to keep as files.
Bytes write_container(const std::vector<std::pair<std::string, Bytes>>& members) {
  // Table and data grow side by side because the header, which comes first in the file, needs the
  // final length of both.
  Bytes table, data;
  auto put = [](Bytes& out, std::uint64_t v, int n) {
    // Writes the n low bytes of v, highest first. put(out, 300, 2) appends 0x01 and then 0x2C.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& [path, bytes] : members) {
    // One entry is a 2-byte path length, the path, an 8-byte size and the digest. Members are
    // written in the order given and are not sorted here, so a caller that wants an accepted file
    // must pass them in the order the reader demands.
    put(table, path.size(), 2);
    table.insert(table.end(), path.begin(), path.end());
    put(table, bytes.size(), 8);
    // The hasher is seeded with the path before the data goes in, so equal bytes under two paths
    // get different digests, and a renamed member no longer matches its entry.
    auto h = bc::path_seeded_hasher(path);
    h.update(bytes);
    const auto d = h.finish();
    table.insert(table.end(), d.begin(), d.end());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  // The fixed header is 6 + 4 + 8 + 4 = 22 bytes: magic, version and reserved bytes, then member
  // count, data length and table length.
  Bytes out = {'K', 'L', 'B', '1', 1, 0};
  put(out, members.size(), 4);
  put(out, data.size(), 8);
  put(out, table.size(), 4);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bc::FileSource open_fixture(const std::string& name) {
  auto src = bc::FileSource::open(kDir + name);
  EXPECT_TRUE(src.has_value()) << name;
  return std::move(*src);
}

// Containers written by an independent script; each malformed one must be
// refused with its own error.
TEST(BackupContainer, FixturesFromIndependentWriter) {
  std::ifstream cases(kDir + "cases.tsv");
  ASSERT_TRUE(cases);
  std::string name, expected;
  int seen = 0;
  kelo::runtime::Runtime rt;
  // Each row is a fixture name and the expected outcome, split at whitespace: "ok" or the text
  // that to_string gives for the error kind.
  while (cases >> name >> expected) {
    // The null entry needs the cast so that both list elements have the same pointer type. Source
    // and hooks are made anew inside the loop, so the second pass starts from an unread file.
    for (kelo::runtime::Runtime* pool : {static_cast<kelo::runtime::Runtime*>(nullptr), &rt}) {
      auto src = open_fixture(name);
      RecordingHooks hooks;
      auto r = bc::read_and_verify_container_hooked(src, hooks, pool);
      if (expected == "ok") {
        // The error is read only in the failure message, and GoogleTest evaluates streamed values
        // only when the check fails.
        EXPECT_TRUE(r.has_value()) << name << ": " << bc::to_string(r.error().kind);
      } else {
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(bc::to_string(r.error().kind), expected) << name;
      }
    }
    ++seen;
  }
  // Guards against a truncated or empty case list, with which the loop above would pass without
  // checking anything.
  EXPECT_GT(seen, 20);
}

TEST(BackupContainer, ValidContainerReadsVerifiesAndExtracts) {
  auto src = open_fixture("valid.klb");
  RecordingHooks hooks;
  auto members = bc::read_and_verify_container_hooked(src, hooks);
  ASSERT_TRUE(members.has_value());
  std::string att = "attachments/";
  // Builds the 64 hex digits of the attachment's name, 32 times "ab". This is not kAtt, which is
  // 64 times 'a'.
  for (int i = 0; i < 32; ++i) att += "ab";
  const std::vector<std::string> paths = {att, kNotePath, kSnap, "vault.meta", "vault.prefs"};
  // Same order as the paths. The first size is one byte more than 65536 so that the attachment
  // needs a second chunk, and the third member is empty.
  const std::vector<Bytes> contents = {pattern(65537, 1), pattern(300, 2), {}, pattern(200, 3),
                                       pattern(1000, 4)};
  ASSERT_EQ(members->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*members)[i].path, paths[i]);
    EXPECT_EQ((*members)[i].size, contents[i].size());
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // the table has such a path. Both are asserted before the double dereference below.
    auto bytes = bc::extract_member(src, *members, paths[i]);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(bytes->has_value()) << paths[i];
    EXPECT_EQ(**bytes, contents[i]) << paths[i];
  }
  // One check before each member, one per 64 KiB chunk: the attachment takes
  // two, the empty snapshot none.
  EXPECT_EQ(hooks.cancel_checks, 5 + 2 + 1 + 0 + 1 + 1);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ticks = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
  EXPECT_EQ(hooks.ticks, ticks);
  for (const auto& s : hooks.stages) EXPECT_EQ(s, "verify");

  // Member data starts after the 22-byte header and the table, where each entry costs 42 bytes (2
  // + 8 + 32) plus its path. The paths here take 76 + 46 + 88 + 10 + 11 = 231 bytes, so the table
  // is 441 long and the first member lies at 463.
  std::uint64_t first = 22;
  for (const auto& p : paths) first += 42 + p.size();
  // Offsets are running sums of the sizes: 463, 66000, 66300, 66300, 66500. The empty snapshot
  // shares its offset with vault.meta, so an offset does not identify a member.
  EXPECT_EQ(bc::member_data_offsets(*members),
            (std::vector<std::uint64_t>{first, first + 65537, first + 65837, first + 65837, first + 66037}));
}

TEST(BackupContainer, TolerantVerificationListsMismatchesAndGoesOn) {
  auto src = open_fixture("hash_mismatch.klb");
  RecordingHooks hooks;
  auto r = bc::read_and_verify_members_tolerant(src, hooks);
  ASSERT_TRUE(r.has_value());
  // The mismatched note stays in the member list as well as in failed_paths, and it still gets its
  // progress tick, so all four members are reported.
  EXPECT_EQ(r->members.size(), 4u);
  EXPECT_EQ(r->failed_paths, std::vector<std::string>{kNotePath});
  EXPECT_EQ(hooks.ticks.size(), 4u);

  // A structural error still stops the tolerant form.
  auto bad = open_fixture("duplicate.klb");
  // The hooks can be used again here because their tick count has already been checked.
  auto r2 = bc::read_and_verify_members_tolerant(bad, hooks);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, BackupContainerErrorKind::DuplicateMemberPath);
}

TEST(BackupContainer, CancelFromHooksIsReturnedUnchanged) {
  // With one check before each member and one per chunk, call 1 comes before the attachment, calls
  // 2 and 3 are its two chunks, and call 7 comes before vault.meta, after the note (4 and 5) and
  // the empty snapshot (6).
  for (int at : {1, 2, 3, 7}) {
    auto src = open_fixture("valid.klb");
    RecordingHooks hooks;
    hooks.cancel_at = at;
    auto r = bc::read_and_verify_container_hooked(src, hooks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BackupContainerErrorKind::Cancelled) << at;
    // The count stops at the cancelling call, so the reader asked nothing further after it.
    EXPECT_EQ(hooks.cancel_checks, at);
  }
}

TEST(BackupContainer, ClassCapsAndChunkBoundaries) {
  struct Case {
    std::string path;
    std::size_t size;
    bool accepted;
    // One check for the member plus one for each started chunk of 65536 bytes. 65602 bytes give 1
    // + 2 = 3, exactly 65536 give 2, 65537 give 3, and an empty member gives 1.
    int cancel_checks;  // when accepted
  } cases[] = {
      {"vault.prefs", 65602, true, 3},
      {"vault.prefs", 65603, false, 0},
      // The largest legal vault.meta: person-wrapped with a full-size roster.
      {"vault.meta", 1653 + 65536, true, 3},
      {"vault.meta", 1653 + 65536 + 1, false, 0},
      {kNotePath, 65536, true, 2},
      {kNotePath, 65537, true, 3},
      {kNotePath, 0, true, 1},
  };
  for (const Case& c : cases) {
    // The digest is computed over these very bytes, so a refused case can only be refused for its
    // size.
    const Bytes file = write_container({{c.path, Bytes(c.size, 0x5a)}});
    bc::MemorySource src(file);
    RecordingHooks hooks;
    auto r = bc::read_and_verify_container_hooked(src, hooks);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.path << " " << c.size;
      EXPECT_EQ(hooks.cancel_checks, c.cancel_checks) << c.path << " " << c.size;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, BackupContainerErrorKind::MemberTooLarge) << c.path << " " << c.size;
    }
  }
}

TEST(BackupContainer, EmptyMemberDigestCoversPathOnly) {
  // Calling finish without any update yields the digest of the path seed alone, which is what an
  // empty member stores. The two fixed values pin the seeding: if they had to change, containers
  // already written would no longer verify.
  auto h = bc::path_seeded_hasher("vault.meta");
  EXPECT_EQ(kelo::hex::encode_lower(h.finish()), "dcb2d65a49764d66cdc062030dbc365eda412a1da7af8695e0050dba2d75cb9a");
  auto h2 = bc::path_seeded_hasher("vault.meta");
  h2.update(Bytes{'a', 'b', 'c'});
  EXPECT_EQ(kelo::hex::encode_lower(h2.finish()), "be31b9e3ad0683322a7eba2f23c02a8dcf4d482f510b94aa431ff3e72392767e");
}

// Counts the source operations, so a lookup miss can be shown to read nothing.
struct CountingSource : bc::ByteSource {
  explicit CountingSource(std::span<const std::uint8_t> b) : inner(b) {}
  bc::MemorySource inner;
  // One counter for seeks and reads together.
  int ops = 0;
  // Compared with ops, so it numbers source operations and not reads. If the numbered operation
  // turns out to be a seek, nothing fails.
  int fail_read_at = -1;
  kelo::Result<std::uint64_t, bc::IoErrorKind> seek_end() override { return ++ops, inner.seek_end(); }
  kelo::Result<void, bc::IoErrorKind> seek(std::uint64_t o) override { return ++ops, inner.seek(o); }
  kelo::Result<void, bc::IoErrorKind> read_exact(std::span<std::uint8_t> out) override {
    if (++ops == fail_read_at) return kelo::err(bc::IoErrorKind::Interrupted);
    return inner.read_exact(out);
  }
};

TEST(BackupContainer, ExtractMissingPathReadsNothing) {
  const Bytes file = write_container({{"vault.meta", Bytes{1, 2, 3}}});
  CountingSource src(file);
  RecordingHooks hooks;
  auto members = bc::read_and_verify_container_hooked(src, hooks);
  ASSERT_TRUE(members.has_value());
  // Taken after the table was verified, so the comparison at the end covers only what
  // extract_member does.
  const int before = src.ops;
  auto r = bc::extract_member(src, *members, "vault.prefs");
  ASSERT_TRUE(r.has_value());
  // An absent path is a successful lookup with an empty inner value, not an error.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(src.ops, before);
}

TEST(BackupContainer, IoFailuresKeepTheirKind) {
  // Opening a path that does not exist keeps the system's reason instead of folding it into a
  // general failure.
  auto missing = bc::FileSource::open(kDir + "no-such-file.klb");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), bc::IoErrorKind::NotFound);
  // Only a regular file is a source: a directory or a device never is.
  for (const std::string& not_a_file : {kDir, std::string("/dev/null")}) {
    auto refused = bc::FileSource::open(not_a_file);
    ASSERT_FALSE(refused.has_value()) << not_a_file;
    EXPECT_EQ(refused.error(), bc::IoErrorKind::Uncategorized) << not_a_file;
  }

  const Bytes file = write_container({{"vault.meta", Bytes(10, 1)}});
  // The numbers follow the reader's present sequence, in which two operations come before the
  // header read. A seek added to or taken from the reader shifts them.
  for (int at : {3, 4, 5}) {  // header, table, member data
    CountingSource src(file);
    src.fail_read_at = at;
    RecordingHooks hooks;
    auto r = bc::read_and_verify_container_hooked(src, hooks);
    ASSERT_FALSE(r.has_value());
    // Compares the whole error, so the I/O kind has to survive along with the Io category.
    EXPECT_EQ(r.error(), bc::BackupContainerError::from_io(bc::IoErrorKind::Interrupted)) << at;
  }
  // The reader tells an exhausted quota from other failures. The exporter's own mapping,
  // BackupExportError::from_errno, turns the same errno into Other.
  EXPECT_EQ(bc::io_error_kind_from_errno(EDQUOT), bc::IoErrorKind::QuotaExceeded);
  EXPECT_EQ(bc::io_error_kind_from_errno(EACCES), bc::IoErrorKind::PermissionDenied);
  EXPECT_EQ(bc::io_error_kind_from_errno(EIO), bc::IoErrorKind::Uncategorized);
}

// Memory whose reads fail on the byte at `bad`; safe to read at offsets
// from several threads.
struct FailingAtOffset : bc::ByteSource {
  FailingAtOffset(std::span<const std::uint8_t> b, std::uint64_t at) : inner(b), size(b.size()), bad(at) {}
  bc::MemorySource inner;
  // pos belongs to seek and read_exact only. read_exact_at must not touch it, or threads reading
  // side by side would disturb each other.
  std::uint64_t size, bad, pos = 0;
  kelo::Result<std::uint64_t, bc::IoErrorKind> seek_end() override { return pos = size; }
  kelo::Result<void, bc::IoErrorKind> seek(std::uint64_t o) override {
    pos = o;
    return {};
  }
  kelo::Result<void, bc::IoErrorKind> read_exact(std::span<std::uint8_t> out) override {
    auto r = read_exact_at(pos, out);
    pos += out.size();
    return r;
  }
  // Announces that read_exact_at may be used in place of a seek followed by a read.
  bool reads_at_offsets() const noexcept override { return true; }
  kelo::Result<void, bc::IoErrorKind> read_exact_at(std::uint64_t o, std::span<std::uint8_t> out) override {
    // The range is half-open: a read of 1000 bytes at 463 fails for bad from 463 to 1462. With bad
    // equal to the file size, no read that stays inside the file can fail.
    if (o <= bad && bad < o + out.size()) return kelo::err(bc::IoErrorKind::PermissionDenied);
    return inner.read_exact_at(o, out);
  }
};

// Hooks for members hashed on several threads: only a count of the cancel
// checks, and the ticks, which come from the calling thread.
struct PoolHooks : bc::VerifyHooks {
  std::atomic<int> checks{0};
  std::vector<std::uint32_t> ticks;
  kelo::Result<void, bc::BackupContainerError> check_cancel() override {
    ++checks;
    return {};
  }
  void tick(std::uint32_t done, std::uint32_t, std::string_view) override { ticks.push_back(done); }
};

// Members hashed side by side are judged in table order: the verdict, the
// mismatches listed and the progress are those of one thread, whichever
// member's fault a thread met first.
TEST(BackupContainer, ThePoolGivesTheVerdictsOfOneThread) {
  std::vector<std::pair<std::string, Bytes>> members;
  for (unsigned i = 0; i < 200; ++i) {
    char name[64];
    // Zero padding to 12 hex digits makes byte order equal to index order, so index i is also the
    // member's place in the table.
    std::snprintf(name, sizeof name, "notes/0190a1b2-c3d4-7e5f-8a6b-%012x.kln", i);
    // Sizes run from 1000 to 3587, long enough for the offsets +3 and +5 used below to fall inside
    // the member. Each seed gives different contents.
    members.emplace_back(name, pattern(1000 + i * 13, i));
  }
  const Bytes clean = write_container(members);
  bc::MemorySource clean_src(clean);
  const auto table = bc::read_member_table(clean_src);
  ASSERT_TRUE(table);
  // Taken from the unspoiled file. Flipping data bytes moves nothing, so the offsets hold for
  // every case.
  const auto offsets = bc::member_data_offsets(*table);
  using K = BackupContainerErrorKind;
  struct Case {
    const char* name;
    std::vector<std::size_t> spoiled;  // a data byte flipped
    int unreadable;                    // a data byte that cannot be read; -1: none
    // The strict form stops at the first fault in table order, whether that is a mismatch or a
    // failed read.
    std::optional<K> strict;           // none: accepted
    // The tolerant form passes over mismatches but not over failed reads. With member 50 spoiled
    // and 100 unreadable, strict reports HashMismatch and tolerant goes on to report Io.
    std::optional<K> tolerant;
    // Equals the index of the first faulty member, since only the members before it are ticked. A
    // mismatch in member 17 leaves ticks 1 to 17 for members 0 to 16.
    std::uint32_t strict_ticks;
    // Indexes that failed_paths must name, in table order. Looked at only when the tolerant form
    // succeeds.
    std::vector<std::size_t> listed;
  };
  const Case cases[] = {
      {"clean", {}, -1, {}, {}, 200, {}},
      {"two mismatches", {17, 150}, -1, K::HashMismatch, {}, 17, {17, 150}},
      {"a read failure before a mismatch", {150}, 100, K::Io, K::Io, 100, {}},
      {"a mismatch before a read failure", {50}, 100, K::HashMismatch, K::Io, 50, {}},
      {"the last member unreadable", {}, 199, K::Io, K::Io, 199, {}},
  };
  kelo::runtime::Runtime rt;
  for (const Case& c : cases) {
    Bytes file = clean;
    // XOR with a non-zero mask changes the byte whatever its value, so the digest cannot match by
    // chance of the contents.
    for (std::size_t i : c.spoiled) file[offsets[i] + 3] ^= 0x40;
    // Without an unreadable member the bad offset is the end of the file, which no read covers.
    const std::uint64_t bad = c.unreadable < 0 ? file.size() : offsets[static_cast<std::size_t>(c.unreadable)] + 5;
    for (kelo::runtime::Runtime* pool : {static_cast<kelo::runtime::Runtime*>(nullptr), &rt}) {
      const std::string where = std::string(c.name) + (pool ? " (pool)" : " (one thread)");
      FailingAtOffset src(file, bad);
      PoolHooks hooks;
      auto strict = bc::read_and_verify_container_hooked(src, hooks, pool);
      // Turns the result into an optional error kind, empty on success, so that one comparison
      // covers both outcomes.
      EXPECT_EQ(strict ? std::nullopt : std::optional<K>(strict.error().kind), c.strict) << where;
      if (!strict && strict.error().kind == K::Io) {
        EXPECT_EQ(strict.error().io, bc::IoErrorKind::PermissionDenied) << where;
      }
      EXPECT_EQ(hooks.ticks.size(), c.strict_ticks) << where;
      // Progress has to count 1, 2, 3 without gaps even when pool threads finish members in
      // another order.
      for (std::size_t i = 0; i < hooks.ticks.size(); ++i) EXPECT_EQ(hooks.ticks[i], i + 1) << where;

      FailingAtOffset again(file, bad);
      PoolHooks tolerant_hooks;
      auto tolerant = bc::read_and_verify_members_tolerant(again, tolerant_hooks, pool);
      EXPECT_EQ(tolerant ? std::nullopt : std::optional<K>(tolerant.error().kind), c.tolerant) << where;
      if (!tolerant) continue;
      std::vector<std::string> listed;
      for (std::size_t i : c.listed) listed.push_back(members[i].first);
      EXPECT_EQ(tolerant->failed_paths, listed) << where;
      // The member list is the full table, with the mismatched members still in it.
      EXPECT_EQ(tolerant->members, *table) << where;
    }
  }
}

TEST(MemberPaths, ClassifyTable) {
  using C = bc::MemberClass;
  struct Case {
    std::string path;
    // Empty when the path belongs to no class. The refused rows each break one detail, such as
    // upper-case hex, 63 digits for 64, or a single underscore between the two ids of a snapshot.
    std::optional<C> cls;
  } cases[] = {
      {"vault.meta", C::VaultMeta},
      {"vault.prefs", C::Prefs},
      {"vault.dictionary", C::Dictionary},
      {"vault.themes", C::Themes},
      {kNotePath, C::Note},
      {"notes/0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b.kln", C::Note},  // any version
      {kSnap, C::Snapshot},
      {"vault.attachments", C::AttachmentsCatalog},
      {kAtt, C::Attachment},
      {"vault.chats", C::ChatsCatalog},
      {"chats/" + std::string(32, 'f'), C::Chat},
      {"vault.agent-memory", C::AgentMemoryCatalog},
      {"memories/" + std::string(32, '0'), C::Memory},
      {"vault.personality", C::Personality},
      {"vault.member-names", C::MemberNames},
      {"vault.device-bindings", C::DeviceBindings},
      {"vault.label", std::nullopt},
      {"vault.search", std::nullopt},
      {"notes/0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln", std::nullopt},
      {"notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.md", std::nullopt},
      {"attachments/" + std::string(63, 'a'), std::nullopt},
      {"attachments/" + std::string(64, 'A'), std::nullopt},
      {"chats/" + std::string(33, 'f'), std::nullopt},
      {"snapshots/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b_0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c.kln", std::nullopt},
      {"notes/x/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.kln", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bc::classify_member_path(c.path), c.cls) << c.path;
}

TEST(MemberPaths, ValidateTable) {
  struct Case {
    // Judges only the shape of a path, not its class, so "a/b/c" is fine. The length limit is 1024
    // bytes, "." and ".." are refused only as whole components, which lets "..." pass, and the NUL
    // row needs the explicit length 3 or the string would end after "a".
    std::string path;
    bool ok;
  } cases[] = {
      {"vault.meta", true},          {"a/b/c", true},
      {"", false},                   {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true}, {"/vault.meta", false},
      {"a//b", false},               {"a/", false},
      {"a/./b", false},              {"a/../b", false},
      {"..", false},                 {"a\\b", false},
      {std::string("a\0b", 3), false}, {"...", true},
  };
  for (const Case& c : cases) {
    auto r = bc::validate_member_path(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind, BackupContainerErrorKind::InvalidMemberPath);
    }
  }
}

}  // namespace

}  // namespace backup_container_test
