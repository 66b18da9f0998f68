// Moving a vault's content to a new items key: the walk's name rules, the
// streamed staging and its clean-up, the publish by rename, a member's
// re-key killed at every write and finished by the unlock's recovery, and
// the smaller steps of the rotation (package addressing, retired ids, the
// sync-plane rebase).
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "crashing_io.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_rig.hpp"

namespace member_removal_test {

namespace {

namespace fs = std::filesystem;
namespace ab = protocol::attachment_blob;
using namespace kelo_core::plugins::sync::member_removal;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;

// This path lives inside FakeVaultIo alone. put_on_disk strips it with lexically_relative and
// hangs the same tree under a temporary directory.
const fs::path kRoot = "/data/vaults/v";
// The three keys differ in every byte. Content moves from kOld to kNew, and kOther seals a blob
// that neither of them opens.
const std::array<std::uint8_t, 32> kOld = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x01);
  return k;
}();
const std::array<std::uint8_t, 32> kNew = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x02);
  return k;
}();
const std::array<std::uint8_t, 32> kOther = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x03);
  return k;
}();
// One key id goes into every seal, every open and the re-key request, so a blob that fails to open
// under one key and opens under another tells the keys apart and nothing else.
const std::array<std::uint8_t, 16> kKeyId = [] {
  std::array<std::uint8_t, 16> k{};
  k.fill(0x04);
  return k;
}();
const Bytes kType = {'a', '/', 'b'};

constexpr std::string_view kNote1 = "0190f5a0-0000-7000-8000-000000000001";
constexpr std::string_view kNote2 = "0190f5a0-0000-7000-8000-000000000002";
constexpr std::string_view kSnap = "0190f5a0-0000-7000-8000-0000000000aa";

// Dereferences the parse result unchecked, so it takes well-formed literals; bad forms go to
// parse_uuid directly.
std::array<std::uint8_t, 16> id_of(std::string_view uuid) { return *parse_uuid(uuid); }
// An id is one byte repeated 32 times, so its file name is that byte's hex repeated: 7 gives
// "0707...07", 64 lower-case characters, the form the walk accepts in attachments.
std::array<std::uint8_t, 32> attachment_id(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}
std::string attachment_name(std::uint8_t b) { return kelo::hex::encode_lower(attachment_id(b)); }

// Seals the same three-byte text in either of the two note formats. put_content uses the CRDT form
// for kNote2 in notes, so a re-key has to handle both.
Bytes note_blob(std::string_view uuid, const std::array<std::uint8_t, 32>& key, bool crdt = false) {
  const Bytes text = {'#', ' ', 'x'};
  if (crdt) return *protocol::crdt_note_blob::encode_crdt_note_blob(key, kKeyId, id_of(uuid), text);
  return *protocol::blob::encode_new_note(key, kKeyId, id_of(uuid), text);
}
Bytes attachment_blob(std::uint8_t b, const std::array<std::uint8_t, 32>& key, std::size_t size = 300) {
  Bytes content(size, b);
  return *ab::encode_attachment_blob_versioned(protocol::aead::AadVersion::V0_2, key, kKeyId, attachment_id(b), kType,
                                               content);
}

// Either format counts as opening, so callers need not know how a file was sealed. The uuid is the
// note's own id, also for snapshots and conflicts, whose file names carry more than that id.
bool note_opens(const Bytes& blob, std::string_view uuid, const std::array<std::uint8_t, 32>& key) {
  return protocol::blob::decode_note(blob, id_of(uuid), key, kKeyId) ||
         protocol::crdt_note_blob::decode_crdt_note_blob(blob, id_of(uuid), key, kKeyId);
}
bool attachment_opens(const Bytes& blob, std::uint8_t b, const std::array<std::uint8_t, 32>& key) {
  return static_cast<bool>(ab::decode_attachment_blob(blob, attachment_id(b), kType, key, kKeyId));
}

// Both keys go with the same key id: the re-key changes the key and leaves the id as it is.
RekeyKeys keys() { return {kKeyId, kOld, kNew}; }

