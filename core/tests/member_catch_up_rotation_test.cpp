// The owner's own rotation on one device, the member's catch-up on another:
// the member's copy of the shared vault, its credential sealed before the
// rotation, the package the owner's rotation addressed to the member put on
// the fake server, then the member's password unlock.
#include <gtest/gtest.h>

#include "b2b_rig.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "member_rotation_rig.hpp"
#include "member_unlock_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/blob.hpp"
#include "vault_meta_hash.hpp"

namespace member_catch_up_rotation_test {

namespace {

namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace mus = sync::member_unlock_store;
namespace pi = protocol::person_invite;
namespace v02 = protocol::vault_meta_v0_2;
namespace b2b = kelo_core::plugins::vault_migrate::b2b;
using namespace member_unlock_rig;
using unlock_rig::kVaultA;
using member_rotation_rig::keys_of;
using member_rotation_rig::member_row;
using member_rotation_rig::owner;
using member_rotation_rig::read_file;
using Keys = member_rotation_rig::MetaKeys;

// This one id goes into the migration, the owner's identity code that the member's device pins,
// and the owner's person session. The three have to name the same person, so change it here and
// not at a single use.
const kelo_core::Id16 kOwnerPersonId = filled<16>(0x31);
const std::string kPassword = "the member's own password";
// The same text serves as the note's file name and, parsed, as the id sealed with its content, so
// the path and the id passed to decode_note stay in step.
constexpr std::string_view kNote = "0190f5a0-0000-7000-8000-000000000007";

// The parse result is dereferenced without a check, so kNote has to remain a well-formed
// vault-style id.
std::array<std::uint8_t, 16> note_id() { return kelo_core::VaultId::parse(kNote)->bytes(); }
fs::path note_path(const fs::path& root) { return root / "notes" / (std::string(kNote) + ".kln"); }
// The owner's shared vault at epoch 1 with this member and one more, and a
// note; its keys come back.
Keys make_shared_vault(const kelo_format::VaultIo& io, const fs::path& root) {
  // The vault starts as a plain owner vault and is then migrated in place, so the group key and
  // the first roster come from the real migration and not from hand-built bytes.
  b2b_rig::put_owner_vault(root, b2b_rig::all_singletons());
  const b2b::MigrationInputs in{vault().root_key, vault().items_key, owner(), kOwnerPersonId, "Ada", nullptr};
  EXPECT_TRUE(b2b::migrate_owner_vault_to_ntv6(io, root, in));
  const Bytes meta = read_file(root / "vault.meta");
  const Keys k = keys_of(meta);
  // The roster sits sealed inside the metadata and signed inside the seal. Adding rows therefore
  // means opening, verifying, editing, signing again and sealing again, in that order; an edited
  // payload under the old signature would not verify.
  auto tail = *v02::parse_vault_meta_ntv6(meta);
  const protocol::subkey::GroupKey group(k.group);
  auto signed_roster = pi::open_group_roster(group, vault().account_hash.bytes, 1, tail.sealed_group_roster);
  auto payload = *pi::verify_group_roster(owner().public_half(), {}, *signed_roster, vault().account_hash.bytes);
  // Both rows are built from the epoch 1 keys in `k`. The second member is there to be removed
  // later, which leaves the first as the one the rotation has to reach.
  payload.members.push_back(member_row(member_pair(), kMemberId, k));
  payload.members.push_back(member_row(other_pair(), kOtherId, k));
  kelo_core::rng::OsRng rng;
  auto resigned = pi::sign_group_roster(owner(), payload, rng);
  // Sealed with the same group key, account hash and epoch 1 that opened it above. The rest of the
  // tail is untouched, so the keys in `k` still describe the file once it is written back.
  tail.sealed_group_roster = *pi::seal_group_roster(group, vault().account_hash.bytes, 1, filled<24>(0x91), *resigned);
  const Bytes with_members = *v02::serialize_vault_meta_ntv6(tail);
  testkit::put_file(root / "vault.meta", std::string(with_members.begin(), with_members.end()));
  fs::create_directories(root / "notes");
  const Bytes text = {'#', ' ', 'r'};
  // Sealed under the epoch 1 items key and its id. Whether this note opens under the old or the
  // new items key is how the tests tell if content has moved.
  const auto note = *protocol::blob::encode_new_note(k.items, k.items_key_id, note_id(), text);
  testkit::put_file(note_path(root), std::string(note.begin(), note.end()));
  // Records that the content on disk is at epoch 1. The tests later expect 2 here, so without this
  // starting mark they could not show the step from one to the other.
  EXPECT_TRUE(sync::state::write_content_epoch(io, root, 1));
  return k;
}

constexpr std::string_view kStrayNote = "0190f5a0-0000-7000-8000-000000000008";

// `stray`: the member also holds a copy pulled under a key it was never
// given (an epoch it skipped), which no package can move.
void follow_the_owners_rotation(bool stray) {
  // Each rig has its own disk and session state. What passes between the two devices is only what
  // the test copies or sends through `srv`.
  unlock_rig::Rig owner_device;
  unlock_rig::Rig member_device;
  Server srv;
  const fs::path owner_root = owner_device.root();
  const fs::path member_root = member_device.root();
  const Keys before = make_shared_vault(owner_device.disk, owner_root);

  // The member's device as an accept left it: the vault's files, the
  // credential at epoch 1, the owner's code pinned.
  fs::create_directories(member_root.parent_path());
  // The parent is created first because the recursive copy makes the target directory itself but
  // not the directories above it. The note arrives still sealed under the epoch 1 items key.
  fs::copy(owner_root, member_root, fs::copy_options::recursive);
  // The keys the password will unlock are the old ones, and the closing 1 is their epoch. After
  // the unlock the envelope is expected to say 2, which shows that the credential was sealed
  // again.
  const mus::MemberSealKeys sealed{kVaultA.bytes(), vault().account_hash.bytes, before.items_key_id, id16(kMemberId),
                                   before.group,    before.items,               member_pair(),       1};
  ASSERT_TRUE(mus::write_member_unlock_password(member_device.disk, member_root, sealed, unlock_fixtures::kTestKdf,
                                                kPassword));
  sync::state::SyncState s;
  s.account_hash_hex = account_hex();
  // Built from the same person id and key pair that the owner's session uses below, so the package
  // signed during the rotation matches the owner pinned on this device.
  s.owner_identity_code = sync::invite::encode_person_identity_code(kOwnerPersonId, owner().public_half());
  ASSERT_TRUE(sync::state::write_record(member_device.disk, member_root, s));
  enrol_member(member_device, srv);

  // The owner removes the other member; its package for this member goes
  // to the server, its new vault.meta to the member's device.
  {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(before.items);
    v.root_key = kelo_core::Key32(vault().root_key);
    v.group_key = kelo_core::Key32(before.group);
    v.binding_id = before.items_key_id;
    // The digest is taken from vault.meta as it stands before the rotation rewrites it, so the
    // opened slot describes the file its keys belong to.
    v.meta_sha256 = kelo_core::vault_meta_hash::vault_meta_sha256(read_file(owner_root / "vault.meta"));
    ASSERT_TRUE(owner_device.state.set_unlocked_locking_others(kVaultA, std::move(v), owner_device.state.lock_ticket()));
    ASSERT_TRUE(owner_device.state.install_person_session_if_generation(
        {std::nullopt, kelo_core::copy_key_pair(owner()), kOwnerPersonId, std::nullopt},
        owner_device.state.person_session_generation()));
  }
  // The member to remove is named by the lowercase hex of its key fingerprint, not by its person
  // id. The package, by contrast, is addressed by person id, as the checks below show.
  auto rotated = sync::member_removal::rotate_group_from_host(
      owner_device.env(), {kelo::hex::encode_lower(other_pair().fingerprint()), owner(), nullptr});
  ASSERT_TRUE(rotated);
  // Two members were added to the roster and one is removed, so exactly one package is left to
  // address, and it must be for kMemberId.
  ASSERT_EQ(rotated->deliveries.size(), 1u);
  ASSERT_EQ(rotated->deliveries[0].person_id_hex, kMemberId);
  const auto frame = pi::encode_signed_group_package(rotated->deliveries[0].package);
  {
    auto t = sync::http_transport::build_transport(srv.s.endpoint());
    ASSERT_TRUE(pa::post_group_package_request(**t, srv.owner_member_token, account_hex(), kMemberId, rotated->epoch,
                                               *frame));
  }
  // Only vault.meta is replaced. The member now has metadata at epoch 2 beside a note and a
  // credential at epoch 1, which is the gap the unlock has to close. The overwrite option is
  // needed because the earlier copy already put a file there.
  fs::copy_file(owner_root / "vault.meta", member_root / "vault.meta", fs::copy_options::overwrite_existing);
  const Keys after = keys_of(read_file(member_root / "vault.meta"));
  ASSERT_EQ(after.epoch, 2u);
  const fs::path stray_path = member_root / "notes" / (std::string(kStrayNote) + ".kln");
  Bytes stray_bytes;
  if (stray) {
    // The note carries the old items key id but is sealed under a different key, 32 bytes of 0x77.
    // Its id alone therefore does not give it away; it fails only when the old key is tried on it.
    stray_bytes = *protocol::blob::encode_new_note(filled<32>(0x77), before.items_key_id,
                                                   kelo_core::VaultId::parse(kStrayNote)->bytes(), Bytes{'#', ' ', 's'});
    testkit::put_file(stray_path, std::string(stray_bytes.begin(), stray_bytes.end()));
  }

  const auto services = member_device.nb.services();
  // The password opens a credential holding epoch 1 keys, and the posted package has to supply the
  // step to epoch 2. In the stray case the call must still succeed although one note cannot be
  // moved.
  auto unlocked = pa::unlock_member_vault_with_password_from_host(member_device.env(), {nullptr, &services},
                                                                  kelo::SecretString(kPassword), kVaultA);
  ASSERT_TRUE(unlocked) << sync::to_string(unlocked.error());
  EXPECT_TRUE(protocol::blob::decode_note(read_file(note_path(member_root)), note_id(), after.items, after.items_key_id));
  if (stray) {
    // Compared byte for byte: a copy that cannot be opened has to stay exactly as it was, neither
    // dropped nor rewritten.
    EXPECT_EQ(read_file(stray_path), stray_bytes);
  }
  EXPECT_EQ(mus::read_envelope(member_device.disk, member_root)->group_key_epoch, 2u);
  EXPECT_EQ(*sync::state::read_content_epoch(member_device.disk, member_root), std::optional<std::uint64_t>(2));
  const auto guard = member_device.state.slot_read_active();
  EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, after.group));
  // Following a rotation gives a member the new group and items keys but never the root key, which
  // stays with the owner.
  EXPECT_FALSE(guard->unlocked()->root_key);
}

