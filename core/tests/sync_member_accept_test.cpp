// Accepting an invitation against the loopback fake server: the whole road
// from the owner's invite to an open member vault, the refusals of the
// accept with their log stage and what each leaves on disk and on the
// server, the clean-up of a half-made vault, and the owner-device pin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kelo_core/testing/fake_device_key_store.hpp"
#include "member_accept_rig.hpp"
#include "plugins/sync/people/member_unlock_store.hpp"
#include "plugins/sync/people/member_vault.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/membership.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace sync_member_accept_test {

namespace {

using namespace member_accept_rig;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
namespace pi = protocol::person_invite;

// The tests compare refusals by this text, so a case table can hold the expected error as a plain
// string and a failed check prints a readable name.
std::string kind(SyncDeviceError e) { return std::string(sync::to_string(e)); }

// Asks the server, not the device, so it shows whether an invitation was used up even when the
// accept failed on the device afterwards. False as well when the server holds no invitation.
bool claimed(Server& server) {
  for (const auto& inv : server.invites())
    if (inv["claimed"].get<bool>()) return true;
  return false;
}

// The claim's answer replaced (the claim itself still applied).
void answer_claim(Server& server, const json& body) {
  // The fault strikes in the "after" phase, once the server has done its work. That is why the
  // cases built on this helper still expect the invitation to be claimed although the accept is
  // refused. A failed ASSERT here leaves only this helper; the calling test runs on.
  ASSERT_TRUE(server.s.command("fault_add", json({{"match", {{"method", "POST"}, {"path", "/claim$"}}},
                                                  {"phase", "after"},
                                                  {"action", {{"kind", "status"}, {"status", 200}, {"body", "raw"},
                                                              {"raw", body.dump()}}}})
                                                .dump())
                  .ok);
}
// A claim answer that is well formed by default: the token is 64 hex digits. A case passes in or
// overwrites one bad field, and the refusal can then only come from that field.
json claim_body(Server&, std::string account, std::string payload_b64) {
  return {{"payload_b64", std::move(payload_b64)}, {"token_hex", std::string(64, 'b')},
          {"vault_account_hash_hex", std::move(account)}};
}
// The package as the owner really posted it, for replaced answers that must be right in everything
// but one field. It takes the first invitation on the server, so one must have been posted before.
std::string posted_payload(Server& server) { return server.invites().begin().value()["payload_b64"]; }

// The fixture vault's meta with one byte of its wrapped items key changed.
Bytes meta_with_bad_items_key() {
  // The change is made on the parsed form and written out again, so the result is still a
  // well-formed meta. The accept gets past the parse and the account hash and fails only when it
  // opens the items key.
  auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(mr::shared_meta({mr::roster_row(mr::owner(), mr::kOwnerId, true)}));
  tail.meta.wrapped_items_key[0] ^= 1;
  return *protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(tail);
}
// A complete, parseable meta that belongs to a different account hash. The accept must notice that
// it is not the vault the claim named, which is a later check than the parse.
Bytes meta_of_another_vault() {
  unlock_fixtures::Vault other(protocol::types::AccountNumberHash{unlock_fixtures::filled<16>(0x41)});
  return other.ntv6;
}

// An owner's invitation of B, listed on B's device and not yet accepted.
struct Invited {
  // The order of the members matters: owner and b are built from the server, so it must be
  // constructed before them and destroyed after them. The structured bindings in the tests below
  // also name the members in this order.
  Server server;
  Owner owner{server};
  Person b{server, kPhraseB};
  std::string invite_id;
  Invited() {
    // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(owner.invite(b.code()));
    invite_id = b.only_invite();
  }
};

}  // namespace

