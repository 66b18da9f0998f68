// The member list of the open vault: a shared vault's verified group roster
// joined with the verified member names, a personal vault's local roster,
// the refusals, and the row mappings with their name rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_net.hpp"
#include "member_invite_rig.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/groups/roster_list.hpp"

namespace sync_roster_list_test {

namespace {

using namespace member_invite_rig;
namespace rl = kelo_core::plugins::sync::roster_list;
namespace roster = kelo_core::plugins::sync::roster;
using kelo_core::plugins::sync::SyncDeviceError;

// Tests open a vault with a chosen roster, session person and names store, run the command and
// compare its JSON. A member's listing also needs the owner's identity code in sync-state.json,
// because the roster is checked against the owner's key; put_owner_code supplies it.
class RosterList : public GroupVault {
 protected:
  // A refusal passes through with the command's own error, so Refusals can compare codes.
  // nlohmann::json sorts object keys, which means key order is lost here;
  // GroupRowsAreWrittenWholeInKeyOrder parses into ordered_json to check it.
  kelo::Result<nlohmann::json, SyncDeviceError> list() {
    auto text = kelo_core::plugins::sync::commands::sync_list_roster(env());
    if (!text) return kelo::err(text.error());
    return nlohmann::json::parse(*text);
  }
  // Rows as "fingerprint-of-whom:name_state:display_name".
  static std::vector<std::string> rows(const nlohmann::json& view) {
    std::vector<std::string> out;
    for (const auto& r : view["members"]) {
      const auto fp = r["fingerprint_hex"].get<std::string>();
      // The last branch takes whatever is left, so a fingerprint belonging to none of the four
      // people would also be reported as "eve". The first test covers this by comparing her real
      // fingerprint with is_self.
      const std::string who = fp == hex(owner().fingerprint()) ? "owner"
                              : fp == hex(ada().fingerprint()) ? "ada"
                              : fp == hex(bob().fingerprint()) ? "bob"
                                                               : "eve";
      out.push_back(who + ":" + r["name_state"].get<std::string>() + ":" + r["display_name"].get<std::string>());
    }
    return out;
  }
  // The file is written whole, with a cursor and the code as its only keys. Without the code a
  // member's listing ends in BadRequest, as the second case of Refusals shows.
  void put_owner_code() {
    const auto code = kelo_core::plugins::sync::invite::encode_person_identity_code(kOwnerId, owner().public_half());
    testkit::put_file(root / "sync-state.json", nlohmann::json{{"cursor", 0}, {"owner_identity_code", code}}.dump());
  }
};

// Owners first, tombstones left out, names only where their entries verify
// (a removal and a forged entry show none), the caller found through the
// session's id, and the epoch of the verified roster.
TEST_F(RosterList, ListsTheVerifiedRosterWithVerifiedNames) {
  // Bob's row is a tombstone in this roster. Eve's row is added without a person id, so her name
  // can only be found through the session's id, kEveId, given to open below.
  auto members = usual_roster(true);
  members.push_back(roster_row(eve(), std::nullopt));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  open(group_meta(Gen::Ntv8, members), false, &eve(), kEveId);
  put_owner_code();
  // Four outcomes come from one store. Ada's entry is made with her own keys and verifies; the
  // owner's is made with Eve's keys and does not. Eve's name ends in U+202E, a right-to-left
  // override, which must come out as U+FFFD. Bob's entry must not bring his removed row back.
  write_names({{hex(kAdaId), name_entry(ada(), kAdaId, 1, false, "Ada")},
               {hex(kOwnerId), name_entry(eve(), kOwnerId, 1, false, "Not the owner")},
               {hex(kEveId), name_entry(eve(), kEveId, 2, false, "Eve\xE2\x80\xAE")},
               {hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")}});
  const auto view = list();
  ASSERT_TRUE(view) << kelo_core::plugins::sync::to_string(view.error());
  EXPECT_EQ((*view)["authority"], "member");
  EXPECT_EQ((*view)["group_key_epoch"], 1);
  const auto got = rows(*view);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "owner:unverified:");
  // Only the owner's place is fixed by role. Ada and Eve follow by fingerprint, which depends on
  // their keys, so the rest is sorted before it is compared with a literal list.
  std::vector<std::string> rest(got.begin() + 1, got.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"ada:verified:Ada", "eve:verified:Eve\xEF\xBF\xBD"}));
  for (const auto& r : (*view)["members"])
    EXPECT_EQ(r["is_self"], r["fingerprint_hex"] == hex(eve().fingerprint()));

  // A removal by its own person hides the name again.
  write_names({{hex(kAdaId), name_entry(ada(), kAdaId, 2, true, "")}});
  // The removal is made with Ada's own keys and therefore verifies. That is why her state becomes
  // absent and not unverified, which is kept for entries that fail the check.
  const auto after = rows(*list());
  EXPECT_NE(std::find(after.begin(), after.end(), "ada:absent:"), after.end());
}

// A tombstoned member is not listed, yet its keys still verify the name
// entry it left, so it is not reported as unverified.
TEST_F(RosterList, ATombstonedMembersKeysStillVerifyItsName) {
  open(group_meta(Gen::Ntv7, usual_roster(true)));
  write_names({{hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")}});
  const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes());
  const auto payload = *pi::verify_group_roster(owner().public_half(), {}, stored_roster(meta_bytes(), group_key),
                                                tail.meta.account_number_hash.bytes);
  const auto identity = rl::local_roster_identity(state);
  // The listing leaves Bob's row out, so it cannot show whether his name verified. The names are
  // therefore resolved directly against the verified payload, which still holds his tombstone and
  // keys. If tombstones were skipped here, his id would turn up in the unverified list.
  const auto names = rl::verified_member_names(
      {io, root, group_key, tail.meta.account_number_hash.bytes, tail.group_key_epoch}, payload, identity,
      owner().public_half());
  EXPECT_TRUE(names.verified.contains(hex(kBobId)));
  EXPECT_TRUE(names.unverified.empty());
  const auto view = list();
  ASSERT_TRUE(view);
  for (const auto& r : rows(*view)) EXPECT_FALSE(r.starts_with("bob"));
}

// An owner whose roster row carries no person id is named through the
// session's own id; a names store no copy of which opens gives rows without
// names and one WARN.
TEST_F(RosterList, TheCallerIsNamedThroughTheSessionAndAnUnreadableStoreOnlyWarns) {
  // The two rows take different routes to a name: Ada's carries her person id, while the owner's
  // has none and is matched by fingerprint to the caller, whose session id is then used to look up
  // "Olga".
  open(group_meta(Gen::Ntv8, {roster_row(owner(), std::nullopt, true), roster_row(ada(), kAdaId)}));
  write_names({{hex(kOwnerId), name_entry(owner(), kOwnerId, 1, false, "Olga")},
               {hex(kAdaId), name_entry(ada(), kAdaId, 1, false, "Ada")}});
  auto view = list();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["authority"], "owner");
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"owner:verified:Olga", "ada:verified:Ada"}));
  EXPECT_EQ((*view)["members"][0]["is_self"], true);

