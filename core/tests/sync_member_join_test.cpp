// Joining a member vault against the loopback fake server: the owner's code
// comes only from the person's own profile, a copy already here is refused
// while its credential reads and credentialed afresh once it was wiped, and
// a join after a rotation fetches the package of the served meta's epoch.
#include <gtest/gtest.h>

#include "kelo_core/notes.hpp"
#include "member_accept_rig.hpp"
#include "member_unlock_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/member_unlock_store.hpp"
#include "protocol/records/person_profile_blob.hpp"

namespace sync_member_join_test {

namespace {

using namespace member_accept_rig;

// Gives the error as its name, so a case table can hold the expected kind as plain text and a
// failed assertion prints something readable.
std::string kind(SyncDeviceError e) { return std::string(sync::to_string(e)); }

// The person's profile of the vault on the server, sealed under the key
// the phrase derives, its plaintext as given.
void seed_profile(Server& server, const kelo_core::Id16& person_id, std::span<const std::uint8_t> phrase,
                  const std::string& token, const std::string& plaintext) {
  const auto& hash = mr::fixture_vault().account_hash;
  // The id is derived from both the person and the vault's account hash. It goes into the key
  // derivation, the blob and the request path alike, so all three have to use this one value for
  // the stored profile to be found and opened.
  const auto profile_id = protocol::kdf::person_profile_id(person_id, hash.bytes);
  auto key = protocol::kdf::derive_person_vault_profile_key(phrase, profile_id, unlock_fixtures::kTestKdf);
  // A failed ASSERT here leaves only this helper, not the calling test, which would then run on
  // without the profile it meant to store.
  ASSERT_TRUE(key);
  auto blob = protocol::person_profile_blob::encode_person_profile_blob(key->span(), profile_id, hash, bytes_of(plaintext));
  ASSERT_TRUE(blob);
  auto t = sync::http_transport::build_transport(server.s.endpoint());
  ASSERT_TRUE(t);
  // A second call for the same person writes to the same path. The refusal cases rely on this to
  // replace the profile that Joined has already stored.
  auto r = (*t)->request(sync::transport::HttpMethod::Put, pa::profile_path(hash.bytes, profile_id), *blob, token);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
}
void seed_profile(Server& server, const Person& p, const std::string& plaintext) {
  seed_profile(server, p.person_id, p.phrase.bytes(), p.token, plaintext);
}
// An empty code still gives a well-formed profile with the field present, which is how the
// empty-pin case differs from the one where the server answers 404.
std::string pinned(const std::string& code) { return json({{"v", 1}, {"owner_identity_code", code}}).dump(); }

// Looks at the end of each recorded request only, so a claim counts whichever invite it names.
bool claim_sent(const std::vector<std::string>& requests) {
  return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.ends_with("/claim"); });
}

// A member on device 1 and the same person's second device, the owner's
// code pinned in the person's profile.
struct Joined {
  // Members are built in declaration order: the server comes first because the owner and both
  // devices are handed a reference to it, and it is destroyed last for the same reason.
  Server server;
  Owner owner{server};
  Person b{server, kPhraseB, 'b'};
  // The same phrase as `b` makes this the same person, but with a disk and state of its own that
  // hold no vault until a test joins one.
  Person b2{server, kPhraseB, 'b'};
  std::string invite;
  std::string vault_id;

  Joined() {
    // A constructor cannot use ASSERT macros, as they return a value-less result from the
    // function. The failure is therefore recorded with EXPECT and `vault_id` is filled only when
    // the view exists.
    auto view = b.become_member_of(owner);
    EXPECT_TRUE(view);
    if (view) vault_id = view->vault_id;
    invite = b.only_invite();
    seed_profile(server, b, pinned(owner_code()));
    // Reads and drops what the set-up sent, the first device's own requests included, so that
    // later checks see only the requests of the join under test.
    server.requests();
  }
  fs::path root() const { return b.vault_root(vault_id); }
};

}  // namespace

TEST(MemberJoin, AFurtherDeviceJoinsWithTheCodePinnedInTheProfile) {
  Joined j;
  LogCapture logs;
  auto view = j.b2.join(j.invite);
  ASSERT_TRUE(view) << kind(view.error());
  EXPECT_EQ(view->vault_account_hash_hex, account_hex());
  EXPECT_EQ(view->owner_fingerprint_hex, hex(mr::owner().fingerprint()));
  EXPECT_EQ(j.b2.state->active_vault_id(), kelo_core::VaultId::parse(view->vault_id).value());
  const auto root = j.b2.vault_root(view->vault_id);
  // The test hands join() no owner code, so finding it in the new vault's sync state shows it was
  // taken from the seeded profile.
  EXPECT_EQ(j.b2.sync_state(root).owner_identity_code, owner_code());
  EXPECT_EQ(sync::member_unlock_store::member_unlock_method(j.b2.disk, root), "password");
  // Opening from disk again shows that the stored credential works, not just the keys the join
  // left in memory.
  EXPECT_TRUE(j.b2.reopen(view->vault_id));
}