// One file of every kind, all under the old key.
void put_content(FakeVaultIo& io) {
  // Six files over five directories, and the counts of 6 in the staging test depend on it. A
  // snapshot is named note id, two underscores, snapshot id, and is sealed under the note id; a
  // conflict copy adds a number to the note id.
  io.add_file(kRoot / "notes" / (std::string(kNote1) + ".kln"), note_blob(kNote1, kOld));
  io.add_file(kRoot / "notes" / (std::string(kNote2) + ".kln"), note_blob(kNote2, kOld, true));
  io.add_file(kRoot / "attachments" / attachment_name(7), attachment_blob(7, kOld));
  io.add_file(kRoot / "snapshots" / (std::string(kNote1) + "__" + std::string(kSnap) + ".kln"), note_blob(kNote1, kOld));
  io.add_file(kRoot / "conflicts" / (std::string(kNote2) + "-3.kln"), note_blob(kNote2, kOld));
  io.add_file(kRoot / "quarantine" / (std::string(kNote1) + ".kln"), note_blob(kNote1, kOld));
}

// Lists the staged copies still present anywhere under the root, so an empty set means that both
// publishing and clean-up left none behind.
std::set<std::string> staged_names(const FakeVaultIo& io) {
  std::set<std::string> out;
  for (const auto& p : io.file_paths())
    if (p.filename().string().ends_with(".rekeytmp")) out.insert(p.lexically_relative(kRoot).string());
  return out;
}

}  // namespace

TEST(RekeyPlan, NameRulesOfTheFiveDirectories) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  put_content(io);
  // Left alone: the notes transaction's journal, other writers' temporaries,
  // upper-case or short attachment names, names the snapshot parser refuses,
  // and directories.
  for (const std::string& skipped :
       {std::string("notes/.rename-journal"), "notes/" + std::string(kNote1) + ".kln.tmp",
        "notes/" + std::string(kNote1) + ".kln.rekeytmp", "attachments/" + std::string(64, 'A'),
        "attachments/" + std::string(63, 'a'), "snapshots/" + std::string(kNote1) + ".kln", std::string("snapshots/x__y.kln")})
    io.add_file(kRoot / skipped, "junk");
  io.add_dir(kRoot / "notes" / (std::string(kNote2) + ".kln.d"));
  auto plan = plan_content_rekey(io, kRoot);
  ASSERT_TRUE(plan);
  std::set<std::string> targets;
  // The whole set is compared, so a file the walk misses fails the test just as one it should have
  // left alone.
  for (const auto& e : *plan) targets.insert(e.target.lexically_relative(kRoot).string());
  EXPECT_EQ(targets, (std::set<std::string>{"notes/" + std::string(kNote1) + ".kln",
                                            "notes/" + std::string(kNote2) + ".kln", "attachments/" + attachment_name(7),
                                            "snapshots/" + std::string(kNote1) + "__" + std::string(kSnap) + ".kln",
                                            "conflicts/" + std::string(kNote2) + "-3.kln",
                                            "quarantine/" + std::string(kNote1) + ".kln"}));

  // A vault without any of them plans nothing.
  FakeVaultIo empty;
  // The root exists but none of the five directories do. A missing directory counts as empty,
  // unlike one that can't be read, which ends the plan with Io in the next test.
  empty.add_dir(kRoot);
  auto none = plan_content_rekey(empty, kRoot);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// In these directories a stray name is an error and not a skip. A .kln file in notes must have a