  // The store is replaced by 200 bytes that do not open. The listing must still succeed, and the
  // names are absent, not unverified, since no entry was read that could have failed its check.
  testkit::put_file(root / "vault.member-names", std::string(200, 'x'));
  view = list();
  ASSERT_TRUE(view);
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"owner:absent:", "ada:absent:"}));
  // The log is read on this thread, so the view is made here.
  device_records::LogCapture log;
  // The capture starts after the two listings above, so the single warning counted below belongs
  // to this call alone. The key is a named local because the view is given its address.
  const auto identity = rl::local_roster_identity(state);
  const kelo_core::Key32 key(group_key);
  const auto meta = meta_bytes();
  ASSERT_TRUE(rl::b2b_roster_view({io, root, meta, &key, kelo_core::VaultAuthority::Owner, identity}));
  EXPECT_EQ(log.count("member_names_unreadable"), 1u);
}

// Every refusal of the listing.
TEST_F(RosterList, Refusals) {
  const auto& fixture = fixture_vault();
  const auto good = group_meta(Gen::Ntv8, usual_roster());
  // The expected codes fall into groups. NotEnrolled means no vault is open. NotOwner covers a
  // caller without an identity, a legacy vault held as a member and a missing group key.
  // BadRequest covers a roster that cannot be verified: no usable owner code, another signer, or
  // the wrong group key.
  const struct {
    const char* name;
    std::function<void()> arrange;
    SyncDeviceError expect;
  } cases[] = {
      {"no unlocked vault", [&] { open(good); state.take(device_records::vault_id(1)); }, SyncDeviceError::NotEnrolled},
      {"member without the owner's identity code", [&] { open(good, false, &ada(), kAdaId); },
       SyncDeviceError::BadRequest},
      {"member with an undecodable owner code",
       [&] {
         open(good, false, &ada(), kAdaId);
         testkit::put_file(root / "sync-state.json", R"({"cursor":0,"owner_identity_code":"KELO-PERSON-1:zz"})");
       },
       SyncDeviceError::BadRequest},
      {"owner without person or own identity code", [&] { open(good, true, nullptr); }, SyncDeviceError::NotOwner},
      {"legacy vault held as a member", [&] { open({fixture.ntv5, fixture.group_key}, false, &ada(), kAdaId); },
       SyncDeviceError::NotOwner},
      {"group vault without its group key", [&] { open(good, true, &owner(), kOwnerId, false); },
       SyncDeviceError::NotOwner},
      {"roster that opens but is signed by someone else",
       [&] { open(group_meta(Gen::Ntv8, usual_roster(), eve())); }, SyncDeviceError::BadRequest},
      {"a group key the roster was not sealed with", [&] { open(with_other_key(good)); }, SyncDeviceError::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state file outlives a case, so an owner code written by one would decide the result of
    // the next. It goes before arrange runs, because arrange may write its own. Removing a file
    // that is not there is no error.
    std::filesystem::remove(root / "sync-state.json");
    c.arrange();
    const auto got = list();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expect);
  }
}

