// Removing a member end to end against one fake sync server: an owner and
// two persons made members through the real invitation and accept; the
// owner removes one; the other's next PIN unlock follows the rotation and
// reads every note; the removed one is shut out.
#include <gtest/gtest.h>

#include "memory_keychain.hpp"

#include <map>
#include <mutex>

#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "member_accept_rig.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"

namespace member_removal_end_to_end_test {

namespace {

using namespace member_accept_rig;
namespace qu = kelo_core::plugins::quick_unlock;
namespace v02 = protocol::vault_meta_v0_2;
using kelo_core::http::HttpMethod;

const std::string kPin = "246810";
constexpr std::string_view kOldNote = "0190f5a0-0000-7000-8000-0000000000e1";
constexpr std::string_view kNewNote = "0190f5a0-0000-7000-8000-0000000000e2";

using memory_keychain::MemoryKeychain;

std::array<std::uint8_t, 16> note_id(std::string_view uuid) { return kelo_core::VaultId::parse(uuid)->bytes(); }
fs::path note_path(const fs::path& root, std::string_view uuid) {
  return root / "notes" / (std::string(uuid) + ".kln");
}
Bytes read_file(const fs::path& p) {
  const auto t = testkit::read_text(p);
  return Bytes(t.begin(), t.end());
}
void put_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  testkit::put_file(p, std::string(b.begin(), b.end()));
}
Bytes text_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A note sealed under the items key the open vault holds.
Bytes note_under_open_keys(const kelo_core::VaultRuntimeState& state, std::string_view uuid, std::string_view text) {
  const auto guard = state.slot_read_active();
  const auto* open = guard->unlocked();
  EXPECT_TRUE(open);
  return *protocol::blob::encode_new_note(open->items_key.span(), open->binding_id, note_id(uuid), text_of(text));
}

std::array<std::uint8_t, 32> open_group_key(const kelo_core::VaultRuntimeState& state) {
  std::array<std::uint8_t, 32> out{};
  const auto guard = state.slot_read_active();
  const auto* open = guard->unlocked();
  EXPECT_TRUE(open && open->group_key);
  if (open && open->group_key) std::copy(open->group_key->begin(), open->group_key->end(), out.begin());
  return out;
}

std::string member_token_of(const Person& p, const fs::path& root) {
  auto token = sync::token_store::FileTokenStore::read(p.disk, root);
  EXPECT_TRUE(token && *token);
  return (token && *token) ? hex(**token) : std::string();
}

TEST(MemberRemovalEndToEnd, TheRemovedMemberIsOutAndTheOtherFollows) {
  Server server;
  Owner o(server);
  Person b(server, kPhraseB, 'b');
  Person c(server, kPhraseC, 'c');
  auto b_view = b.become_member_of(o);
  ASSERT_TRUE(b_view) << sync::to_string(b_view.error());
  auto c_view = c.become_member_of(o);
  ASSERT_TRUE(c_view) << sync::to_string(c_view.error());
  const fs::path b_root = b.vault_root(b_view->vault_id);
  const fs::path c_root = c.vault_root(c_view->vault_id);
  const auto c_id = *kelo_core::VaultId::parse(c_view->vault_id);
  const std::uint64_t epoch = c_view->group_key_epoch;
  const std::string acct = account_hex();

  // A note from before the removal, on the owner's device and (as a pull
  // would put it) on the kept member's.
  const Bytes old_note = note_under_open_keys(*o.state, kOldNote, "# before");
  put_file(note_path(o.root, kOldNote), old_note);
  put_file(note_path(c_root, kOldNote), old_note);

  // The kept member sets a PIN and locks.
  MemoryKeychain keychain;
  kelo_core::testing::FakeUnlockNeighbours nb;
  const auto pipeline = nb.services();
  const pa::MemberUnlockServices services{&keychain, &pipeline};
  ASSERT_TRUE(pa::set_member_pin_from_host(c.env(), services, kelo::SecretString(kPin)));
  kelo_core::plugins::vault_unlock::lock_from_host(*c.state, c.hooks);
  (void)c.state->clear_person_session();

  // The owner removes B.
  const std::string b_fingerprint = hex(b.pair->fingerprint());
  ASSERT_TRUE(sync::member_removal::remove_member(o.env(), &o.key_store, b_fingerprint));
  const Bytes new_meta = o.meta();
  const auto new_tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(new_meta);
  ASSERT_EQ(new_tail.group_key_epoch, epoch + 1);

  // The server holds the new meta, C's package at the new epoch, the
  // retirement of the old epoch's six ids, and B revoked.
  const auto dump = server.dump();
  const auto& account = dump["accounts"][acct];
  EXPECT_EQ(account["vault_meta_sha256"],
            hex(kelo_core::vault_meta_hash::vault_meta_sha256(new_meta)));
  EXPECT_EQ(account["packages"][c.person_hex()]["epoch"], epoch + 1);
  ASSERT_EQ(dump["retirements"].size(), 1u);
  EXPECT_EQ(dump["retirements"][0]["retired_epoch"], epoch);
  EXPECT_EQ(dump["retirements"][0]["replacement_epoch"], epoch + 1);
  EXPECT_EQ(dump["retirements"][0]["reclaim_sync_ids_hex"].size(), 6u);
  ASSERT_EQ(dump["revocations"].size(), 1u);
  EXPECT_EQ(dump["revocations"][0]["person"], b.person_hex());
  EXPECT_FALSE(account["members"].contains(b.person_hex()));

  // B is shut out: its member token no longer pulls, and no package is
  // served to it, old or new.
  {
    auto t = sync::http_transport::build_transport(server.s.endpoint());
    ASSERT_TRUE(t);
    const auto b_member = member_token_of(b, b_root);
    auto pulled = (*t)->request(HttpMethod::Get, "/sync/pull?cursor=0", {}, b_member);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 401);
    auto fetched = pa::fetch_group_package_request(**t, b.token, acct, b.person_hex());
    ASSERT_TRUE(fetched) << sync::to_string(fetched.error());
    EXPECT_FALSE(*fetched);
  }
  // B's old group key opens neither the new roster nor the new items key.
  {
    const protocol::subkey::GroupKey old_group(mr::fixture_vault().group_key);
    EXPECT_FALSE(mr::pi::open_group_roster(old_group, new_tail.meta.account_number_hash.bytes,
                                           new_tail.group_key_epoch, new_tail.sealed_group_roster));
    EXPECT_FALSE(mr::pi::open_group_roster(old_group, new_tail.meta.account_number_hash.bytes, epoch,
                                           new_tail.sealed_group_roster));
    EXPECT_FALSE(v02::unlock_items_key_ntv6(new_tail, old_group));
    // While the new group key opens both.
    const protocol::subkey::GroupKey new_group(open_group_key(*o.state));
    EXPECT_TRUE(mr::pi::open_group_roster(new_group, new_tail.meta.account_number_hash.bytes, new_tail.group_key_epoch,
                                          new_tail.sealed_group_roster));
    EXPECT_TRUE(v02::unlock_items_key_ntv6(new_tail, new_group));
  }