TEST(MemberJoin, RefusalsBeforeTheClaimLeaveTheServerUnclaimedByThisJoin) {
  struct Case {
    const char* name;
    // Spoils the server or the device before the join. Left empty where the bad argument alone is
    // enough to cause the refusal.
    std::function<void(Joined&)> arrange;
    std::string account = account_hex();
    std::string password = kPassword;
    std::string kind;
    // Text expected in the log exactly once. An empty one skips the log check, as for the Internal
    // error.
    std::string stage;
  };
  const Case cases[] = {
      {"11-character password", {}, account_hex(), "elevenchars", "BadRequest", "join_password_floor"},
      {"account hash of 31 digits", {}, account_hex().substr(1), kPassword, "BadRequest", "join_account_hash"},
      {"no profile for the vault",
       [](Joined& j) { j.server.fault({{"method", "GET"}, {"path", "/profiles/"}}, 404); }, account_hex(), kPassword,
       "BadRequest", "member_owner_pin_absent"},
      {"an empty pinned code", [](Joined& j) { seed_profile(j.server, j.b, pinned("")); }, account_hex(), kPassword,
       "BadRequest", "member_owner_pin_absent"},
      {"a pinned code that does not decode", [](Joined& j) { seed_profile(j.server, j.b, pinned("KELO-PERSON-1:0")); },
       account_hex(), kPassword, "BadRequest", "join_owner_code"},
      {"a profile under another key",
       [](Joined& j) {
         // The profile id still belongs to this person while the key comes from another phrase, so
         // the join finds the blob but cannot decode it.
         const auto other = protocol::phrase::normalize_user_phrase(kPhraseC);
         seed_profile(j.server, j.b.person_id, other.bytes(), j.b.token, pinned(owner_code()));
       },
       account_hex(), kPassword, "BadRequest", "member_owner_pin_decode"},
      {"a corrupt sync-state.json in another vault",
       [](Joined& j) {
         // A freshly minted id makes this an unrelated vault directory. Its unreadable state is
         // not skipped over: the whole join stops with Internal.
         const auto other = j.b2.vaults() / kelo_core::VaultId::mint().to_string();
         fs::create_directories(other);
         testkit::put_file(other / "sync-state.json", "{");
       },
       account_hex(), kPassword, "Internal", ""},
      {"KLV1 meta", [](Joined& j) { j.server.serve_meta(account_hex(), mr::fixture_vault().klv1); }, account_hex(),
       kPassword, "BadRequest", "join_parse_b2b_tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a server fault or a replaced profile cannot leak into the next
    // one.
    Joined j;
    if (c.arrange) c.arrange(j);
    // Drops the requests that `arrange` made, leaving only those of the join for the claim check
    // below.
    j.server.requests();
    LogCapture logs;
    auto r = j.b2.join(j.invite, c.account, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), c.kind);
    if (!c.stage.empty()) {
      EXPECT_EQ(logs.count(c.stage), 1u) << logs.all();
    }
    EXPECT_FALSE(claim_sent(j.server.requests()));
    // A refused join leaves no directory behind. The corrupt-state case is excepted because its
    // own arrangement created one.
    EXPECT_TRUE(j.b2.vault_dirs().empty() || std::string(c.name).starts_with("a corrupt"));
    EXPECT_FALSE(j.b2.state->active_vault_id());
  }
}