// A personal vault lists its local roster: nothing for a first-generation
// file, else the live entries, owners first, then by fingerprint, without
// names and with their own version and time.
TEST_F(RosterList, APersonalVaultListsItsLocalRoster) {
  const auto& fixture = fixture_vault();
  // The comparison is on the raw text, so it also fixes the key order and shows that the missing
  // epoch is written as null and the empty list as an array.
  open({fixture.klv1, fixture.group_key}, true, &owner(), kOwnerId, false);
  EXPECT_EQ(*kelo_core::plugins::sync::commands::sync_list_roster(env()),
            R"({"members":[],"authority":"owner","group_key_epoch":null})");

  // joined_at is derived from the version, for example 2 gives 1002, so the check below notices a
  // row that mixes two entries. The display name is set only to prove that the listing does not
  // show it.
  const auto entry = [](const PersonKeyPair& p, roster::RosterRole role, std::uint64_t version, bool deleted) {
    roster::RosterMemberEntry e;
    e.fingerprint_hex = hex(p.fingerprint());
    e.display_name = "as invited";
    e.wrapped_items_key_hex = "ab";
    e.member_kem_ek_hex = hex(p.kem_ek());
    e.member_ed_pk_hex = hex(p.ed_pk());
    e.member_mldsa_vk_hex = hex(p.mldsa_vk());
    e.version = version;
    e.deleted = deleted;
    e.role = role;
    e.joined_at = 1000 + version;
    return e;
  };
  roster::LocalRoster local;
  for (auto e : {entry(ada(), roster::RosterRole::Member, 2, false), entry(bob(), roster::RosterRole::Member, 3, false),
                 entry(eve(), roster::RosterRole::Member, 4, true), entry(owner(), roster::RosterRole::Owner, 1, false)})
    local.emplace(e.fingerprint_hex, e);
  const auto text = *roster::encode_roster(local);
  // The local roster is sealed under the root key, bound to this vault's account number hash, and
  // attached as the membership section of an otherwise unchanged file. The file is then serialized
  // and opened like any other, with Ada as the caller.
  auto meta = *protocol::vault_meta_v0_2::parse_vault_meta_v0_2(fixture.ntv5);
  protocol::vault_meta::MembershipSection membership;
  membership.roster = *protocol::vault_meta_v0_2::seal_membership_roster_raw(
      fixture.root_key, text, meta.account_number_hash.bytes, seeded<24>(5));
  meta.membership = membership;
  open({protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(meta), fixture.group_key}, true, &ada(), kAdaId, false);
  const auto view = list();
  ASSERT_TRUE(view) << kelo_core::plugins::sync::to_string(view.error());
  EXPECT_EQ((*view)["group_key_epoch"], nullptr);
  std::vector<std::string> fps;
  for (const auto& r : (*view)["members"]) {
    fps.push_back(r["fingerprint_hex"]);
    EXPECT_EQ(r["display_name"], "");
    EXPECT_EQ(r["name_state"], "absent");
    EXPECT_EQ(r["continuity"], nullptr);
    EXPECT_EQ(r["is_self"], r["fingerprint_hex"] == hex(ada().fingerprint()));
    EXPECT_EQ(r["joined_at"], 1000 + r["version"].get<std::uint64_t>());
  }
  // Ada and Bob are ordered by fingerprint and the owner is put in front whatever his fingerprint
  // is. Eve's entry is deleted and so is not expected.
  auto members = std::vector{hex(ada().fingerprint()), hex(bob().fingerprint())};
  std::sort(members.begin(), members.end());
  members.insert(members.begin(), hex(owner().fingerprint()));
  EXPECT_EQ(fps, members);
}