// uuid as its stem, and conflicts and quarantine refuse names that notes would pass over, such as
// one with a further suffix.
TEST(RekeyPlan, RefusedNamesEndTheWalkBeforeAnythingIsWritten) {
  const struct {
    std::string file;
    MemberRemovalError error;
  } cases[] = {
      {"notes/not-a-uuid.kln", MemberRemovalError::Invalid},
      {"conflicts/stray.txt", MemberRemovalError::Invalid},
      {"quarantine/" + std::string(kNote1) + ".kln.bak", MemberRemovalError::Invalid},
  };
  for (const auto& c : cases) {
    FakeVaultIo io;
    io.add_dir(kRoot);
    // The good files around the stray one show that a single bad name refuses the whole plan, not
    // just its own entry.
    put_content(io);
    io.add_file(kRoot / c.file, "x");
    auto plan = plan_content_rekey(io, kRoot);
    ASSERT_FALSE(plan) << c.file;
    EXPECT_EQ(plan.error(), c.error);
    EXPECT_EQ(io.count(Op::Write), 0u);
  }
  FakeVaultIo io;
  io.add_dir(kRoot);
  // The next directory read fails with a reason other than absence, so the plan must report it;
  // treating it as empty would leave files behind under the old key.
  io.fail_next(Op::ReadDir, IoFailureKind::PermissionDenied);
  EXPECT_EQ(plan_content_rekey(io, kRoot).error(), MemberRemovalError::Io);
}

TEST(RekeyStaging, EveryCopyIsStagedBesideItsTargetAndPublishedByRename) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  put_content(io);
  // Already moved by an interrupted earlier run: left out.
  io.add_file(kRoot / "attachments" / attachment_name(8), attachment_blob(8, kNew));
  auto plan = plan_content_rekey(io, kRoot);
  ASSERT_TRUE(plan);
  StagedWrites staged;
  ASSERT_TRUE(stage_content_rekey(io, *plan, keys(), staged));
  // Seven files are planned and six staged. The plan gets no keys and goes by names, so it is the
  // staging step that finds attachment 8 already under kNew and leaves it out.
  EXPECT_EQ(staged.targets.size(), 6u);
  EXPECT_EQ(staged_names(io).size(), 6u);
  // Nothing is published before the caller does it.
  EXPECT_TRUE(note_opens(*io.file(kRoot / "notes" / (std::string(kNote1) + ".kln")), kNote1, kOld));
  // Each staged copy must be private from the time it is staged, as the rename then puts that very
  // file in the target's place.
  for (const auto& t : staged.targets) EXPECT_TRUE(io.is_private(rekey_tmp(t)));

  ASSERT_TRUE(publish_all(io, staged));
  EXPECT_TRUE(staged_names(io).empty());
  for (const char* sub : {"notes", "snapshots", "conflicts", "quarantine"})
    for (const auto& p : io.file_paths()) {
      if (p.parent_path() != kRoot / sub) continue;
      const std::string name = p.filename().string();
      // The prefix is enough to pick the id, because snapshot, conflict and quarantine names all
      // begin with the note's uuid, and kNote1 and kNote2 differ in the last digit.
      const std::string_view uuid = name.starts_with(kNote1) ? kNote1 : kNote2;
      EXPECT_TRUE(note_opens(*io.file(p), uuid, kNew)) << p;
      // Failing under kOld shows that the file was really sealed again and did not merely gain a
      // second way in.
      EXPECT_FALSE(note_opens(*io.file(p), uuid, kOld)) << p;
    }
  EXPECT_TRUE(attachment_opens(*io.file(kRoot / "attachments" / attachment_name(7)), 7, kNew));
  EXPECT_TRUE(attachment_opens(*io.file(kRoot / "attachments" / attachment_name(8)), 8, kNew));

  // Walking again finds everything under the new key: nothing to stage.
  StagedWrites again;
  // This is what lets an interrupted run simply be started over: files that already moved are
  // recognised by opening under the new key.
  ASSERT_TRUE(stage_content_rekey(io, *plan_content_rekey(io, kRoot), keys(), again));
  EXPECT_TRUE(again.targets.empty());
}