  // A note written after the removal, under the new keys; the old one on
  // C's device is still under the old items key.
  const Bytes new_note = note_under_open_keys(*o.state, kNewNote, "# after");
  {
    const auto guard = o.state->slot_read_active();
    const auto* open = guard->unlocked();
    ASSERT_TRUE(open);
    EXPECT_FALSE(protocol::blob::decode_note(read_file(note_path(c_root, kOldNote)), note_id(kOldNote),
                                             open->items_key.span(), open->binding_id));
  }
  put_file(note_path(o.root, kNewNote), new_note);
  put_file(note_path(c_root, kNewNote), new_note);

  // C takes the new vault.meta from the server, as its next cycle would,
  // and unlocks with its PIN: the package is fetched, the content re-keyed,
  // and both notes read under the new items key.
  {
    auto t = sync::http_transport::build_transport(server.s.endpoint());
    ASSERT_TRUE(t);
    auto served = pa::fetch_vault_meta_request(**t, acct);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, new_meta);
    put_file(c_root / "vault.meta", *served);
  }
  auto unlocked = pa::unlock_member_vault_with_pin_from_host(c.env(), services, kelo::SecretString(kPin), c_id);
  ASSERT_TRUE(unlocked) << sync::to_string(unlocked.error());
  const auto guard = c.state->slot_read_active();
  const auto* open = guard->unlocked();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->root_key);
  for (const auto& [uuid, text] : {std::pair{kOldNote, std::string_view("# before")}, {kNewNote, "# after"}}) {
    auto opened = protocol::blob::decode_note(read_file(note_path(c_root, uuid)), note_id(uuid), open->items_key.span(),
                                              open->binding_id);
    ASSERT_TRUE(opened) << uuid;
    EXPECT_EQ(std::string(opened->text().begin(), opened->text().end()), text) << uuid;
  }
}

}  // namespace

}  // namespace member_removal_end_to_end_test
