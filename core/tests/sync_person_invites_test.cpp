// Invitations against the loopback fake server: the owner invites a person
// by identity code (the roster changes only once, a failed post is mended by
// inviting again, a damaged code taken first gives way to the right one),
// the person lists the newest invitation of each vault and declines, the
// owner lists the vault's invitations.
#include <gtest/gtest.h>

#include "kelo_core/sync_groups.hpp"
#include "member_accept_rig.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace sync_person_invites_test {

namespace {

using namespace member_accept_rig;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;

std::string kind(SyncDeviceError e) { return std::string(sync::to_string(e)); }

std::string upper_key_field(std::string code) {
  // The second field (the encapsulation key) starts after the prefix and the
  // 32-digit id and its colon.
  const auto at = sync::invite::kIdentityCodePrefix.size() + 33;
  for (std::size_t i = at; i < at + 8; ++i) code[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
  return code;
}

}  // namespace

TEST(PersonInvites, CreateRefusesAndMendsWithoutStrandingTheMember) {
  Server server;
  Owner owner(server);
  Person b(server, kPhraseB);
  const Bytes before = owner.meta();
  server.requests();

  // Codes that do not decode change nothing and send nothing.
  for (const auto& code : {b.code() + "\n", upper_key_field(b.code()), std::string("KELO-PERSON-1:")}) {
    auto r = owner.invite(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), "BadRequest");
    EXPECT_EQ(owner.meta(), before);
    EXPECT_TRUE(server.requests().empty());
  }

  // Signed out: refused before any file is read.
  owner.state->clear_person_session();
  owner.io.clear_calls();
  auto signed_out = owner.invite(b.code());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(kind(signed_out.error()), "NotEnrolled");
  EXPECT_TRUE(owner.io.calls().empty());
  EXPECT_TRUE(server.requests().empty());
  owner.sign_in();

  // The server refuses the post: the member already stands in the roster.
  server.fault({{"method", "POST"}, {"path", "^/b2b/invites$"}}, 401);
  auto refused = owner.invite(b.code());
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind(refused.error()), "Unauthenticated");
  const auto roster = owner.roster();
  EXPECT_NE(std::find(roster.begin(), roster.end(), hex(b.pair->fingerprint())), roster.end());
  EXPECT_TRUE(server.invites().empty());
  server.clear_faults();

  // Inviting again re-issues a package without touching the roster, and the
  // post goes through.
  const Bytes with_member = owner.meta();
  auto again = owner.invite(b.code());
  ASSERT_TRUE(again) << kind(again.error());
  EXPECT_TRUE(again->reissued);
  EXPECT_EQ(owner.meta(), with_member);
  const auto invites = server.invites();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites.begin().value()["recipient"], b.person_hex());
  EXPECT_EQ(invites.begin().value()["payload_b64"], kelo::base64::encode(*kelo::hex::decode_ci_vec(again->payload_hex)));
  EXPECT_EQ(again->member_fingerprint_hex, hex(b.pair->fingerprint()));
  EXPECT_EQ(again->owner_fingerprint_hex, hex(mr::owner().fingerprint()));
}

// A code whose fields decode but whose keys cannot take a wrapped key (an
// encapsulation key with a coefficient out of range, an Ed25519 key that is
// no curve point): refused before the roster is written or anything posted.
TEST(PersonInvites, ACodeWhoseKeysCannotTakeAPackageIsRefusedBeforeAnyWrite) {
  Server server;
  Owner owner(server);
  Person b(server, kPhraseB);
  const auto kem_at = sync::invite::kIdentityCodePrefix.size() + 33;
  const auto ed_at = kem_at + 2368 + 1;
  const struct {
    const char* name;
    std::size_t at;
    std::string with;
  } cases[] = {
      {"first encapsulation-key coefficient 4095", kem_at, "ffff"},
      {"an Ed25519 key that is no point", ed_at, "02" + std::string(62, '0')},
  };
  const Bytes before = owner.meta();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = b.code();
    code.replace(c.at, c.with.size(), c.with);
    auto r = owner.invite(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), "BadRequest");
    EXPECT_EQ(owner.meta(), before);
    EXPECT_TRUE(server.invites().empty());
  }
}

TEST(PersonInvites, GroupLessGenerationsAreRefusedBeforeAnyWrite) {
  for (const auto* gen : {"KLV1", "NTV5"}) {
    SCOPED_TRACE(gen);
    Server server;
    const Bytes meta = std::string(gen) == "KLV1" ? mr::fixture_vault().klv1 : mr::fixture_vault().ntv5;
    Owner owner(server, meta);
    Person b(server, kPhraseB);
    auto r = owner.invite(b.code());
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), "MigrationRequired");
    EXPECT_EQ(owner.meta(), meta);
    EXPECT_TRUE(server.invites().empty());
  }
}