TEST(RekeyStaging, FailuresRemoveWhatWasStaged) {
  {
    // A blob under neither key.
    FakeVaultIo io;
    io.add_dir(kRoot);
    put_content(io);
    // The foreign blob sits beside six good files. Whatever was staged before it was reached has
    // to go, as content can't be moved in part.
    io.add_file(kRoot / "quarantine" / (std::string(kNote2) + ".kln"), note_blob(kNote2, kOther));
    StagedWrites staged;
    auto r = stage_content_rekey(io, *plan_content_rekey(io, kRoot), keys(), staged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MemberRemovalError::Reseal);
    EXPECT_TRUE(staged_names(io).empty());
    // The list is emptied along with the files. A caller that went on to publish_all would then
    // rename nothing, instead of looking for copies that are gone.
    EXPECT_TRUE(staged.targets.empty());
  }
  {
    // The third of five staged writes fails.
    FakeVaultIo io;
    io.add_dir(kRoot);
    StagedWrites staged;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(stage_one(io, staged, kRoot / ("f" + std::to_string(i)), {1}));
    // Armed after f0 and f1 have been staged, so it hits the write of f2.
    io.fail_next(Op::Write, IoFailureKind::NoSpace);
    auto r = stage_one(io, staged, kRoot / "f2", {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MemberRemovalError::Io);
    EXPECT_TRUE(staged_names(io).empty());
    std::vector<fs::path> removed;
    for (const auto& c : io.calls_of(Op::RemoveFile)) removed.push_back(c.path);
    // The order is part of the check: the earlier copies first, then the temporary of the failed
    // write itself, since a write that runs out of space can leave part of a file.
    EXPECT_EQ(removed, (std::vector<fs::path>{rekey_tmp(kRoot / "f0"), rekey_tmp(kRoot / "f1"),
                                              rekey_tmp(kRoot / "f2")}));
  }
  {
    // A read that fails mid-walk.
    FakeVaultIo io;
    io.add_dir(kRoot);
    put_content(io);
    auto plan = *plan_content_rekey(io, kRoot);
    // The failing read is that of the last planned file, so a walk in plan order has five copies
    // staged by then, and all of them must be removed.
    io.fail_on(Op::Read, plan.back().target, IoFailureKind::Other);
    StagedWrites staged;
    EXPECT_EQ(stage_content_rekey(io, plan, keys(), staged).error(), MemberRemovalError::Io);
    EXPECT_TRUE(staged_names(io).empty());
  }
}

TEST(RekeyPublish, AMissingStagedCopyFailsOnlyItself) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  StagedWrites staged;
  for (const char* n : {"a", "b", "c"}) {
    io.add_file(kRoot / n, "old");
    ASSERT_TRUE(stage_one(io, staged, kRoot / n, {'n', 'e', 'w'}));
  }
  // Takes one staged copy away while its target stays listed in staged, so the rename of b has
  // nothing to move.
  ASSERT_TRUE(io.remove_file(rekey_tmp(kRoot / "b")));
  // The error is reported, yet the publish carries on past b to c and does not take a back. A
  // caller that gets Io may therefore find old and new files side by side.
  EXPECT_EQ(publish_all(io, staged).error(), MemberRemovalError::Io);
  EXPECT_EQ(io.file_text(kRoot / "a"), "new");
  EXPECT_EQ(io.file_text(kRoot / "b"), "old");
  EXPECT_EQ(io.file_text(kRoot / "c"), "new");

  // With nothing staged, publish_all touches the disk not even once and succeeds.
  StagedWrites empty;
  io.clear_calls();
  EXPECT_TRUE(publish_all(io, empty));
  EXPECT_EQ(io.calls().size(), 0u);
}