// The row's keys, in order, every one written; a group row's fixed values.
TEST(RosterRows, GroupRowsAreWrittenWholeInKeyOrder) {
  auto m = roster_row(ada(), kAdaId);
  m.previous_fingerprint_hex = hex(bob().fingerprint());
  m.continuity = pi::GroupKeyContinuity::OwnerConfirmed;
  rl::RosterListView view;
  view.members.push_back(rl::RosterMemberView::from_group_member(m, hex(ada().fingerprint()), "Ada", "verified"));
  view.authority = kelo_core::VaultAuthority::Member;
  view.group_key_epoch = 7;
  // ordered_json keeps the keys as they stand in the text, which the comparison of key names
  // depends on.
  const auto j = nlohmann::ordered_json::parse(rl::roster_list_json_text(view));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["members"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint_hex", "is_self", "display_name", "name_state", "role",
                                            "version", "previous_fingerprint_hex", "joined_at", "member_ed_pk_hex",
                                            "member_kem_ek_hex", "member_mldsa_vk_hex", "continuity",
                                            "transition_hex"}));
  const auto& row = j["members"][0];
  EXPECT_EQ(row["is_self"], true);
  EXPECT_EQ(row["role"], "member");
  // A group row reports zero for version and join time, whereas personal rows carry the values of
  // their own entry. The unset transition is written as null and not left out.
  EXPECT_EQ(row["version"], 0);
  EXPECT_EQ(row["joined_at"], 0);
  EXPECT_EQ(row["previous_fingerprint_hex"], hex(bob().fingerprint()));
  EXPECT_EQ(row["continuity"], "owner-confirmed");
  EXPECT_EQ(row["transition_hex"], nullptr);
  EXPECT_EQ(j["authority"], "member");
  EXPECT_EQ(j["group_key_epoch"], 7);
}

// Person ids match with ASCII case ignored; a verified removal wins over
// the unverified list; the caller's id stands in only for the caller.
TEST(RosterRows, NamesResolveByPersonId) {
  const std::string lower = hex(kAdaId);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rl::VerifiedMemberNames names;
  names.verified[lower] = {"Ada", 1, false, ""};
  names.verified[hex(kBobId)] = {"", 2, true, ""};
  // Bob stands in both lists, as a verified removal and as unverified; the removal must win,
  // giving absent. Eve is only in the unverified list. The owner is in neither and is absent too,
  // like a row with no id at all.
  names.unverified = {hex(kBobId), hex(kEveId)};
  const struct {
    std::optional<std::string> id;
    rl::ResolvedName expect;
  } cases[] = {
      {std::nullopt, {"", "absent"}},     {lower, {"Ada", "verified"}},       {upper, {"Ada", "verified"}},
      {hex(kBobId), {"", "absent"}},      {hex(kEveId), {"", "unverified"}}, {hex(kOwnerId), {"", "absent"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rl::resolve_member_name(c.id, names), c.expect) << c.id.value_or("none");

  // The arguments are the row's id, the row's fingerprint, the caller's fingerprint and the
  // session's id. An id in the row wins even on the caller's own row. Without one, the session's
  // id is used only if both fingerprints are present and equal, so another member never gets the
  // caller's name.
  const std::string me = hex(ada().fingerprint()), other = hex(bob().fingerprint());
  EXPECT_EQ(rl::effective_person_id_hex(hex(kBobId), me, me, lower), hex(kBobId));
  EXPECT_EQ(rl::effective_person_id_hex(std::nullopt, me, me, lower), lower);
  EXPECT_EQ(rl::effective_person_id_hex(std::nullopt, other, me, lower), std::nullopt);
  EXPECT_EQ(rl::effective_person_id_hex(std::nullopt, me, std::nullopt, lower), std::nullopt);
}

}  // namespace

}  // namespace sync_roster_list_test