TEST(MemberJoin, ACopyHereIsRefusedWhileItsCredentialReadsAndMendedOnceWiped) {
  Joined j;
  // An edit the server has not seen yet.
  auto note = kelo_core::plugins::notes::commands::note_create(j.b.env(), "# kept\nonly on this device");
  ASSERT_TRUE(note);
  // Kept for comparison after the mend, which must go on using this token and not store another.
  const auto token = testkit::read_text(j.root() / "sync-token");

  // Held with a usable credential: join and accept both refuse, nothing new.
  {
    LogCapture logs;
    auto joined = j.b.join(j.invite);
    ASSERT_FALSE(joined);
    EXPECT_EQ(kind(joined.error()), "VaultAlreadyHeld");
    EXPECT_EQ(logs.count("join_already_held"), 1u);
    auto accepted = j.b.accept(j.invite);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(kind(accepted.error()), "VaultAlreadyHeld");
    EXPECT_EQ(j.b.vault_dirs().size(), 1u);
  }

  // The credential wiped (as a lock-out leaves it): the same directory gets
  // a new one and opens, its note, sync state and token as they were.
  (void)j.b.state->take(*kelo_core::VaultId::parse(j.vault_id));
  fs::remove(j.root() / "vault.member-unlock");
  // Read after the credential is removed and before the join, so the later comparison covers just
  // what the mend itself does.
  const auto state_before = j.b.sync_state(j.root());
  // A password other than the first one: that reopen() accepts it afterwards proves a new
  // credential was written.
  auto mended = j.b.join(j.invite, account_hex(), "another password");
  ASSERT_TRUE(mended) << kind(mended.error());
  EXPECT_EQ(mended->vault_id, j.vault_id);
  EXPECT_EQ(j.b.vault_dirs().size(), 1u);
  EXPECT_EQ(j.b.state->active_vault_id(), kelo_core::VaultId::parse(j.vault_id).value());
  auto read = kelo_core::plugins::notes::commands::note_read(j.b.env(), *note);
  ASSERT_TRUE(read);
  EXPECT_NE(std::string(read->view()).find("only on this device"), std::string::npos);
  EXPECT_EQ(testkit::read_text(j.root() / "sync-token"), token);
  EXPECT_EQ(j.b.sync_state(j.root()), state_before);
  EXPECT_TRUE(j.b.reopen(j.vault_id, "another password"));

  // Wiped again, but its content is of another epoch: left alone.
  (void)j.b.state->take(*kelo_core::VaultId::parse(j.vault_id));
  fs::remove(j.root() / "vault.member-unlock");
  // Epoch 5 is not the epoch the server's vault is at, so keys fetched now would not belong to the
  // content on disk. Writing a credential would open a vault with the wrong keys, hence the
  // refusal and the untouched directory.
  ASSERT_TRUE(sync::state::write_content_epoch(j.b.disk, j.root(), 5));
  LogCapture logs;
  auto stranded = j.b.accept(j.invite);
  ASSERT_FALSE(stranded);
  EXPECT_EQ(kind(stranded.error()), "VaultAlreadyHeld");
  EXPECT_EQ(logs.count("member_vault_stranded"), 1u);
  EXPECT_FALSE(fs::exists(j.root() / "vault.member-unlock"));
  EXPECT_EQ(j.b.vault_dirs().size(), 1u);
  EXPECT_FALSE(j.b.state->active_vault_id());
}

TEST(MemberJoin, AfterARotationTheJoinTakesThePackageOfTheServedEpoch) {
  Joined j;
  ASSERT_TRUE(j.server.s.command("config", R"({"claim_serves_invite_payload":true})").ok);
  // Two distinct fill bytes make it possible to tell below which key ended up in which place.
  std::array<std::uint8_t, 32> group2{}, items2{};
  group2.fill(0x77);
  items2.fill(0x78);
  j.server.serve_meta(account_hex(), member_unlock_rig::rotated_meta(group2, items2, 2));

  // No package of epoch 2 for the person yet.
  {
    LogCapture logs;
    auto r = j.b2.join(j.invite);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), "BadRequest");
    EXPECT_EQ(logs.count("join_package_stale"), 1u);
    // The stale package is noticed before anything is left on disk, so the second join further
    // down starts from an empty device with the same invite.
    EXPECT_TRUE(j.b2.vault_dirs().empty());
  }

  // The owner leaves it; the join opens the vault at the new epoch.
  kelo_core::rng::OsRng rng;
  // The package carries the new group key for this person at epoch 2. The same epoch has to be
  // given in the upload below and in the served meta, since the join asks for the package of the
  // meta's epoch.
  auto package = mr::pi::create_group_package_with_attestation(mr::owner(), j.b.pair->public_half(), group2,
                                                               mr::fixture_vault().account_hash.bytes, 2, std::nullopt,
                                                               rng);
  ASSERT_TRUE(package);
  const auto owner_member = j.owner.sync_state(j.owner.root).owner_member_token_hex;
  ASSERT_TRUE(owner_member);
  auto t = sync::http_transport::build_transport(j.server.s.endpoint());
  ASSERT_TRUE(pa::post_group_package_request(**t, *owner_member, account_hex(), j.b.person_hex(), 2,
                                             *mr::pi::encode_signed_group_package(*package)));
  auto view = j.b2.join(j.invite);
  ASSERT_TRUE(view) << kind(view.error());
  EXPECT_EQ(view->group_key_epoch, 2u);
  {
    // The block ends the read guard before reopen() works on the same device's state.
    const auto guard = j.b2.state->slot_read_active();
    ASSERT_NE(guard->unlocked(), nullptr);
    EXPECT_TRUE(std::equal(group2.begin(), group2.end(), guard->unlocked()->group_key->span().begin()));
    // The package was made with `group2` alone, so the items key can only have been unwrapped from
    // the served meta with that group key.
    EXPECT_TRUE(std::equal(items2.begin(), items2.end(), guard->unlocked()->items_key.span().begin()));
  }
  EXPECT_TRUE(j.b2.reopen(view->vault_id));
}

}  // namespace sync_member_join_test