TEST(PersonInvites, TheViewIsTheFiveTextsInOrder) {
  sync::commands::InviteCommandView view{"of", "mf", "ed", "ml", "0a0b", true};
  EXPECT_EQ(pa::invite_command_json_text(view),
            R"({"owner_fingerprint_hex":"of","member_fingerprint_hex":"mf","owner_ed25519_pk_hex":"ed",)"
            R"("owner_mldsa_vk_hex":"ml","payload_hex":"0a0b"})");
  EXPECT_EQ(pa::invite_summaries_json_text({{"i", "A1", true, std::nullopt, std::nullopt}, {"j", "B2", true, "v-1", "K"}}),
            R"([{"invite_id_hex":"i","vault_account_hash_hex":"A1","claimed":true,"vault_id":null,)"
            R"("owner_identity_code":null},)"
            R"({"invite_id_hex":"j","vault_account_hash_hex":"B2","claimed":true,"vault_id":"v-1",)"
            R"("owner_identity_code":"K"}])");
  EXPECT_EQ(pa::vault_invite_summaries_json_text({{"i", "p", false, true}}),
            R"([{"invite_id_hex":"i","recipient_person_id_hex":"p","claimed":false,"declined":true}])");
}

TEST(PersonInvites, ListsAndDeclineMapTheServersAnswers) {
  Server server;
  Owner owner(server);
  Person b(server, kPhraseB);
  ASSERT_TRUE(owner.invite(b.code()));
  server.requests();

  // The person's list, and the owner's list of the vault.
  auto mine = pa::list_person_invites_from_host(b.env());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].vault_account_hash_hex, account_hex());
  EXPECT_FALSE((*mine)[0].claimed);
  EXPECT_EQ((*mine)[0].vault_id, std::nullopt);
  auto vaults = pa::list_vault_invites_from_host(owner.env());
  ASSERT_TRUE(vaults);
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].recipient_person_id_hex, b.person_hex());
  EXPECT_FALSE((*vaults)[0].declined);
  server.requests();

  // 403: the person's list fails, the vault's is empty.
  server.fault({{"route", "b2b"}}, 403);
  EXPECT_EQ(kind(pa::list_person_invites_from_host(b.env()).error()), "Transport");
  server.fault({{"route", "b2b"}}, 403);
  auto forbidden = pa::list_vault_invites_from_host(owner.env());
  ASSERT_TRUE(forbidden);
  EXPECT_TRUE(forbidden->empty());
  server.clear_faults();
  server.requests();

  // Empty without asking the server: signed out, a group-less vault, no
  // selector.
  {
    owner.state->clear_person_session();
    auto r = pa::list_vault_invites_from_host(owner.env());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    owner.sign_in();
  }
  {
    const Bytes kept = owner.meta();
    owner.put_meta(mr::fixture_vault().ntv5);
    auto r = pa::list_vault_invites_from_host(owner.env());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    owner.put_meta(kept);
  }
  {
    const auto kept = owner.sync_state(owner.root);
    auto bare = kept;
    bare.account_hash_hex.reset();
    bare.namespace_hex.reset();
    ASSERT_TRUE(sync::state::write_record(owner.disk, owner.root, bare));
    auto r = pa::list_vault_invites_from_host(owner.env());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    ASSERT_TRUE(sync::state::write_record(owner.disk, owner.root, kept));
  }
  EXPECT_TRUE(server.requests().empty());

  // Decline: the server's refusals (it knows no such id), the id as one
  // path segment.
  EXPECT_EQ(kind(pa::decline_invite_from_host(b.env(), "a/b").error()), "DeviceNotFound");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"DELETE /b2b/invites/a%2Fb"});
  server.fault({{"method", "DELETE"}}, 409);
  EXPECT_EQ(kind(pa::decline_invite_from_host(b.env(), "x").error()), "BadRequest");
  server.clear_faults();
  ASSERT_TRUE(pa::decline_invite_from_host(b.env(), (*mine)[0].invite_id_hex));
  auto after = pa::list_vault_invites_from_host(owner.env());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE((*after)[0].declined);
}