TEST(RekeySmallParts, StagedNamesAndUuidForms) {
  // The suffix is added after the full name and does not replace the extension. The result no
  // longer ends in .kln, so the walk of notes passes over a leftover copy.
  EXPECT_EQ(rekey_tmp("/v/notes/a.kln"), fs::path("/v/notes/a.kln.rekeytmp"));
  EXPECT_EQ(rekey_tmp("/v/vault.prefs"), fs::path("/v/vault.prefs.rekeytmp"));
  const auto want = id_of(kNote1);
  // Hyphenated, upper-case, plain, braced and urn spellings all give the same 16 bytes. The
  // refused ones below are empty, one digit short, and with a letter outside hex.
  for (const char* form : {"0190f5a0-0000-7000-8000-000000000001", "0190F5A0-0000-7000-8000-000000000001",
                           "0190f5a0000070008000000000000001", "{0190f5a0-0000-7000-8000-000000000001}",
                           "urn:uuid:0190f5a0-0000-7000-8000-000000000001"})
    EXPECT_EQ(parse_uuid(form), want) << form;
  for (const char* bad : {"", "0190f5a0-0000-7000-8000-00000000000", "0190f5a0-0000-7000-8000-00000000000g"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  auto a = random_key(), b = random_key();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::equal(a->span().begin(), a->span().end(), b->span().begin()));
}

// A large attachment is held once: only its head is re-keyed apart.
TEST(RekeyStaging, AnAttachmentKeepsItsBodyByteForByte) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  // One MiB of content, far above the 300 bytes of the other tests, so that the body outweighs the
  // head.
  const Bytes before = attachment_blob(9, kOld, 1 << 20);
  io.add_file(kRoot / "attachments" / attachment_name(9), before);
  StagedWrites staged;
  ASSERT_TRUE(stage_content_rekey(io, *plan_content_rekey(io, kRoot), keys(), staged));
  const Bytes after = *io.file(rekey_tmp(kRoot / "attachments" / attachment_name(9)));
  // Must stop the test on a mismatch, because the comparison below reads as many bytes from after
  // as before holds.
  ASSERT_EQ(after.size(), before.size());
  // The first 112 bytes may change, and from there on nothing may. Together with the open under
  // kNew this shows that moving an attachment does not seal its content again.
  EXPECT_TRUE(std::equal(before.begin() + 112, before.end(), after.begin() + 112));
  EXPECT_TRUE(attachment_opens(after, 9, kNew));
}

// ---- package addressing and retired ids --------------------------------------------------

namespace {

// Fills in the payload and leaves the rest of the package at its defaults. address_packages finds
// the recipient by the fingerprint inside that payload.
protocol::person_invite::SignedGroupPackage package_for(const std::string& fingerprint) {
  protocol::person_invite::GroupPackagePayload payload;
  payload.account_number_hash_hex = std::string(32, '0');
  payload.group_key_epoch = 2;
  payload.recipient_fingerprint_hex = fingerprint;
  payload.wrapped_group_key_hex = "00";
  const auto text = protocol::person_invite::encode_group_package_payload(payload);
  protocol::person_invite::SignedGroupPackage p;
  p.payload_json.assign(text.begin(), text.end());
  return p;
}

}  // namespace

TEST(AddressPackages, ByFirstFingerprintMatchWithAPersonId) {
  protocol::person_invite::GroupRosterPayload roster;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  roster.members.resize(4);
  roster.members[0].fingerprint_hex = a;
  roster.members[0].person_id_hex = "pa";
  roster.members[1].fingerprint_hex = b;  // migrated from a roster without person ids
  roster.members[2].fingerprint_hex = c;
  roster.members[2].person_id_hex = "pc";
  // A second entry with the fingerprint c, so that a match on the last entry instead of the first
  // would give "pc-second".
  roster.members[3].fingerprint_hex = c;
  roster.members[3].person_id_hex = "pc-second";
  unlock_rig::LogCapture log;
  // The packages come in the order c, b, d, a. c goes to "pc", b matches an entry whose person id
  // is empty, d matches no entry, and a goes to "pa". The result keeps the order of the packages,
  // not of the roster.
  auto r = address_packages({package_for(c), package_for(b), package_for(d), package_for(a)}, roster);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].person_id_hex, "pc");
  EXPECT_EQ((*r)[1].person_id_hex, "pa");
  EXPECT_EQ((*r)[1].package.payload_json, package_for(a).payload_json);
  // Two packages are dropped but just one event of this name is logged, and b's fingerprint
  // appears in the log once.
  EXPECT_EQ(log.count_event("rotation_member_unaddressable"), 1u);
  EXPECT_EQ(log.count(b), 1u);

  // A package that can't be parsed fails the whole call, although the one before it is good.
  // Dropping a package is kept for recipients that can't be addressed.
  auto bad = package_for(a);
  bad.payload_json = {'{'};
  EXPECT_EQ(address_packages({package_for(a), bad}, roster).error(), MemberRemovalError::Invalid);
}

