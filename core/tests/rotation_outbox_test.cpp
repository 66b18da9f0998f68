// The rotation outbox: its exact text, the strict reader (versions, shapes,
// duplicates), the file operations and the merge of a second rotation into
// an undelivered first one.
#include <gtest/gtest.h>

#include <string>

#include "kelo/base64.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"

namespace rotation_outbox_test {

namespace {

namespace fs = std::filesystem;
using namespace kelo_core::plugins::sync::rotation_outbox;
using kelo_core::plugins::sync::SyncDeviceError;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;

const fs::path kRoot = "/data/vaults/v";
// Spliced raw into the expected JSON, so it must hold no character that JSON would escape. Its 32
// digits are no reader rule: further down a record whose hash is just "h" is accepted.
const std::string kHash(32, 'a');

// Leaves each optional field and list empty, so its golden shows what an empty record drops: the
// reclaim ids, the removed person and both inherited lists lose their keys, while "pending" is
// still written as [].
RotationOutbox minimal() {
  RotationOutbox r;
  r.account_hash_hex = kHash;
  r.retired_epoch = 1;
  r.replacement_epoch = 2;
  return r;
}

std::string text_of(const FakeVaultIo& io) { return io.file_text(kRoot / "vault.rotation-outbox").value_or("<none>"); }

}  // namespace

TEST(RotationOutboxText, GoldensOfTheWrittenForm) {
  RotationOutbox full = minimal();
  full.reclaim_sync_ids_hex = {"01", "02"};
  full.removed_person_id_hex = "ff";
  full.pending = {{"p1", "QUJD"}, {"p2", "RA=="}};
  full.inherited_removals = {"ee"};
  // The first obligation has no ids on purpose. Inside an obligation the empty list is written out
  // as [], unlike the record's own reclaim list, and the reader refuses an obligation that lacks
  // the key.
  full.inherited_retirements = {{3, 4, {}}, {5, 6, {"0a"}}};
  const struct {
    RotationOutbox record;
    std::string text;
  } cases[] = {
      {minimal(),
       R"({"version":1,"account_hash_hex":")" + kHash + R"(","retired_epoch":1,"replacement_epoch":2,"pending":[]})"},
      {full, R"({"version":1,"account_hash_hex":")" + kHash +
                 R"(","retired_epoch":1,"replacement_epoch":2,"reclaim_sync_ids_hex":["01","02"],)"
                 R"("removed_person_id_hex":"ff","pending":[{"person_id_hex":"p1","package_b64":"QUJD"},)"
                 R"({"person_id_hex":"p2","package_b64":"RA=="}],"inherited_removals":["ee"],)"
                 R"("inherited_retirements":[{"retired_epoch":3,"replacement_epoch":4,"reclaim_sync_ids_hex":[]},)"
                 R"({"retired_epoch":5,"replacement_epoch":6,"reclaim_sync_ids_hex":["0a"]}]})"},
  };
  // Compares the bytes before reading back: a round trip alone would still pass if writer and
  // reader changed the format together, and records already on disk would then stop being
  // readable.
  for (const auto& c : cases) {
    FakeVaultIo io;
    io.add_dir(kRoot);
    ASSERT_TRUE(write_rotation_outbox(io, kRoot, c.record));
    EXPECT_EQ(text_of(io), c.text);
    EXPECT_TRUE(io.is_private(kRoot / "vault.rotation-outbox"));
    auto back = read_rotation_outbox(io, kRoot);
    // Two layers are tested: the outer result says the read succeeded, the inner optional that a
    // record was there. Only with both may **back be used.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, c.record);
  }
}