TEST(MemberCatchUpRotation, TheMemberFollowsTheOwnersRotation) {
  for (const bool stray : {false, true}) {
    SCOPED_TRACE(stray ? "with a copy under a key it never held" : "every copy under its own key");
    // An ASSERT that fails inside the helper returns from the helper only, so the second case
    // still runs; the trace text tells which case a failure belongs to.
    follow_the_owners_rotation(stray);
  }
}

// A member that stays unlocked across the owner's removal of another
// member: its cycle's finish fetches the package, takes the served
// vault.meta, moves its content to the new items key and holds the new keys,
// without waiting for the next unlock.
TEST(MemberCatchUpRotation, AnUnlockedMemberAdoptsTheRotationWhenItsCycleFinishes) {
  unlock_rig::Rig owner_device;
  unlock_rig::Rig member_device;
  Server srv;
  kelo_core::plugins::live::LiveSessionRegistry live;
  const fs::path owner_root = owner_device.root();
  const fs::path member_root = member_device.root();
  const Keys before = make_shared_vault(owner_device.disk, owner_root);
  fs::create_directories(member_root.parent_path());
  fs::copy(owner_root, member_root, fs::copy_options::recursive);
  const mus::MemberSealKeys sealed{kVaultA.bytes(), vault().account_hash.bytes, before.items_key_id, id16(kMemberId),
                                   before.group,    before.items,               member_pair(),       1};
  ASSERT_TRUE(mus::write_member_unlock_password(member_device.disk, member_root, sealed, unlock_fixtures::kTestKdf,
                                                kPassword));
  sync::state::SyncState s;
  s.account_hash_hex = account_hex();
  s.owner_identity_code = sync::invite::encode_person_identity_code(kOwnerPersonId, owner().public_half());
  ASSERT_TRUE(sync::state::write_record(member_device.disk, member_root, s));
  ASSERT_TRUE(sync::token_store::FileTokenStore::store(member_device.disk, member_root,
                                                       std::vector<std::uint8_t>(32, 0x5a)));
  enrol_member(member_device, srv);
  // The slot is opened directly with the epoch 1 keys and no password unlock, so the credential on
  // disk is left at epoch 1 for the last part of the test.
  open_member_slot(member_device.state, kVaultA, before.group, before.items);
  const sync::cycle::CycleEnv member_env{member_device.rt, member_device.host, member_device.disk,
                                         member_device.state, member_device.hooks, live};
  const auto& steps = sync::cycle::default_finish_steps();
  // Puts a device's current vault.meta on the server. It is called again after the rotation, so
  // the server then serves the epoch 2 file. An ASSERT failing in here leaves only the lambda, not
  // the test.
  const auto serve_meta = [&](const fs::path& root) {
    const Bytes meta = read_file(root / "vault.meta");
    ASSERT_TRUE(srv.s.command("provision", nlohmann::json({{"account", account_hex()},
                                                           {"vault_meta_b64", kelo::base64::encode(meta)}})
                                               .dump())
                    .ok);
  };
  serve_meta(owner_root);
  // Nothing newer on the server: nothing moves.
  EXPECT_EQ(steps.adopt_member_rotation(member_env), std::nullopt);
  EXPECT_EQ(read_file(member_root / "vault.meta"), read_file(owner_root / "vault.meta"));

  // The owner removes the other member and publishes the new epoch.
  {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(before.items);
    v.root_key = kelo_core::Key32(vault().root_key);
    v.group_key = kelo_core::Key32(before.group);
    v.binding_id = before.items_key_id;
    v.meta_sha256 = kelo_core::vault_meta_hash::vault_meta_sha256(read_file(owner_root / "vault.meta"));
    ASSERT_TRUE(owner_device.state.set_unlocked_locking_others(kVaultA, std::move(v), owner_device.state.lock_ticket()));
    ASSERT_TRUE(owner_device.state.install_person_session_if_generation(
        {std::nullopt, kelo_core::copy_key_pair(owner()), kOwnerPersonId, std::nullopt},
        owner_device.state.person_session_generation()));
  }
  auto rotated = sync::member_removal::rotate_group_from_host(
      owner_device.env(), {kelo::hex::encode_lower(other_pair().fingerprint()), owner(), nullptr});
  ASSERT_TRUE(rotated);
  ASSERT_EQ(rotated->deliveries.size(), 1u);
  // Read from the owner's copy, since this test never copies the new vault.meta across by hand.
  // The member has to get it from the server.
  const Keys after = keys_of(read_file(owner_root / "vault.meta"));
  ASSERT_EQ(after.epoch, 2u);
  serve_meta(owner_root);

  // The package is not there yet: the member waits, still on its old keys.
  EXPECT_EQ(steps.adopt_member_rotation(member_env), std::nullopt);
  {
    // A finish that waits and one that adopts both return nullopt, so the held group key is what
    // tells them apart.
    const auto guard = member_device.state.slot_read_active();
    EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, before.group));
  }
  const auto frame = pi::encode_signed_group_package(rotated->deliveries[0].package);
  {
    auto t = sync::http_transport::build_transport(srv.s.endpoint());
    ASSERT_TRUE(pa::post_group_package_request(**t, srv.owner_member_token, account_hex(), kMemberId, rotated->epoch,
                                               *frame));
  }

  // A re-key that fails (here the disk refuses the note's re-keyed copy)
  // leaves the open vault on the keys its content is still sealed under;
  // the next finish moves it.
  {
    kelo_format::testing::FaultyVaultIo faulty(member_device.disk);
    // The path must equal the temporary name the re-key writes for this note. With any other name
    // the fault would not fire, the adoption would go through and the checks below would fail.
    faulty.fail_on(kelo_format::testing::Op::Write, note_path(member_root).string() + ".rekeytmp",
                   kelo_format::IoFailureKind::NoSpace);
    const sync::cycle::CycleEnv failing{member_device.rt,    member_device.host,  faulty,
                                        member_device.state, member_device.hooks, live};
    // A failure is reported as a value, unlike the wait above. Slot and note are then checked
    // together, because new keys in the slot over a note still sealed under the old one would
    // leave it unreadable.
    EXPECT_NE(steps.adopt_member_rotation(failing), std::nullopt);
    const auto guard = member_device.state.slot_read_active();
    EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, before.group));
    EXPECT_TRUE(unlock_rig::same(guard->unlocked()->items_key, before.items));
    EXPECT_TRUE(protocol::blob::decode_note(read_file(note_path(member_root)), note_id(), before.items,
                                            before.items_key_id));
  }

  // The same step with the working disk. As nullopt alone could also mean waiting, the checks that
  // follow look at the file, the note, the content epoch, the baseline and the slot.
  EXPECT_EQ(steps.adopt_member_rotation(member_env), std::nullopt);
  EXPECT_EQ(read_file(member_root / "vault.meta"), read_file(owner_root / "vault.meta"));
  EXPECT_TRUE(protocol::blob::decode_note(read_file(note_path(member_root)), note_id(), after.items, after.items_key_id));
  EXPECT_EQ(*sync::state::read_content_epoch(member_device.disk, member_root), std::optional<std::uint64_t>(2));
  // The baseline is the lowercase hex SHA-256 of the adopted vault.meta, so it has to move along
  // with the file from the epoch 1 digest to that of epoch 2.
  EXPECT_EQ(sync::state::read_sync_state(member_device.disk, member_root)->meta_baseline_hex,
            kelo::hex::encode_lower(kelo_core::vault_meta_hash::vault_meta_sha256(read_file(owner_root / "vault.meta"))));
  {
    const auto guard = member_device.state.slot_read_active();
    ASSERT_TRUE(guard->unlocked());
    EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, after.group));
    EXPECT_TRUE(unlock_rig::same(guard->unlocked()->items_key, after.items));
    EXPECT_FALSE(guard->unlocked()->root_key);
  }
  // Once adopted, the next finish has nothing to do.
  EXPECT_EQ(steps.adopt_member_rotation(member_env), std::nullopt);
  // The credential, still at its own epoch, catches up at the next unlock.
  lock_member(member_device.state, member_device.hooks);
  const auto services = member_device.nb.services();
  // Here the credential is at epoch 1 while the content is already at 2, the reverse of a re-key
  // still to be done. The unlock must bring the credential up to 2 and leave the note readable
  // under the new items key.
  ASSERT_TRUE(pa::unlock_member_vault_with_password_from_host(member_device.env(), {nullptr, &services},
                                                              kelo::SecretString(kPassword), kVaultA));
  EXPECT_EQ(mus::read_envelope(member_device.disk, member_root)->group_key_epoch, 2u);
  EXPECT_TRUE(protocol::blob::decode_note(read_file(note_path(member_root)), note_id(), after.items, after.items_key_id));
}

}  // namespace

}  // namespace member_catch_up_rotation_test