TEST(RetiredSyncIds, TheSixSingletonIdsOfTheOldKeyInReclaimOrder) {
  using P = protocol::subkey::GroupPurpose;
  const auto ids = group_rotation_reclaim_sync_ids(kOld);
  // Stops here on a wrong count, since the loop below indexes ids without a bound.
  ASSERT_EQ(ids.size(), 6u);
  std::size_t i = 0;
  for (const P purpose : {P::CatalogSyncId, P::PrefsSyncId, P::ThemesSyncId, P::PersonalDictionarySyncId,
                          P::MemberNamesSyncId, P::DeviceBindingSyncId}) {
    const auto sub = protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(kOld), purpose);
    // An id is the first 16 bytes of the subkey for that purpose, as 32 lower-case hex digits. It
    // follows from the group key alone, so the old key is all that is needed to name what it
    // retires.
    EXPECT_EQ(ids[i++], kelo::hex::encode_lower(sub.span().first<16>()));
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 6u);
  EXPECT_NE(group_rotation_reclaim_sync_ids(kNew), ids);
}

// ---- sync-plane rebase --------------------------------------------------------------------

TEST(SyncPlaneRebase, RetiredIdsBecomeOrphanTombstones) {
  namespace st = kelo_core::plugins::sync::state;
  const auto ids = group_rotation_reclaim_sync_ids(kOld);
  {
    // No device id: untouched.
    FakeVaultIo io;
    io.add_dir(kRoot);
    st::SyncState s;
    // A retired id is present, so there would be work to do; it is the missing device id that
    // stops the rebase.
    s.blobs[ids[0]].version = 4;
    ASSERT_TRUE(st::write_record(io, kRoot, s));
    // write_record has itself written through io, so the calls are cleared before counting those
    // of the rebase.
    io.clear_calls();
    rebase_sync_plane_for_group_rotation(io, kRoot, kOld);
    EXPECT_EQ(io.count(Op::Write), 0u);
  }
  {
    // No sync state at all: nothing written, nothing logged.
    FakeVaultIo io;
    io.add_dir(kRoot);
    unlock_rig::LogCapture log;
    rebase_sync_plane_for_group_rotation(io, kRoot, kOld);
    EXPECT_EQ(io.count(Op::Write), 0u);
    EXPECT_EQ(log.count("sync-plane rebase"), 0u);
  }
  FakeVaultIo io;
  io.add_dir(kRoot);
  st::SyncState s;
  s.device_id_hex = std::string(32, 'd');
  // Two of the six retired ids are known here, and one blob has nothing to do with the group key.
  // Ids that the state never held must not turn into tombstones.
  s.blobs[ids[1]].version = 4;
  s.blobs[ids[5]].version = 9;
  s.blobs["unrelated"].version = 1;
  ASSERT_TRUE(st::write_record(io, kRoot, s));
  rebase_sync_plane_for_group_rotation(io, kRoot, kOld);
  auto after = st::read_sync_state(io, kRoot);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->blobs.size(), 1u);
  EXPECT_TRUE(after->blobs.contains("unrelated"));
  ASSERT_EQ(after->pending_orphan_tombstones.size(), 2u);
  const auto& t = after->pending_orphan_tombstones;
  EXPECT_EQ(t[0].blob_id_hex, ids[1]);
  // The version last known for the blob moves over as the tombstone's base version: 4 stays 4, and
  // 9 stays 9 below. The tombstones follow the reclaim order, ids[1] before ids[5].
  EXPECT_EQ(t[0].base_version, 4u);
  EXPECT_EQ(t[1].blob_id_hex, ids[5]);
  EXPECT_EQ(t[1].base_version, 9u);
  // 48 hex digits are 24 bytes, and each tombstone gets a nonce of its own.
  EXPECT_EQ(t[0].content_nonce_hex.size(), 48u);
  EXPECT_TRUE(kelo::hex::is_lower_hex(t[0].content_nonce_hex));
  EXPECT_NE(t[0].content_nonce_hex, t[1].content_nonce_hex);

  // None of the ids known any more: nothing written; a failing write only
  // warns.
  io.clear_calls();
  rebase_sync_plane_for_group_rotation(io, kRoot, kOld);
  EXPECT_EQ(io.count(Op::Write), 0u);
  // s is still the state from before the rebase. Writing it back restores the retired ids and adds
  // one more, so the next call has something to write again.
  s.blobs[ids[2]].version = 1;
  ASSERT_TRUE(st::write_record(io, kRoot, s));
  unlock_rig::LogCapture log;
  // Armed after write_record, or it would fail the set-up instead. The rebase hands no error to
  // its caller, so the log line is where the failure shows.
  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  rebase_sync_plane_for_group_rotation(io, kRoot, kOld);
  EXPECT_EQ(log.count("sync-plane rebase state write failed"), 1u);
}

