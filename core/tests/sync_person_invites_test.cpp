// Invitations against the loopback fake server: the owner invites a person
// by identity code (the roster changes only once, a failed post is mended by
// inviting again), the person lists and declines, the owner lists the
// vault's invitations.
#include <gtest/gtest.h>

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