TEST(MemberAccept, TheOwnersInviteBecomesAnOpenMemberVault) {
  Server server;
  Owner owner(server);
  Person b(server, kPhraseB);
  // Another vault of B's is open: it is written out, then torn down, around
  // the switch.
  {
    kelo_core::UnlockedVault other;
    other.items_key = kelo_core::Key32(mr::fixture_vault().items_key);
    other.root_key.emplace(mr::fixture_vault().root_key);
    ASSERT_TRUE(b.state->set_unlocked_locking_others(kelo_core::VaultId::mint(), std::move(other), b.state->lock_ticket()));
  }
  auto view = b.become_member_of(owner);
  ASSERT_TRUE(view) << kind(view.error());
  {
    // The hooks are compared by their position in the recorded list of names: the search index has
    // to be written out before the session is torn down.
    const auto names = b.hooks.names();
    const auto flushed = std::find(names.begin(), names.end(), "persist_search_index");
    const auto torn = std::find(names.begin(), names.end(), "live_session_teardown_on_lock");
    EXPECT_NE(flushed, names.end());
    // Needed besides the order check below: a teardown that never ran would give end(), which lies
    // behind any found position and would let that comparison pass.
    EXPECT_NE(torn, names.end());
    EXPECT_LT(flushed, torn);
  }
  EXPECT_EQ(view->vault_account_hash_hex, account_hex());
  EXPECT_EQ(view->owner_fingerprint_hex, hex(mr::owner().fingerprint()));
  EXPECT_EQ(view->group_key_epoch, 1u);
  // Compared as exact text, which fixes the order of the members, the absence of spaces and the
  // epoch as a number, not a string.
  EXPECT_EQ(pa::accepted_invite_json_text({"id", "AB", "fp", 7}),
            R"({"vault_id":"id","vault_account_hash_hex":"AB","owner_fingerprint_hex":"fp","group_key_epoch":7})");

  // The open vault is the member vault, with member authority and the
  // person session of B.
  const auto id = kelo_core::VaultId::parse(view->vault_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(b.state->active_vault_id(), *id);
  {
    // The guard lives only in this block, so the slot is released before the test goes on to use
    // the state and to lock and reopen the vault.
    const auto guard = b.state->slot_read_active();
    ASSERT_NE(guard->unlocked(), nullptr);
    EXPECT_EQ(guard->unlocked()->authority(), kelo_core::VaultAuthority::Member);
    EXPECT_TRUE(guard->unlocked()->group_key);
  }
  EXPECT_EQ(b.state->clone_person_id(), b.person_id);
  EXPECT_TRUE(b.state->clone_person_profile());

  // Its directory: the served meta, the credential, the sync state with the
  // three fields and the token's origin, the member token.
  const auto root = b.vault_root(view->vault_id);
  // Byte for byte what the owner's side holds: the meta is stored as it was served, not parsed and
  // written anew.
  EXPECT_EQ(testkit::read_text(root / "vault.meta"), [&] {
    const auto m = owner.meta();
    return std::string(m.begin(), m.end());
  }());
  EXPECT_EQ(sync::member_unlock_store::member_unlock_method(b.disk, root), "password");
  const auto st = b.sync_state(root);
  EXPECT_EQ(st.account_hash_hex, account_hex());
  EXPECT_EQ(st.owner_identity_code, owner_code());
  ASSERT_TRUE(st.device_id_hex);
  // 32 hex digits, which is a device id of 16 bytes.
  EXPECT_EQ(st.device_id_hex->size(), 32u);
  EXPECT_EQ(st.token_origin, server.origin());
  EXPECT_FALSE(st.owner_member_token_hex);
  struct stat info {};
  ASSERT_EQ(::stat((root / "sync-token").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the user who owns the file, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto token_line = testkit::read_text(root / "sync-token");
  // 64 hex digits and the line end make 65 characters.
  EXPECT_EQ(token_line.size(), 65u);
  EXPECT_EQ(token_line.back(), '\n');

  // The member token serves the vault's namespace; the owner sees the
  // invitation claimed.
  const auto listed = pa::list_vault_invites_from_host(owner.env());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].claimed);
  EXPECT_EQ(b.vault_dirs().size(), 1u);
  // The person's own list names the vault that holds it here.
  const auto mine = pa::list_person_invites_from_host(b.env());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_TRUE((*mine)[0].claimed);
  EXPECT_EQ((*mine)[0].vault_id, view->vault_id);
  EXPECT_EQ((*mine)[0].owner_identity_code, owner_code());

  // The credential opens the vault again once it is locked.
  ASSERT_TRUE(b.reopen(view->vault_id));
  EXPECT_EQ(b.state->active_vault_id(), *id);
}

// The whole road as a new person walks it: it registers itself with the
// server, is invited by the owner, lists the invitation with the token its
// own registration got, and accepts it into an open member vault.
TEST(MemberAccept, APersonWhoRegisteredItselfIsInvitedAndBecomesAMember) {
  Server server;
  Owner owner(server);
  Person b(server, kPhraseB, Arrival::Registered);
  // Read before the owner invites, so the registration found in it must come from setting up the
  // person, not from the accept.
  const auto registered = server.requests();
  EXPECT_NE(std::find(registered.begin(), registered.end(), "POST /auth/register"), registered.end());
  auto view = b.become_member_of(owner);
  ASSERT_TRUE(view) << kind(view.error());
  EXPECT_EQ(view->vault_account_hash_hex, account_hex());
  EXPECT_EQ(b.state->active_vault_id(), kelo_core::VaultId::parse(view->vault_id));
  const auto listed = pa::list_vault_invites_from_host(owner.env());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].claimed);
  ASSERT_TRUE(b.reopen(view->vault_id));
}