// ---- a member's re-key, killed at every write ----------------------------------------------

namespace {

// The vault I/O of one process: made after a fork, never before it, so
// the child forks from a process without pool threads.
struct Disk {
  // Declared before io, which is built on it; members are destroyed in reverse order, so the
  // runtime outlives the I/O that uses it.
  kelo::runtime::Runtime rt{{1, 2}};
  kelo_format::StdVaultIo io{rt};
};

// Builds the tree in a fake and copies it out with plain file calls, so that no Disk, and no
// thread of its pool, exists before the fork.
void put_on_disk(const fs::path& root) {
  FakeVaultIo staging;
  put_content(staging);
  for (const auto& p : staging.file_paths()) {
    fs::create_directories((root / p.lexically_relative(kRoot)).parent_path());
    const Bytes b = *staging.file(p);
    testkit::put_file(root / p.lexically_relative(kRoot), std::string(b.begin(), b.end()));
  }
  testkit::put_file(root / "vault.meta", "META");
}

// Which key every content file opens under: "old", "new" or "mixed".
std::string key_set(const fs::path& root) {
  // Collects one verdict per content file and answers with it if all agree. Five files under the
  // new key and one under the old give two verdicts, hence "mixed"; so does a tree without content
  // files.
  std::set<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const auto rel = e.path().lexically_relative(root);
    const std::string dir = rel.parent_path().string();
    const std::string name = rel.filename().string();
    const auto text = testkit::read_text(e.path());
    const Bytes b(text.begin(), text.end());
    if (dir == "attachments") {
      // The id is fixed at 7 because put_content writes just that attachment. A second one would
      // need its id taken from the file name.
      seen.insert(attachment_opens(b, 7, kNew) ? "new" : attachment_opens(b, 7, kOld) ? "old" : "none");
    } else if (dir == "notes" || dir == "snapshots" || dir == "conflicts" || dir == "quarantine") {
      // Files directly in the root, such as vault.meta and the journal, have an empty dir and are
      // not judged.
      const std::string_view uuid = name.starts_with(kNote1) ? kNote1 : kNote2;
      seen.insert(note_opens(b, uuid, kNew) ? "new" : note_opens(b, uuid, kOld) ? "old" : "none");
    }
  }
  return seen.size() == 1 ? *seen.begin() : "mixed";
}

bool leftovers(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto n = e.path().filename().string();
    if (n.ends_with(".rekeytmp") || n == ".rekey-journal") return true;
  }
  return false;
}

}  // namespace

