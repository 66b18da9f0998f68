/*
 * Checks how an actor id from a note's history is turned into a person, a device or an unknown
 * author. The first test runs the parser and the index lookup in memory. The others share a
 * fixture that puts member names, device bindings and a signed roster into a vault directory. They
 * follow one chain: an owner key vouches for the roster, the roster gives the members' keys, those
 * keys verify names and bindings, and a live binding with a live name credits a device. Several
 * tests replace one link and look at who is still credited.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/notes.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_format/note_id.hpp"
#include "member_names_rig.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/cycle/identity_resolver.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/vault/crdt_note_blob.hpp"

namespace identity_resolver_test {

namespace {

using namespace member_names_rig;
namespace ir = kelo_core::plugins::sync::identity_resolver;
namespace db = kelo_core::plugins::device_binding;
using K = ir::ResolvedIdentity::Kind;

const Id kAdaDevice = id_of(0xD1), kBobDevice = id_of(0xD2), kEveDevice = id_of(0xD3), kOwnerDevice = id_of(0xD4),
         kRetiredDevice = id_of(0xD5);
// U+FFFD, the replacement character, in UTF-8. It appears in expected names where the stored name
// holds kRlo, which is U+202E.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kRlo = "\xE2\x80\xAE";

TEST(ResolveRevisionAuthor, ActorsAndTheirAuthors) {
  const struct {
    std::string text;
    std::string expect;  // "none", the actor's hex, or "InvalidActor"
  } actors[] = {
      {"", "none"},
      {std::string(32, '0'), std::string(32, '0')},
      {"D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1", "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1"},
      {std::string(31, 'a'), "InvalidActor"},
      {std::string(33, 'a'), "InvalidActor"},
      {std::string(31, 'a') + "g", "InvalidActor"},
  };
  // The parser has three outcomes: an error, success with no actor, and success with an id. So got
  // is tested before *got, and *got before **got.
  for (const auto& c : actors) {
    auto got = ir::parse_actor_hex(c.text);
    std::string text = !got ? std::string(ir::to_string(got.error())) : *got ? hex(**got) : "none";
    EXPECT_EQ(text, c.expect) << c.text;
    EXPECT_EQ(ir::actor_from_hex(c.text).has_value(), c.text.size() == 32 && c.expect != "InvalidActor") << c.text;
  }

  ir::IdentityIndex index;
  const std::string named = hex(id_of(0x01)), member = hex(id_of(0x02)), blank = hex(id_of(0x03));
  // Device 02 has both a label and a member name and comes out as Person Ada, so the member name
  // wins. Device 03 has a blank label and gets a null name, just like ab, which is not indexed.
  index.device_names = {{named, "Laptop"}, {member, "Phone"}, {blank, ""}};
  index.member_names = {{member, "Ada"}};
  // An earlier id is swapped for the current one before the lookup: actor 04 gives Laptop with
  // code 010101, not 040404.
  index.earlier_ids = {{hex(id_of(0x04)), named}};
  const struct {
    std::optional<Id> actor;
    std::string json;
  } authors[] = {
      {std::nullopt, R"({"kind":"Unknown"})"},
      {Id{}, R"({"kind":"Unknown"})"},
      {id_of(0x02), R"({"kind":"Person","name":"Ada"})"},
      {id_of(0x01), R"({"kind":"Device","name":"Laptop","code":"010101"})"},
      {id_of(0x03), R"({"kind":"Device","name":null,"code":"030303"})"},
      {id_of(0xAB), R"({"kind":"Device","name":null,"code":"ababab"})"},
      {id_of(0x04), R"({"kind":"Device","name":"Laptop","code":"010101"})"},
  };
  for (const auto& a : authors)
    EXPECT_EQ(kelo_core::plugins::snapshots::commands::resolved_identity_json_text(
                  ir::resolve_revision_author(index, a.actor)),
              a.json);
  EXPECT_EQ(ir::to_json_value(ir::ResolveIdentityErrorKind::InvalidActor).dump(), R"({"kind":"InvalidActor"})");
}

// Writes names, bindings and roster to disk and reads them back through the real loaders. The
// helpers keep no result between calls, so a test can replace one file and ask again.
class Attribution : public SharedVault {
 protected:
  // Ada's name holds a right-to-left override; the owner's entry is the
  // owner's removal; Eve signed an entry under Bob's id.
  void usual_files() {
    // Eve signs her own entry under her own id, but the usual roster does not hold her, so it
    // stays unverified. The flag before the name marks a removal.
    write_names({{hex(kOwnerId), name_entry(owner(), kOwnerId, 2, true, "")},
                 {hex(kAdaId), name_entry(ada(), kAdaId, 1, false, "Ada" + kRlo + "x")},
                 {hex(kBobId), name_entry(bob(), kBobId, 4, false, "Bob")},
                 {hex(kEveId), name_entry(eve(), kEveId, 1, false, "Eve")}});
    write_bindings({{hex(kAdaDevice), binding(ada(), kAdaDevice)},
                    {hex(kBobDevice), binding(bob(), kBobDevice)},
                    {hex(kEveDevice), binding(eve(), kEveDevice)},
                    {hex(kOwnerDevice), binding(owner(), kOwnerDevice)},
                    {hex(kRetiredDevice), binding(ada(), kRetiredDevice, 2, true)}});
  }
  // Loads what the given session can verify from the files as they are now; null means no session.
  // A meta file that does not parse and a chain that does not verify both end as nullopt.
  std::optional<ir::AttributionVerifiers> verifiers(const PersonKeyPair* session) {
    const auto meta_bytes = testkit::read_text(root / "vault.meta");
    const auto meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(
        std::span(reinterpret_cast<const std::uint8_t*>(meta_bytes.data()), meta_bytes.size()));
    if (!meta) return std::nullopt;
    return ir::load_verifiers(io, root, session, fixture_vault().group_key, *meta);
  }
  db::DeviceBindingsMap bindings() {
    return *db::read_device_bindings_in_dir(
        io, root, *db::resolve_bindings_from_group_key(io, root, fixture_vault().group_key));
  }
};

// The roster's signer has to be tied to an owner key the reader already holds: the key of the
// owner's own session, or the one in the identity code from the sync state. A member with neither
// gets no verifiers from the same files.
TEST_F(Attribution, TheRosterVerifiesAgainstAnOwnerCandidate) {
  usual_files();
  const auto code = kelo_core::plugins::sync::invite::encode_person_identity_code(kOwnerId, owner().public_half());
  // The owner's device signs the roster; the sync state holds the owner's
  // attestation of it, or one the owner did not sign.
  const auto desk = protocol::device_key::DeviceKeyPair::generate_raw(seeded<32>(50), seeded<32>(51));
  // Gives a JSON member with a leading comma, ready to follow the cursor. The attestation names
  // the owner's fingerprint whoever signs it, so attested(eve()) has to fail on its signature
  // alone.
  const auto attested = [&](const PersonKeyPair& by) {
    kelo_core::rng::OsRng rng;
    const pi::OwnerDeviceAttestation a{hex(kOwnerDevice), *bindings_blob::sign_device_binding_v2(
                                                              by, kOwnerDevice, owner().fingerprint(), 1, false,
                                                              desk.public_half(), rng)};
    std::string json;
    pi::write_attestation_json(json, a);
    return R"(,"owner_device":)" + json;
  };
  const auto by_desk = shared_meta(usual_roster(), owner(), &desk);
  const struct {
    const char* name;
    const PersonKeyPair* session;
    std::optional<std::string> owner_code;
    std::optional<std::vector<std::uint8_t>> meta;  // none: the usual roster
    bool verifies;
    std::string more_state = "";
  } cases[] = {
      {"the owner's attested device", &owner(), std::nullopt, by_desk, true, attested(owner())},
      {"a device attested by another", &owner(), std::nullopt, by_desk, false, attested(eve())},
      {"a device not attested", &owner(), std::nullopt, by_desk, false},
      {"the owner's session", &owner(), std::nullopt, std::nullopt, true},
      {"a member with the owner's code", &ada(), code, std::nullopt, true},
      {"no session, the owner's code", nullptr, code, std::nullopt, true},
      {"a member alone", &ada(), std::nullopt, std::nullopt, false},
      {"a malformed code", &ada(), code.substr(0, code.size() - 1), std::nullopt, false},
      {"signed by another", &owner(), std::nullopt, shared_meta(usual_roster(), eve()), false},
      {"a roster that does not open", &owner(), std::nullopt, fixture_vault().ntv6, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root / "sync-state.json");
    std::string sync_state = R"({"cursor":0)";
    if (c.owner_code) sync_state += R"(,"owner_identity_code":")" + *c.owner_code + R"(")";
    testkit::put_file(root / "sync-state.json", sync_state + c.more_state + "}");
    put_meta(c.meta ? *c.meta : shared_meta(usual_roster()));
    const auto got = verifiers(c.session);
    EXPECT_EQ(got.has_value(), c.verifies) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->owner, owner().public_half()) << c.name;
    EXPECT_EQ(got->roster.members.size(), 3u) << c.name;
    // Names are loaded as stored: the 4 entries include Eve's, though the roster has 3 members.
    // Sorting them out is left to verified_names().
    EXPECT_EQ(got->names.size(), 4u) << c.name;
  }

  // Without an attestation, a device the bindings bind to the owner (the
  // owner's row for it, naming her) is hers: an owner whose device is bound
  // signs the roster with it when she invites.
  kelo_core::rng::OsRng rng;
  // This replaces the usual rows. The new row carries the public half of the desk key, which
  // signed by_desk, and so links the roster's signature to the owner.
  write_bindings({{hex(kOwnerDevice), *bindings_blob::sign_device_binding_v2(owner(), kOwnerDevice, owner().fingerprint(),
                                                                            1, false, desk.public_half(), rng)}});
  testkit::put_file(root / "sync-state.json", R"({"cursor":0})");
  put_meta(by_desk);
  EXPECT_TRUE(verifiers(&owner())) << "the owner's bound device";
  // A row another person signed binds nothing to the owner.
  write_bindings({{hex(kOwnerDevice), *bindings_blob::sign_device_binding_v2(eve(), kOwnerDevice, owner().fingerprint(),
                                                                            1, false, desk.public_half(), rng)}});
  EXPECT_FALSE(verifiers(&owner())) << "a row of another's";
}

TEST_F(Attribution, NamesVerifyUnderTheirMembersKey) {
  usual_files();
  // The entries below are changed in this loaded copy, not on disk, so verified_names() has to
  // check signatures when it is called, not at load.
  auto v = verifiers(&owner());
  ASSERT_TRUE(v);
  // Eve is no member; a key that is not a person id; Bob's name signed by Eve.
  v->names[std::string(31, 'a')] = name_entry(ada(), kAdaId, 1, false, "Ada");
  // Bob is a member and the entry sits under his id, but the key to check it with comes from his
  // roster row, and Eve's signature does not match that.
  v->names[hex(kBobId)] = name_entry(eve(), kBobId, 9, false, "Not Bob");
  const auto names = v->verified_names();
  std::vector<std::string> verified;
  for (const auto& [key, entry] : names.verified) verified.push_back(key);
  // The owner's entry is verified although it is a removal: being verified tells who signed an
  // entry, not that there is a name to show.
  EXPECT_EQ(verified, (std::vector<std::string>{hex(kOwnerId), hex(kAdaId)}));
  EXPECT_EQ(names.unverified, (std::vector<std::string>{hex(kBobId), hex(kEveId), std::string(31, 'a')}));
  // A removal by the owner verifies for anyone, member or not.
  v->names[hex(kEveId)] = name_entry(owner(), kEveId, 2, true, "");
  EXPECT_TRUE(v->verified_names().verified.contains(hex(kEveId)));

  std::string upper = hex(ada().fingerprint());
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(v->member_for_fingerprint(upper), nullptr);
  EXPECT_EQ(v->member_for_fingerprint(upper)->person_id_hex, hex(kAdaId));
  EXPECT_EQ(v->member_for_fingerprint(hex(eve().fingerprint())), nullptr);
}

TEST_F(Attribution, OnlyAVerifiedChainAttributesADevice) {
  usual_files();
  const auto durable = [&] { return ir::durable_attribution_in_dir(state, io, root).names; };
  // Locked, or a personal vault: nothing.
  EXPECT_TRUE(durable().empty());
  // The first argument says whether the vault is shared. With false, the same files and the same
  // owner session still credit nobody.
  unlock(false, &owner(), kOwnerId);
  EXPECT_TRUE(durable().empty());

  unlock(true, &owner(), kOwnerId);
  // Ada's name is shown mended while her stored entry still verifies; Bob's
  // live name attributes his device; the owner's removal and Eve's
  // unverified row attribute nothing.
  using Names = std::map<std::string, std::string>;
  // Two of the five rows are left. Ada's retired device is absent too, since its row is not live.
  // Her name is mended in the result only: changing the stored text would break her signature.
  EXPECT_EQ(durable(), (Names{{hex(kAdaDevice), "Ada" + kFffd + "x"}, {hex(kBobDevice), "Bob"}}));
  EXPECT_TRUE(names_blob::verify_member_name(
      ada().public_half(), kAdaId, mn::read_member_names_in_dir(io, root, *names_key)->at(hex(kAdaId))));

  // A member tombstoned in the roster attributes nothing.
  put_meta(shared_meta(usual_roster(true)));
  EXPECT_EQ(durable(), (Names{{hex(kAdaDevice), "Ada" + kFffd + "x"}}));
  // A member without a person id neither.
  put_meta(shared_meta({roster_row(owner(), kOwnerId, true), roster_row(ada(), std::nullopt), roster_row(bob(), kBobId)}));
  // Ada's key is still in this roster, but her name is filed under a person id, and her row no
  // longer has one to join them.
  EXPECT_EQ(durable(), (Names{{hex(kBobDevice), "Bob"}}));
  // No live row at all.
  write_bindings({{hex(kRetiredDevice), binding(ada(), kRetiredDevice, 2, true)}});
  EXPECT_TRUE(durable().empty());
}

// Unlike the durable map, this view keeps a row for a device whose binding verifies even when
// there is no name to show; the name is then nullopt.
TEST_F(Attribution, TheDeviceAttributionView) {
  usual_files();
  put_meta(shared_meta(usual_roster(true)));
  const auto map = bindings();
  // Without verifiers: no rows, every device unverified, retired ones too.
  EXPECT_EQ(db::to_json_text(ir::device_attribution_view(map, std::nullopt, kAdaDevice)),
            R"({"rows":[],"unverified_device_ids":[")" + hex(kAdaDevice) + R"(",")" + hex(kBobDevice) + R"(",")" +
                hex(kEveDevice) + R"(",")" + hex(kOwnerDevice) + R"(",")" + hex(kRetiredDevice) + R"("]})");

  const auto view = ir::device_attribution_view(map, verifiers(&owner()), kAdaDevice);
  // Bob is tombstoned and the owner's name is removed, so their rows have a person id but no name.
  // The last field marks the device passed in.
  const std::vector<db::DeviceAttributionRow> rows = {
      {hex(kAdaDevice), hex(ada().fingerprint()), hex(kAdaId), "Ada" + kFffd + "x", true},
      {hex(kBobDevice), hex(bob().fingerprint()), hex(kBobId), std::nullopt, false},
      {hex(kOwnerDevice), hex(owner().fingerprint()), hex(kOwnerId), std::nullopt, false},
  };
  EXPECT_EQ(view.rows, rows);
  // The retired device is in neither list: its row verifies, so it is not unverified, but it is
  // not live, so it gets no row.
  EXPECT_EQ(view.unverified_device_ids, std::vector<std::string>{hex(kEveDevice)});
}

// A preference source holding device labels, or failing.
struct FakePrefs : kelo_core::plugins::vault_unlock::PrefsSource {
  bool fail = false;
  std::map<std::string, std::string> labels;
  kelo::Result<protocol::prefs::PrefsView, kelo_core::plugins::vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path&, kelo_core::VaultRuntimeState&, const kelo_format::VaultIo&) override {
    if (fail) return kelo::err(kelo_core::plugins::vault_unlock::PrefsReadErrorKind::InvalidVaultMeta);
    protocol::prefs::PrefsView view;
    view.device_names = labels;
    return view;
  }
};

TEST_F(Attribution, TheCommandAndTheListsThatShowNames) {
  usual_files();
  FakePrefs prefs;
  prefs.labels = {{hex(kAdaDevice), "Ada's laptop"}, {hex(kEveDevice), "Eve's phone"}};
  const auto resolve = [&](std::string_view actor) {
    auto got = ir::resolve_identity_with(host, io, state, prefs, actor);
    return got ? *got : ir::to_json_value(got.error()).dump();
  };
  // Errors in their check order.
  EXPECT_EQ(resolve("not hex"), R"({"kind":"VaultNotUnlocked"})");
  unlock(true, &owner(), kOwnerId);
  // The same text gave VaultNotUnlocked before the unlock: the lock is checked first, so a locked
  // vault tells nothing about the actor.
  EXPECT_EQ(resolve("not hex"), R"({"kind":"InvalidActor"})");
  prefs.fail = true;
  EXPECT_EQ(resolve(hex(kAdaDevice)), R"({"kind":"Prefs"})");
  prefs.fail = false;

  EXPECT_EQ(resolve(""), R"({"kind":"Unknown"})");
  EXPECT_EQ(resolve(hex(kAdaDevice)), R"({"kind":"Person","name":"Ada)" + kFffd + R"(x"})");
  EXPECT_EQ(resolve(hex(kEveDevice)), R"({"kind":"Device","name":"Eve's phone","code":"d3d3d3"})");
  // Upper-case digits name the same device. It is retired and has no label, so neither Ada's name
  // nor a label is found.
  EXPECT_EQ(resolve("D5D5D5D5D5D5D5D5D5D5D5D5D5D5D5D5"), R"({"kind":"Device","name":null,"code":"d5d5d5"})");

  // The device-binding list names a verified member's device.
  testkit::put_file(root / "sync-state.json", R"({"cursor":0,"device_id_hex":")" + hex(kBobDevice) + R"("})");
  auto listed = db::device_bindings_list(env());
  ASSERT_TRUE(listed);
  // The rows are the devices of Ada, Bob and the owner. The retired one is dropped, and Eve's goes
  // to the unverified list.
  ASSERT_EQ(listed->rows.size(), 3u);
  EXPECT_EQ(listed->rows[0].member_name, "Ada" + kFffd + "x");
  EXPECT_EQ(listed->rows[1].member_name, "Bob");
  EXPECT_TRUE(listed->rows[1].is_this_device);
  EXPECT_EQ(listed->unverified_device_ids, std::vector<std::string>{hex(kEveDevice)});

  // The snapshot list: Ada's edit under her name, Eve's under her code.
  namespace cn = kelo_core::plugins::notes::crdt_note;
  const auto note = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  const auto& v = fixture_vault();
  const cn::BlobContext ctx{v.items_key, v.binding_id, note.bytes()};
  auto doc = *protocol::crdt_note_blob::encode_crdt_note_blob(
      v.items_key, v.binding_id, note.bytes(), *cn::encode_note_at_millis("v1", cn::device_actor(kAdaDevice, 0), 1000));
  // Each edit has its own actor and time: Ada's device at 1000 ms, Eve's at 2000 ms. The list puts
  // the newer first, so rows[0] is Eve's and rows[1] Ada's.
  doc = cn::encode_note_edit_at_millis(doc, "v2", cn::device_actor(kEveDevice, 0), ctx, 2000)->blob;
  testkit::put_file(root / "notes" / note.file_name(), std::string(doc.begin(), doc.end()));
  auto rows = kelo_core::plugins::snapshots::commands::snapshot_list(env(), note.to_string());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(kelo_core::plugins::snapshots::commands::resolved_identity_json_text((*rows)[1].resolved_author),
            R"({"kind":"Person","name":"Ada)" + kFffd + R"(x"})");
  EXPECT_EQ((*rows)[0].resolved_author.kind, K::Device);
  EXPECT_EQ((*rows)[0].resolved_author.code, "d3d3d3");
}

// A device that wrote under the vault's lasting writer id before it enrolled
// is one device in the history, before and after.
TEST_F(Attribution, EditsMadeBeforeEnrolmentAreCreditedToTheEnrolledDevice) {
  // The sync state names 6b as the device id and 5a as the writer id. That pair lets actor 5a be
  // credited to 6b, so both actors have to give Laptop, which is filed under 6b alone.
  const Id writer = id_of(0x5A), enrolled = id_of(0x6B);
  testkit::put_file(root / "sync-state.json",
                    R"({"cursor":0,"device_id_hex":")" + hex(enrolled) + R"(","writer_id_hex":")" + hex(writer) + R"("})");
  FakePrefs prefs;
  prefs.labels = {{hex(enrolled), "Laptop"}};
  unlock(true, &owner(), kOwnerId);
  const std::string laptop = R"({"kind":"Device","name":"Laptop","code":"6b6b6b"})";
  EXPECT_EQ(*ir::resolve_identity_with(host, io, state, prefs, hex(writer)), laptop);
  EXPECT_EQ(*ir::resolve_identity_with(host, io, state, prefs, hex(enrolled)), laptop);

  namespace cn = kelo_core::plugins::notes::crdt_note;
  const auto note = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
  const auto& v = fixture_vault();
  const cn::BlobContext ctx{v.items_key, v.binding_id, note.bytes()};
  auto doc = *protocol::crdt_note_blob::encode_crdt_note_blob(
      v.items_key, v.binding_id, note.bytes(), *cn::encode_note_at_millis("v1", cn::device_actor(writer, 0), 1000));
  doc = cn::encode_note_edit_at_millis(doc, "v2", cn::device_actor(enrolled, 0), ctx, 2000)->blob;
  testkit::put_file(root / "notes" / note.file_name(), std::string(doc.begin(), doc.end()));
  auto rows = kelo_core::plugins::snapshots::commands::snapshot_list(env(), note.to_string());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The code is compared and not the name, because the labels above sit in a local source that
  // snapshot_list() is not given.
  for (const auto& row : *rows) EXPECT_EQ(row.resolved_author.code, "6b6b6b") << row.snapshot_uuid;
}

}  // namespace

}  // namespace identity_resolver_test