TEST(RotationOutboxText, ReaderAcceptsAndRefuses) {
  // Carries no braces, so each case adds its own tail and closing brace. Cases that vary one of
  // these keys spell the whole object out, since a second copy would be refused as a duplicate.
  const std::string head = R"("version":1,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1)";
  // Record is a parsed outbox, None a successful read that yields nothing, Internal an error. A
  // well-formed record of another version (0 or 2 here) gives None, so a caller sees the same
  // answer as for a missing file. Unknown keys are tolerated, repeated ones are not, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit epoch can hold.
  enum Outcome { Record, None, Internal };
  const struct {
    std::string text;
    Outcome outcome;
  } cases[] = {
      {"{" + head + R"(,"pending":[]})", Record},
      {"  {" + head + R"(,"pending":[]}
)",
       Record},  // white space around it, a trailing newline included
      {"{" + head + R"(,"pending":[],"removed_person_id_hex":null})", Record},
      {"{" + head + R"(,"pending":[{"person_id_hex":"p","package_b64":"x","extra":{"a":[1]}}],"future":true})",
       Record},
      {R"({"version":2,"whatever":[]})", Internal},  // the shape is checked before the version
      {R"({"version":2,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})", None},
      {R"({"version":0,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})", None},
      {"{" + head, Internal},
      {"{" + head + "}", Internal},  // no pending
      {"{" + head + R"(,"pending":[]}{})", Internal},
      {"{" + head + R"(,"pending":[],"pending":[]})", Internal},
      {"{" + head + R"(,"pending":[{"person_id_hex":"p","person_id_hex":"q","package_b64":"x"}]})", Internal},
      {"{" + head + R"(,"pending":[{"person_id_hex":"p"}]})", Internal},
      {"{" + head + R"(,"pending":[],"inherited_retirements":[{"retired_epoch":1,"replacement_epoch":2}]})",
       Internal},
      {R"({"version":-1,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})", Internal},
      {R"({"version":1.0,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})", Internal},
      {R"({"version":"1","account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})", Internal},
      {R"({"version":1,"account_hash_hex":"h","retired_epoch":18446744073709551616,"replacement_epoch":1,"pending":[]})",
       Internal},
      {"{" + head + R"(,"pending":{}})", Internal},
      {"[]", Internal},
      {"", Internal},
  };
  for (const auto& c : cases) {
    FakeVaultIo io;
    io.add_dir(kRoot);
    // Planted directly, not through the writer, which could not produce most of these texts.
    io.add_file(kRoot / "vault.rotation-outbox", c.text);
    auto r = read_rotation_outbox(io, kRoot);
    switch (c.outcome) {
      case Record:
        EXPECT_TRUE(r && *r) << c.text;
        break;
      case None:
        EXPECT_TRUE(r && !*r) << c.text;
        break;
      case Internal:
        // Has to be an ASSERT: error() may only be asked of a result that holds no value.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), SyncDeviceError::Internal);
        break;
    }
    // No reader ever removes or rewrites the file.
    EXPECT_EQ(text_of(io), c.text);
  }
}

// A null and a missing key end as the same empty optional, so reading a record and writing it
// again can change its bytes without changing its meaning.
TEST(RotationOutboxText, NullRemovalReadsAsAbsentAndIsLeftOutWhenWritten) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  io.add_file(kRoot / "vault.rotation-outbox",
              R"({"version":1,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,)"
              R"("removed_person_id_hex":null,"pending":[]})");
  auto r = read_rotation_outbox(io, kRoot);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->removed_person_id_hex);
  ASSERT_TRUE(write_rotation_outbox(io, kRoot, **r));
  EXPECT_EQ(text_of(io), R"({"version":1,"account_hash_hex":"h","retired_epoch":0,"replacement_epoch":1,"pending":[]})");
}

TEST(RotationOutboxFile, AbsenceAndFailures) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  auto none = read_rotation_outbox(io, kRoot);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Removing is idempotent: no file exists at either call, and both succeed, so a caller need not
  // check for the file first.
  EXPECT_TRUE(remove_rotation_outbox(io, kRoot));
  EXPECT_TRUE(remove_rotation_outbox(io, kRoot));

  ASSERT_TRUE(write_rotation_outbox(io, kRoot, minimal()));
  const std::string before = text_of(io);
  // The fake fails just the next operation of the named kind. A file that cannot be read must give
  // an error and not the empty answer of a missing one, or undelivered packages would look like
  // nothing owed.
  io.fail_next(Op::Read, IoFailureKind::PermissionDenied);
  EXPECT_EQ(read_rotation_outbox(io, kRoot).error(), SyncDeviceError::Internal);
  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  RotationOutbox later = minimal();
  // Epoch 9 makes this record differ from the stored one, so the text comparison below would
  // notice if any part of the failed write had landed.
  later.replacement_epoch = 9;
  EXPECT_EQ(write_rotation_outbox(io, kRoot, later).error(), SyncDeviceError::Internal);
  EXPECT_EQ(text_of(io), before);
  // A text that is not UTF-8 cannot be written as JSON: nothing is touched.
  later.account_hash_hex = "\xff";
  EXPECT_EQ(write_rotation_outbox(io, kRoot, later).error(), SyncDeviceError::Internal);
  EXPECT_EQ(text_of(io), before);
  io.fail_next(Op::RemoveFile, IoFailureKind::PermissionDenied);
  EXPECT_EQ(remove_rotation_outbox(io, kRoot).error(), SyncDeviceError::Internal);
  EXPECT_TRUE(io.has_file(kRoot / "vault.rotation-outbox"));
  // The injected failure is used up by now, so the same call goes through and the file left by the
  // failed attempt can still be removed.
  EXPECT_TRUE(remove_rotation_outbox(io, kRoot));
  EXPECT_FALSE(io.has_file(kRoot / "vault.rotation-outbox"));
}