TEST(MemberAccept, EachRefusalHasItsStageAndLeavesNoVault) {
  // One refusal. The arrange step runs after the invitation has been posted and before the accept;
  // an empty one leaves the good setup as it is, so the password or the owner code is then the
  // only thing wrong.
  struct Case {
    const char* name;
    std::function<void(Server&, Owner&, Person&)> arrange;
    std::string password = kPassword;
    std::function<std::string(Person&)> owner_code_of;  // empty: the owner's
    std::string kind;
    std::string stage;  // empty: no log line of its own
    // False for refusals made on the device alone: the loop then also demands that no request
    // reached the server, so the invitation can be accepted later. True where the claim went
    // through and the refusal came after it.
    bool claimed = true;
  };
  // Each case breaks one thing and leaves the rest good, so the stage shows which check refused.
  // "elevenchars" has 6 + 5 = 11 characters, one below the floor. The owner code with the wrong
  // prefix cuts the 14 characters of "KELO-PERSON-1:" and puts a 2 for the 1, so everything behind
  // the prefix stays right.
  const Case cases[] = {
      {"11-character password", {}, "elevenchars", {}, "BadRequest", "accept_password_floor", false},
      {"another person's phrase",
       [](Server& s, Owner&, Person& p) {
         // C is a complete person with files of its own. Its stored sign-in record replaces B's,
         // so the record on B's device no longer belongs to B's phrase.
         Person c(s, kPhraseC, 'c');
         testkit::put_file(p.tmp / "config" / "person-auth.json",
                           testkit::read_text(c.tmp / "config" / "person-auth.json"));
       },
       kPassword, {}, "NotEnrolled", "accept_phrase_mismatch", false},
      {"empty person token",
       [](Server&, Owner&, Person& p) {
         auto text = testkit::read_text(p.tmp / "config" / "person-auth.json");
         auto j = json::parse(text);
         // The rest of the record stays B's own, so the phrase still fits and only the missing
         // token can be the reason.
         j["token_hex"] = "";
         testkit::put_file(p.tmp / "config" / "person-auth.json", j.dump());
       },
       kPassword, {}, "NotEnrolled", "", false},
      {"owner code with a wrong prefix", {}, kPassword, [](Person&) { return "KELO-PERSON-2:" + owner_code().substr(14); },
       "BadRequest", "accept_owner_code", false},
      {"claimed account hash of 31 digits",
       [](Server& s, Owner&, Person&) { answer_claim(s, claim_body(s, account_hex().substr(1), posted_payload(s))); },
       kPassword, {}, "BadRequest", "accept_claim_account_hash"},
      {"payload not base64",
       [](Server& s, Owner&, Person&) { answer_claim(s, claim_body(s, account_hex(), "not base64!")); }, kPassword, {},
       "BadRequest", "accept_claim_payload_b64"},
      {"payload not a package",
       [](Server& s, Owner&, Person&) { answer_claim(s, claim_body(s, account_hex(), kelo::base64::encode(bytes_of("xx")))); },
       kPassword, {}, "BadRequest", "accept_decode_package"},
      {"KLV1 meta", [](Server& s, Owner&, Person&) { s.serve_meta(account_hex(), mr::fixture_vault().klv1); }, kPassword,
       {}, "BadRequest", "accept_parse_b2b_tail"},
      {"NTV5 meta", [](Server& s, Owner&, Person&) { s.serve_meta(account_hex(), mr::fixture_vault().ntv5); }, kPassword,
       {}, "BadRequest", "accept_parse_b2b_tail"},
      {"another vault's meta", [](Server& s, Owner&, Person&) { s.serve_meta(account_hex(), meta_of_another_vault()); },
       kPassword, {}, "BadRequest", "accept_account_hash_mismatch"},
      {"package of another owner", {}, kPassword,
       [](Person&) { return sync::invite::encode_person_identity_code(mr::kAdaId, mr::ada().public_half()); },
       "BadRequest", "accept_group_package"},
      {"items key does not open", [](Server& s, Owner&, Person&) { s.serve_meta(account_hex(), meta_with_bad_items_key()); },
       kPassword, {}, "BadRequest", "accept_unlock_items_key"},
      {"meta above the host's ceiling", [](Server&, Owner&, Person& p) { p.host.set_max_kdf_memory_kib(4096); }, kPassword,
       {}, "KdfTooLargeForHost", ""},
      {"member token not hex",
       [](Server& s, Owner&, Person&) {
         // Account and payload are the right ones, so the accept gets as far as the token before
         // it refuses.
         auto body = claim_body(s, account_hex(), posted_payload(s));
         body["token_hex"] = "xyz";
         answer_claim(s, body);
       },
       kPassword, {}, "BadRequest", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, owner and person for each case, because a claimed invitation or a replaced
    // answer would otherwise carry over into the next one.
    Invited i;
    auto& [server, owner, b, invite_id] = i;
    if (c.arrange) c.arrange(server, owner, b);
    // Reading the request log also empties it. The requests of the setup are dropped here, and the
    // check after the accept sees only what the accept itself sent.
    server.requests();
    LogCapture logs;
    auto r = b.accept(invite_id, c.owner_code_of ? c.owner_code_of(b) : owner_code(), c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), c.kind);
    if (!c.stage.empty()) {
      EXPECT_EQ(logs.count(c.stage), 1u) << logs.all();
    }
    // Holds for the late refusals too: even with the claim spent, no vault directory may stay
    // behind.
    EXPECT_TRUE(b.vault_dirs().empty());
    EXPECT_EQ(claimed(server), c.claimed);
    if (!c.claimed) {
      EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_FALSE(b.state->active_vault_id());
  }
}

TEST(MemberAccept, TwelveCharactersPassTheFloorAndAnUpperCaseAccountIsEchoed) {
  Server server;
  // The server now spells account hashes in upper case. The accept must still match them with the
  // meta, and must hand back and store the server's spelling, not its own lower-case one.
  ASSERT_TRUE(server.s.command("config", R"({"upper_case_accounts":true})").ok);
  Owner owner(server);
  Person b(server, kPhraseB);
  ASSERT_TRUE(owner.invite(b.code()));
  // 6 letters, a space and 5 letters: exactly 12 characters, the shortest password that passes,
  // with the space counted.
  auto view = b.accept(b.only_invite(), owner_code(), "twelve chars");
  ASSERT_TRUE(view) << kind(view.error());
  std::string upper = account_hex();
  // The cast to unsigned char is required: std::toupper is undefined for a negative char value.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(view->vault_account_hash_hex, upper);
  EXPECT_EQ(b.sync_state(b.vault_root(view->vault_id)).account_hash_hex, upper);
}

TEST(MemberAccept, AHalfMadeVaultIsRemovedOrKeptByWhereItFailed) {
  struct Case {
    const char* name;
    std::function<void(Person&)> arrange;
    std::string kind;
    // Whether the vault directory is still there after the failure. It is removed when the meta,
    // the credential or the slot fails, and stays when only the sync state or the token could not
    // be written.
    bool kept;
    std::string stage;
  };
  // The number given to fail_call counts the writes of the accept: 1 the meta, 2 the credential, 3
  // the sync state, 4 the token. A new write among them shifts the numbers, and the cases would
  // then fail at another step than their names say.
  const Case cases[] = {
      {"meta write",
       [](Person& p) { p.io.fail_call(Op::Write, 1, IoFailureKind::PermissionDenied); },
       "Internal", false, "member_vault_bootstrap_meta"},
      {"credential write",
       [](Person& p) { p.io.fail_call(Op::Write, 2, IoFailureKind::PermissionDenied); },
       "Internal", false, "accept_member_unlock_store"},
      {"sync state write",
       [](Person& p) { p.io.fail_call(Op::Write, 3, IoFailureKind::PermissionDenied); },
       "Internal", true, ""},
      {"token write",
       [](Person& p) { p.io.fail_call(Op::Write, 4, IoFailureKind::PermissionDenied); },
       "Internal", true, ""},
      {"slot refused: the person session moved",
       [](Person& p) {
         // Runs inside the accept, just before the slot is filled, so the session is still there
         // when the accept begins. The capture refers to the person itself, not to the parameter,
         // and stays good after arrange has returned.
         p.before_install = [&p] { p.state->clear_person_session(); };
       },
       "Transport", false, "member_vault_slot_install"},
      {"slot refused: a lock ran",
       [](Person& p) {
         // The id is freshly minted and so names no vault that is open or being made. That a lock
         // ran at all in the meantime is enough to refuse the slot.
         p.before_install = [&p] { (void)p.state->take(kelo_core::VaultId::mint()); };
       },
       "Transport", false, "member_vault_slot_install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invited i;
    auto& [server, owner, b, invite_id] = i;
    c.arrange(b);
    LogCapture logs;
    auto r = b.accept(invite_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), c.kind);
    if (!c.stage.empty()) {
      EXPECT_EQ(logs.count(c.stage), 1u);
    }
    EXPECT_EQ(b.vault_dirs().size(), c.kept ? 1u : 0u);
    EXPECT_FALSE(b.state->active_vault_id());
  }
}

TEST(MemberAccept, TheOwnersDeviceIsPinnedOnlyWhenItsAttestationVerifies) {
  kelo_core::testing::FakeDeviceKeyStore store(kelo_core::testing::FakeDeviceKeyStore::Mode::Present);
  const auto device_id = mr::seeded<16>(7);
  kelo_core::rng::OsRng rng;
  // Always names the owner's fingerprint, whoever signs. An attestation signed by Ada is therefore
  // right in its content and wrong only in its signature.
  auto attest = [&](const mr::PersonKeyPair& signer) {
    auto entry = protocol::device_binding_blob::sign_device_binding_v2(signer, device_id, mr::owner().fingerprint(), 1,
                                                                      false, store.key().public_half(), rng);
    EXPECT_TRUE(entry);
    return pi::OwnerDeviceAttestation{hex(device_id), *entry};
  };
  const auto member = mr::bob().public_half();
  // Signed by the owner over whatever attestation it carries (the writer
  // itself refuses to carry one that does not verify).
  auto package = [&](std::optional<pi::OwnerDeviceAttestation> a) {
    // Built in steps: a package without attestation is made by the normal writer, its payload is
    // read back, the attestation is put in, and the new text is signed again by the owner. The
    // first signature covers the old text and would not fit.
    auto bare = pi::create_group_package_with_attestation(mr::owner(), member, mr::fixture_vault().group_key,
                                                          mr::fixture_vault().account_hash.bytes, 1, std::nullopt, rng);
    EXPECT_TRUE(bare);
    auto payload = *pi::read_group_package_payload(bare->payload_json);
    payload.owner_device = std::move(a);
    const auto text = pi::encode_group_package_payload(payload);
    const Bytes json_bytes(text.begin(), text.end());
    auto sig = mr::owner().sign(pi::class_message(protocol::labels::GROUP_PACKAGE_SIG, json_bytes), rng);
    EXPECT_TRUE(sig);
    return pi::SignedGroupPackage{json_bytes, std::move(*sig)};
  };
  struct Case {
    const char* name;
    std::optional<pi::OwnerDeviceAttestation> attestation;
    bool fail_read;
    bool pinned;
    std::string logged;
  };
  const Case cases[] = {
      {"no attestation", std::nullopt, false, false, ""},
      {"the owner's own", attest(mr::owner()), false, true, ""},
      {"signed by another person", attest(mr::ada()), false, false, "does not verify; not pinned"},
      {"sync state unreadable", attest(mr::owner()), true, false, "could not be pinned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const auto dir = d.vaults() / "v";
    fs::create_directories(dir);
    // Both ways of reading the file are made to fail, so the pin cannot get at the current state
    // by the other one. It must then log the failure and pin nothing.
    if (c.fail_read) d.io.fail_on(Op::ReadCandidates, dir / "sync-state.json", IoFailureKind::PermissionDenied);
    if (c.fail_read) d.io.fail_on(Op::Read, dir / "sync-state.json", IoFailureKind::PermissionDenied);
    LogCapture logs;
    pa::pin_owner_device_attestation(d.io, dir, mr::owner().public_half(), package(c.attestation));
    d.io.clear_failures();
    const auto st = sync::state::read_sync_state(d.disk, dir);
    // Must succeed in the cases without a pin as well: a refused attestation leaves a state that
    // can still be read.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->owner_device.has_value(), c.pinned);
    if (c.pinned) {
      EXPECT_EQ(*st->owner_device, *c.attestation);
    }
    // With no text given the stage name itself must not appear in the log, so a package without
    // attestation and a good pin are both silent. Otherwise the given text must appear exactly
    // once.
    EXPECT_EQ(logs.count(c.logged.empty() ? "accept_owner_device" : c.logged), c.logged.empty() ? 0u : 1u);
  }
}

TEST(MemberAccept, TheOwnerPinIsReadFromTheProfilePlaintextAlone) {
  struct Case {
    const char* name;
    std::string plaintext;
    std::optional<std::string> code;  // none: refused
    std::string stage;
  };
  // Two kinds of refusal are kept apart. Well-formed plaintext whose code is missing, null or
  // empty counts as an absent pin; a wrong shape, a missing version, a repeated member or trailing
  // text counts as bad plaintext. With "a" and then "b" under the same name it would be open which
  // one is the pin, so neither is taken.
  const Case cases[] = {
      {"pinned code, other members skipped", R"({"v":1,"files":{"a":"00"},"owner_identity_code":"KELO-PERSON-1:x"})",
       "KELO-PERSON-1:x", ""},
      {"empty code", R"({"v":1,"owner_identity_code":""})", std::nullopt, "member_owner_pin_absent"},
      {"null code", R"({"v":1,"owner_identity_code":null})", std::nullopt, "member_owner_pin_absent"},
      {"no code", R"({"v":1})", std::nullopt, "member_owner_pin_absent"},
      {"no version", R"({"owner_identity_code":"c"})", std::nullopt, "member_owner_pin_plaintext"},
      {"a member twice", R"({"v":1,"owner_identity_code":"a","owner_identity_code":"b"})", std::nullopt,
       "member_owner_pin_plaintext"},
      {"trailing text", R"({"v":1,"owner_identity_code":"a"} x)", std::nullopt, "member_owner_pin_plaintext"},
      {"code not a text", R"({"v":1,"owner_identity_code":7})", std::nullopt, "member_owner_pin_plaintext"},
      {"not an object", R"(["v",1])", std::nullopt, "member_owner_pin_plaintext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto r = pa::owner_pin_from_profile_plaintext(bytes_of(c.plaintext));
    if (c.code) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.code);
    } else {
      ASSERT_FALSE(r);
      // The caller sees the same error for both kinds, so only the log stage tells an absent pin
      // from bad plaintext.
      EXPECT_EQ(kind(r.error()), "BadRequest");
      EXPECT_EQ(logs.count(c.stage), 1u);
    }
  }
}

}  // namespace sync_member_accept_test
