// A member that follows the owner's removal of another member, while it
// stays unlocked (its cycle's finish adopts the rotated group key) or at its
// next unlock: what it wrote under the old key (its name, its preferences,
// its device-binding store) opens with the keys the session holds next, and
// the next write seals under them.
#include <gtest/gtest.h>

#include "kelo_core/device_binding.hpp"
#include "kelo_core/group_tier.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/prefs.hpp"
#include "member_accept_rig.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace member_adopt_unlocked_test {

namespace {

using namespace member_accept_rig;
namespace mn = kelo_core::plugins::member_names;
namespace gt = kelo_core::plugins::group_tier;
namespace db = kelo_core::plugins::device_binding;
namespace prefs = kelo_core::plugins::prefs::commands;
using protocol::subkey::GroupPurpose;

std::uint64_t epoch_of(const fs::path& root) {
  const auto t = testkit::read_text(root / "vault.meta");
  return protocol::vault_meta_ntv7::parse_b2b_tail_any(Bytes(t.begin(), t.end()))->group_key_epoch;
}

kelo_core::Key32 session_group_key(const kelo_core::VaultRuntimeState& state) {
  return std::move(state.peek_unlocked_member_keys_clone()->group_key);
}

// The device-binding store under the group key the session holds.
kelo::Result<db::DeviceBindingsMap, db::DeviceBindingError> read_bindings(const Device& d, const fs::path& root) {
  const auto key = session_group_key(*d.state);
  auto tier = gt::resolve_group_tier(d.disk, root, key.span(), GroupPurpose::DeviceBindingKey);
  EXPECT_TRUE(tier);
  return db::read_device_bindings_in_dir(d.disk, root, tier->tier);
}

// How the member comes to the new key: its cycle's finish while it stays
// unlocked, or its next unlock after a lock.
enum class Follows { WhileUnlocked, AtTheNextUnlock };

void follow_a_removal(Follows how) {
  Server server;
  Owner o(server);
  Person b(server, kPhraseB, 'b');
  Person c(server, kPhraseC, 'c');
  auto b_view = b.become_member_of(o);
  ASSERT_TRUE(b_view) << sync::to_string(b_view.error());
  auto c_view = c.become_member_of(o);
  ASSERT_TRUE(c_view) << sync::to_string(c_view.error());
  const fs::path c_root = c.vault_root(c_view->vault_id);
  ASSERT_TRUE(c.reopen(c_view->vault_id));
  const std::uint64_t epoch = epoch_of(c_root);

  // Under the key it holds now, C names itself, picks a theme, and keeps a
  // device-binding store (empty: the rows are not what moves here).
  ASSERT_TRUE(mn::member_names_set_mine(c.env(), "Cato"));
  ASSERT_TRUE(prefs::set_custom_theme(c.env(), std::string("Dusk")));
  {
    const auto key = session_group_key(*c.state);
    auto tier = gt::resolve_group_tier(c.disk, c_root, key.span(), GroupPurpose::DeviceBindingKey);
    ASSERT_TRUE(tier);
    auto sealed = protocol::device_binding_blob::encode_device_binding_blob(tier->tier.key.span(), tier->tier.vault_id,
                                                                            tier->tier.key_epoch, {});
    ASSERT_TRUE(sealed);
    testkit::put_file(c_root / db::kBindingsFileName, std::string(sealed->begin(), sealed->end()));
  }
  ASSERT_TRUE(read_bindings(c, c_root));

  // The owner removes B; C follows the rotation.
  ASSERT_TRUE(sync::member_removal::remove_member(o.env(), &o.key_store, hex(b.pair->fingerprint())));
  if (how == Follows::WhileUnlocked) {
    kelo_core::plugins::live::LiveSessionRegistry live;
    const sync::cycle::CycleEnv c_env{c.rt, c.host, c.io, *c.state, c.hooks, live};
    ASSERT_EQ(sync::cycle::default_finish_steps().adopt_member_rotation(c_env), std::nullopt);
  } else {
    (void)c.state->take(*kelo_core::VaultId::parse(c_view->vault_id));
    const auto meta = o.meta();
    testkit::put_file(c_root / "vault.meta", std::string(meta.begin(), meta.end()));
    ASSERT_TRUE(c.reopen(c_view->vault_id));
  }
  ASSERT_EQ(epoch_of(c_root), epoch + 1);
  {
    const auto mine = session_group_key(*c.state);
    const auto owners = o.state->slot_read_active()->unlocked()->group_key->span();
    ASSERT_TRUE(std::equal(mine.span().begin(), mine.span().end(), owners.begin(), owners.end()));
  }

  // Each opens under the session's new key, as it was.
  auto names = mn::member_names_list(c.env());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->begin()->second.name, "Cato");
  auto read = prefs::prefs_read_with_dir_reporting_origin(c_root, *c.state, c.disk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->origin, prefs::PrefsOrigin::Stored);
  EXPECT_EQ(read->record.custom_theme, std::optional<std::string>("Dusk"));
  EXPECT_TRUE(read_bindings(c, c_root));

  // And the next write seals under it.
  ASSERT_TRUE(mn::member_names_set_mine(c.env(), "Cato C."));
  EXPECT_TRUE(mn::member_names_list(c.env()));
}

TEST(MemberFollowsARemoval, ItsSharedFilesOpenUnderTheNewKey) {
  for (const auto how : {Follows::WhileUnlocked, Follows::AtTheNextUnlock}) {
    SCOPED_TRACE(how == Follows::WhileUnlocked ? "while unlocked" : "at the next unlock");
    follow_a_removal(how);
  }
}

}  // namespace

}  // namespace member_adopt_unlocked_test