// ---- the merge ----------------------------------------------------------------------

namespace {

// Builds the record of a rotation to the given epoch, retiring the one before it: epoch 2 gives 1
// to 2, epoch 1 gives 0 to 1. The guard for 0 keeps the unsigned subtraction from wrapping to the
// largest value.
RotationOutbox rotation(std::uint64_t epoch, std::optional<std::string> removed, std::vector<std::string> ids,
                        std::vector<PendingRotationPackage> pending) {
  RotationOutbox r;
  r.account_hash_hex = kHash;
  r.retired_epoch = epoch == 0 ? 0 : epoch - 1;
  r.replacement_epoch = epoch;
  r.reclaim_sync_ids_hex = std::move(ids);
  r.removed_person_id_hex = std::move(removed);
  r.pending = std::move(pending);
  return r;
}

}  // namespace

// Traced for the first case: the rotation 1 to 2 owes a1 and a2 when 2 to 3 is recorded, so the
// merged record describes 2 to 3 and carries {1, 2, {a1, a2}} as inherited.
TEST(RotationOutboxMerge, ASecondRotationInheritsWhatTheFirstStillOwes) {
  struct Case {
    std::uint64_t first_epoch;
    bool first_has_ids;
    std::vector<RetirementObligation> inherited;
  };
  const Case cases[] = {
      {2, true, {{1, 2, {"a1", "a2"}}}},
      {1, true, {}},   // epoch 0 is never retired
      {2, false, {}},  // nothing to reclaim
  };
  for (const auto& c : cases) {
    FakeVaultIo io;
    io.add_dir(kRoot);
    ASSERT_TRUE(record_rotation_outbox(
        io, kRoot,
        rotation(c.first_epoch, "gone1", c.first_has_ids ? std::vector<std::string>{"a1", "a2"} : std::vector<std::string>{},
                 {{"p1", "old"}})));
    // Goes through the recording call and not the plain write: recording reads the outbox on disk
    // and merges, whereas a plain write would replace it and lose the first rotation's debts.
    ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(c.first_epoch + 1, "gone2", {"b1"}, {{"p2", "new"}})));
    auto r = read_rotation_outbox(io, kRoot);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->replacement_epoch, c.first_epoch + 1);
    EXPECT_EQ((*r)->removed_person_id_hex, "gone2");
    // The first removal is inherited in all three cases, also where no retirement is: the two
    // debts are carried independently.
    EXPECT_EQ((*r)->inherited_removals, std::vector<std::string>{"gone1"});
    EXPECT_EQ((*r)->inherited_retirements, c.inherited) << c.first_epoch;
    // Packages are replaced, not merged: p1's "old" is gone, and only those of the newest rotation
    // remain to be delivered.
    EXPECT_EQ((*r)->pending, (std::vector<PendingRotationPackage>{{"p2", "new"}}));
    EXPECT_EQ((*r)->reclaim_sync_ids_hex, std::vector<std::string>{"b1"});
  }

  // A third rotation keeps the chain, oldest first.
  FakeVaultIo io;
  io.add_dir(kRoot);
  ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(2, "g1", {"a"}, {})));
  // Removes nobody, so it adds no inherited removal, but it must still pass g1 on to the third
  // record. Its own ids b become the second obligation, while g3 and c belong to the current
  // rotation and are not inherited.
  ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(3, std::nullopt, {"b"}, {})));
  ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(4, "g3", {"c"}, {})));
  auto r = read_rotation_outbox(io, kRoot);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->inherited_removals, std::vector<std::string>{"g1"});
  EXPECT_EQ((*r)->inherited_retirements,
            (std::vector<RetirementObligation>{{1, 2, {"a"}}, {2, 3, {"b"}}}));
}