TEST(MemberRekey, KilledAfterEveryWriteEndsOldOrNewAfterTheRecovery) {
  bool finished = false;
  // k is the number of the call at which the child dies, starting from 0. The loop ends with the
  // first k that the child outlives, and 64 merely bounds it.
  for (int k = 0; !finished && k < 64; ++k) {
    testkit::TempDir tmp;
    const fs::path root = tmp.path();
    put_on_disk(root);
    const Bytes meta = {'M', 'E', 'T', 'A'};
    // The child counts in its own copy after the fork; the parent's stays at 0.
    int mutating = 0;
    bool journal_written = false;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Disk child_disk;
      crashing_io::CrashingIo io(child_disk.io, [&](Op, const fs::path&) { return mutating++ == k; });
      // 5 is the epoch looked for in the content epoch below. The child leaves through _exit, so
      // that it neither returns into the test loop nor runs the parent's exit handlers.
      const MemberRekeyRequest req{kKeyId, kOld, kNew, 5, meta};
      ::_exit(member_rekey_inner(io, root, req) ? 0 : 1);
    }
    const int exit_code = crashing_io::wait_for_child(child);
    finished = exit_code == 0;
    if (!finished) {
      // Tells the intended kill from a re-key that returned an error, which exits with 1 and would
      // otherwise pass for a crash.
      ASSERT_EQ(exit_code, crashing_io::kCrashStatus) << k;
    }
    // Has to be read before the recovery, which clears the journal away. Once it exists the move
    // is decided and must end under the new key; a child that finished has removed it already,
    // hence the separate test for finished below.
    journal_written = fs::exists(root / ".rekey-journal");
    // Made after this round's fork and destroyed at the end of the round, so the next fork again
    // starts without pool threads.
    Disk d;

    // The unlock's recovery, then the state it leaves.
    const auto outcome = kelo_core::plugins::vault_unlock::recover_pending_rekey(d.io, root);
    EXPECT_NE(outcome.kind, kelo_core::plugins::vault_unlock::RekeyOutcome::Kind::Failed) << k;
    const std::string keys_now = key_set(root);
    EXPECT_NE(keys_now, "mixed") << k;
    EXPECT_FALSE(leftovers(root)) << k;
    EXPECT_EQ(testkit::read_text(root / "vault.meta"), "META") << k;
    if (journal_written || finished) {
      EXPECT_EQ(keys_now, "new") << k;
    }
    auto epoch = kelo_core::plugins::sync::state::read_content_epoch(d.io, root);
    ASSERT_TRUE(epoch);
    // Without a journal the old content stands and the epoch must be unset, or the next unlock
    // would take the vault as already moved. For new content after a kill the epoch is left
    // unchecked, as the kill may fall on either side of its write.
    if (keys_now == "old") {
      EXPECT_FALSE(*epoch) << k;  // the next unlock re-keys again
      // ...and that second run completes.
      const MemberRekeyRequest req{kKeyId, kOld, kNew, 5, meta};
      ASSERT_TRUE(member_rekey_inner(d.io, root, req)) << k;
      EXPECT_EQ(key_set(root), "new") << k;
    } else if (finished) {
      EXPECT_EQ(*epoch, std::optional<std::uint64_t>(5)) << k;
    }
  }
  // Fails if the bound of 64 ran out first, in which case the later writes would not have been
  // tried.
  EXPECT_TRUE(finished);
}

TEST(MemberRekey, NothingToMoveWritesOnlyTheEpoch) {
  FakeVaultIo io;
  io.add_dir(kRoot);
  // The note is already under kNew, so nothing is staged and no journal is needed, but the epoch
  // must still be recorded.
  io.add_file(kRoot / "notes" / (std::string(kNote1) + ".kln"), note_blob(kNote1, kNew));
  const Bytes meta = {'M'};
  ASSERT_TRUE(member_rekey_inner(io, kRoot, {kKeyId, kOld, kNew, 3, meta}));
  EXPECT_FALSE(io.has_file(kRoot / ".rekey-journal"));
  EXPECT_EQ(*kelo_core::plugins::sync::state::read_content_epoch(io, kRoot), std::optional<std::uint64_t>(3));
  // With no content to move, the write that fails is that of the epoch. It fails the whole re-key
  // and is not just logged, unlike a failed write in the sync-plane rebase.
  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(member_rekey_inner(io, kRoot, {kKeyId, kOld, kNew, 4, meta}).error(), MemberRemovalError::Io);
}

}  // namespace member_removal_test