// The newest row of each vault, in the order those rows came; a server
// that writes one vault's hash in two cases still lists it once.
TEST(PersonInvites, ThePersonsListKeepsTheNewestInvitationOfEachVault) {
  const std::string a(32, 'a'), b(32, 'b'), upper_a(32, 'A');
  const auto row = [](const char* id, const std::string& hash, bool claimed) {
    pa::InviteSummary r;
    r.invite_id_hex = id;
    r.vault_account_hash_hex = hash;
    r.claimed = claimed;
    return r;
  };
  const struct {
    const char* name;
    std::vector<pa::InviteSummary> served;
    std::vector<std::string> kept;
  } cases[] = {
      {"nothing", {}, {}},
      {"one per vault", {row("1", a, false), row("2", b, false)}, {"1", "2"}},
      {"re-invited", {row("1", a, false), row("2", a, false)}, {"2"}},
      {"interleaved", {row("1", a, false), row("2", b, true), row("3", a, false), row("4", b, false)}, {"3", "4"}},
      {"the newest already claimed", {row("1", a, false), row("2", a, true)}, {"2"}},
      {"hash in two cases", {row("1", a, false), row("2", upper_a, false)}, {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> kept;
    for (const auto& row : pa::newest_invite_per_vault(c.served)) kept.push_back(row.invite_id_hex);
    EXPECT_EQ(kept, c.kept);
  }
}

// The invitation the server holds with this package.
std::string invite_id_with(Server& server, const sync::commands::InviteCommandView& view) {
  const auto payload = kelo::base64::encode(*kelo::hex::decode_ci_vec(view.payload_hex));
  const auto invites = server.invites();
  for (const auto& [id, row] : invites.items())
    if (row["payload_b64"] == payload) return id;
  return {};
}

// Invited twice, with the same code or first with a damaged copy of it:
// the person is shown one invitation, the newest, and it opens. The damaged
// one, claimed by its id, fails and changes nothing for the members: the
// person still joins through the newest, and Carl, invited after, joins
// too and is listed beside her.
TEST(PersonInvites, AnInvitationMadeAgainIsListedOnceAndTheNewestOpens) {
  const auto damaged_ed = [](const Person& p) {
    return sync::invite::encode_person_identity_code(p.person_id, mr::digit_changed(p.pair->public_half(), true));
  };
  const auto damaged_mldsa = [](const Person& p) {
    return sync::invite::encode_person_identity_code(p.person_id, mr::digit_changed(p.pair->public_half(), false));
  };
  const auto other_id = [](const Person& p) {
    return sync::invite::encode_person_identity_code(mr::kEveId, p.pair->public_half());
  };
  const struct {
    const char* name;
    std::function<std::string(const Person&)> first;
  } cases[] = {
      {"the same code twice", [](const Person& p) { return p.code(); }},
      {"one digit of the Ed25519 key changed first", damaged_ed},
      {"one digit of the ML-DSA key changed first", damaged_mldsa},
      {"the same keys under another person id first", other_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Owner owner(server);
    Person b(server, kPhraseB);
    auto first = owner.invite(c.first(b));
    ASSERT_TRUE(first) << kind(first.error());
    auto second = owner.invite(b.code());
    ASSERT_TRUE(second) << kind(second.error());
    const auto first_id = invite_id_with(server, *first);
    const auto newest_id = invite_id_with(server, *second);
    ASSERT_FALSE(first_id.empty());
    ASSERT_NE(first_id, newest_id);

    auto listed = pa::list_person_invites_from_host(b.env());
    ASSERT_TRUE(listed) << kind(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].invite_id_hex, newest_id);
    EXPECT_EQ(owner.roster(), (std::vector<std::string>{hex(mr::owner().fingerprint()), hex(b.pair->fingerprint())}));

    if (c.first(b) != b.code()) {
      auto refused = b.accept(first_id);
      ASSERT_FALSE(refused);
      EXPECT_EQ(kind(refused.error()), "BadRequest");
    }
    auto joined = b.accept(newest_id);
    ASSERT_TRUE(joined) << kind(joined.error());

    Person carl(server, kPhraseC, 'c');
    auto carl_joined = carl.become_member_of(owner);
    ASSERT_TRUE(carl_joined) << kind(carl_joined.error());
    auto roster = owner.roster();
    std::sort(roster.begin(), roster.end());
    std::vector<std::string> expected{hex(mr::owner().fingerprint()), hex(b.pair->fingerprint()),
                                      hex(carl.pair->fingerprint())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(roster, expected);
    // Each member's own device verifies the roster it joined under and
    // lists every row in it, none of them with a name that fails.
    for (auto* member : {&b, &carl}) {
      const auto listed = sync::commands::sync_list_roster(member->env());
      ASSERT_TRUE(listed) << kind(listed.error());
      const auto view = json::parse(*listed);
      std::vector<std::string> shown;
      for (const auto& row : view["members"]) {
        shown.push_back(row["fingerprint_hex"].get<std::string>());
        EXPECT_NE(row["name_state"], "unverified");
      }
      EXPECT_NE(std::find(shown.begin(), shown.end(), hex(member->pair->fingerprint())), shown.end());
      EXPECT_NE(std::find(shown.begin(), shown.end(), hex(mr::owner().fingerprint())), shown.end());
    }
  }
}

TEST(PersonInvites, WithoutAPersonRecordNothingIsAsked) {
  Server server;
  Person b(server, kPhraseB);
  fs::remove(b.tmp / "config" / "person-auth.json");
  server.requests();
  EXPECT_EQ(kind(pa::list_person_invites_from_host(b.env()).error()), "NotEnrolled");
  EXPECT_EQ(kind(pa::decline_invite_from_host(b.env(), "x").error()), "NotEnrolled");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace sync_person_invites_test