TEST(RotationOutboxMerge, ANewerRecordOnDiskStaysByteForByte) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(5, "later", {"x"}, {{"p", "k"}})));
  const std::string before = text_of(io);
  // Recording epoch 4 over epoch 5 reports success although nothing is written, so a caller cannot
  // take success to mean that its own record is the one on disk.
  ASSERT_TRUE(record_rotation_outbox(io, kRoot, rotation(4, "earlier", {"y"}, {})));
  EXPECT_EQ(text_of(io), before);

  // A damaged record is never merged over.
  io.add_file(kRoot / "vault.rotation-outbox", "{");
  EXPECT_EQ(record_rotation_outbox(io, kRoot, rotation(6, std::nullopt, {}, {})).error(), SyncDeviceError::Internal);
  EXPECT_EQ(text_of(io), "{");
}

TEST(RotationOutboxRecord, OnlyAVaultWithAnAccountGetsARecord) {
  // Fills the three inputs with seed, seed + 1 and seed + 2, which makes the pairs repeatable.
  // Seeds 1 and 7 give fills 1 to 3 and 7 to 9, so owner and member share no input.
  const auto pair = [](std::uint8_t seed) {
    std::array<std::uint8_t, 64> a{};
    std::array<std::uint8_t, 32> b{}, c{};
    a.fill(seed);
    b.fill(seed + 1);
    c.fill(seed + 2);
    return protocol::person_key::PersonKeyPair::generate_raw(a, b, c);
  };
  const auto owner = pair(1), member = pair(7);
  kelo_core::rng::OsRng rng;
  const std::array<std::uint8_t, 32> group{};
  const auto package = *protocol::person_invite::create_group_package_with_attestation(
      owner, member.public_half(), group, kelo_core::Id16{0xab}, 1, std::nullopt, rng);
  const std::vector<GroupPackageDelivery> deliveries{{"pid", package}};
  const std::vector<std::string> ids{"i1", "i2"};
  // Only the new epoch is passed. The retired one is derived from it, so 1 is recorded as
  // replacement epoch 1 and retired epoch 0.
  const RotationRecordRequest req{deliveries, kelo_core::Id16{0xab}, ids, 1, "removed"};
  for (const char* account : {"", "none", "abcd"}) {
    FakeVaultIo io;
    io.add_dir(kRoot);
    // "none" leaves the vault without any sync state file; the other values are stored as its
    // account hash.
    if (std::string_view(account) != "none") {
      kelo_format::sync_state::SyncState s;
      s.account_hash_hex = account;
      ASSERT_TRUE(kelo_core::plugins::sync::state::write_record(io, kRoot, s));
    }
    // Having no account is not an error: the call succeeds in every case, and only the file's
    // presence tells them apart.
    ASSERT_TRUE(record_rotation_outbox_for_delivery(io, kRoot, req)) << account;
    const bool recorded = std::string_view(account) == "abcd";
    EXPECT_EQ(io.has_file(kRoot / "vault.rotation-outbox"), recorded) << account;
    if (!recorded) continue;
    auto r = read_rotation_outbox(io, kRoot);
    ASSERT_TRUE(r && *r);
    // The hash comes from the request's id, written as 32 hex digits, and not from the "abcd" in
    // the sync state, which only decides whether to record.
    EXPECT_EQ((*r)->account_hash_hex, "ab000000000000000000000000000000");
    EXPECT_EQ((*r)->retired_epoch, 0u);
    EXPECT_EQ((*r)->replacement_epoch, 1u);
    EXPECT_EQ((*r)->reclaim_sync_ids_hex, ids);
    EXPECT_EQ((*r)->removed_person_id_hex, "removed");
    ASSERT_EQ((*r)->pending.size(), 1u);
    EXPECT_EQ((*r)->pending[0].person_id_hex, "pid");
    // Encoded from the same package object, so the expectation needs no fixed bytes for a package
    // made with the system's random source.
    const auto frame = protocol::person_invite::encode_signed_group_package(package);
    EXPECT_EQ((*r)->pending[0].package_b64, kelo::base64::encode(*frame));
  }

  // An unreadable sync state fails the recording before anything is written.
  FakeVaultIo io;
  io.add_dir(kRoot);
  io.add_file(kRoot / "sync-state.json", "not json");
  EXPECT_FALSE(record_rotation_outbox_for_delivery(io, kRoot, req));
  EXPECT_FALSE(io.has_file(kRoot / "vault.rotation-outbox"));
}

}  // namespace rotation_outbox_test
