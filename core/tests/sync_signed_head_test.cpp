// The signed-head context of a shared vault over rosters and binding rows
// written with the protocol's own signers: what narrows it to no context,
// to a reader of the owner alone, and each reason this device cannot sign.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device_rows_rig.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "plugins/sync/account/authority.hpp"
#include "plugins/sync/account/invite.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "plugins/sync/groups/signed_head.hpp"

namespace sync_signed_head_test {

namespace {

using namespace member_names_rig;
namespace cy = kelo_core::plugins::sync::cycle;
namespace st = kelo_core::plugins::sync::state;
using kelo_core::SharedSingletonKey;
using kelo_core::SingletonTier;
using kelo_core::plugins::sync::signed_head::CoreHeadContext;
using kelo_core::testing::FakeDeviceKeyStore;
using Mode = FakeDeviceKeyStore::Mode;
using protocol::device_key::DevicePublicHalf;
using Cause = cy::AuthorityCause;

// Seals a vault's roster, binding rows and sync state to disk, then asks CoreHeadContext what
// signed-head authority this device has over them. The answer is read on two axes: the context's
// shape (none, reader or full) and how the device resolved, with a cause. The fixture keeps a
// person signed in, and between runs a test changes vault.meta, the sync state or the binding map;
// the key store's mode and the key's tier are given to each run. Everything on disk must be
// written before run(), which reads it afresh.
const Id kThis = id_of(0xD1), kOther = id_of(0xD2);

// Joins the owner's id to the owner's public half. The sync state holds this code, and a roster
// signed by anybody else is judged against it.
std::string owner_code() {
  return kelo_core::plugins::sync::invite::encode_person_identity_code(kOwnerId, owner().public_half());
}

class SignedHead : public SharedVault {
 protected:
  // A member device of the vault: Ada signed in, the owner's code and this
  // device's id in the sync state, Bob's device bound.
  SignedHead() {
    unlock(true, &ada(), kAdaId);
    set_state(true, true);
  }
  // Writes both fields on each call, so a false clears the field and does not leave it as it was:
  // set_state(true, false) after set_state(true, true) removes the device id and keeps the code.
  void set_state(bool owner_code_recorded, bool device_id) {
    ASSERT_TRUE(st::update_sync_state(io, root, [&](st::SyncState& s) {
      s.owner_identity_code = owner_code_recorded ? std::optional(owner_code()) : std::nullopt;
      s.device_id_hex = device_id ? std::optional(hex(kThis)) : std::nullopt;
      return st::Change<bool>{true, true};
    }));
  }
  // The map is built anew each time and holds Bob's row whether or not this device has one, so a
  // full context has another device's signer to check.
  void bind(std::optional<bindings_blob::DeviceBindingEntry> own) {
    bindings_blob::DeviceBindingsMap map{{hex(kOther), row_v2(bob(), kOther, foreign_half())}};
    if (own) map.emplace(hex(kThis), *own);
    write_bindings(map);
  }
  // The fixture's group key is used under either tier, so the owner-tier case differs from the
  // bound one in the tier tag alone. The store and the key are locals, gone before the caller
  // reads the result.
  cy::HeadAuthority run(Mode mode, SingletonTier tier = SingletonTier::Group, bool owner_key_held = false) {
    const FakeDeviceKeyStore store(mode);
    const SharedSingletonKey key(tier, fixture_vault().group_key);
    return CoreHeadContext(store).signed_head_ctx(host, io, root, state, key, owner_key_held);
  }
};

enum class Shape { None, Reader, Full };
// The context is optional, so its absence is tested before `full` is read.
Shape shape_of(const cy::HeadAuthority& a) {
  if (!a.context) return Shape::None;
  return a.context->full ? Shape::Full : Shape::Reader;
}

// NoHeadContext is the expected cause for the none and reader shapes, but also for the last row,
// where nothing is missing. The cause therefore says nothing alone: read it together with the
// resolution.
TEST_F(SignedHead, EachMissingPieceNarrowsTheContext) {
  const struct {
    const char* name;
    std::function<void()> setup;
    Mode mode;
    SingletonTier tier;
    Shape shape;
    cy::DeviceResolution resolution;
    Cause cause;
  } cases[] = {
      {"no group tail", [this] { put_meta(fixture_vault().ntv5); }, Mode::Present, SingletonTier::Group,
       Shape::None, cy::DeviceResolution::Missing, Cause::NoHeadContext},
      {"member without the owner's code", [this] { set_state(false, true); }, Mode::Present,
       SingletonTier::Group, Shape::None, cy::DeviceResolution::Missing, Cause::NoHeadContext},
      {"owner tier", [this] { bind(row_v2(ada(), kThis, store_half())); }, Mode::Present,
       SingletonTier::Owner, Shape::Reader, cy::DeviceResolution::Missing, Cause::NoHeadContext},
      {"roster signed by another person",
       [this] {
         // The roster is the usual one and only its signer changes, so it no longer matches the
         // owner's code in the sync state.
         put_meta(shared_meta(usual_roster(), eve()));
         bind(row_v2(ada(), kThis, store_half()));
       },
       Mode::Present, SingletonTier::Group, Shape::Reader, cy::DeviceResolution::Missing, Cause::NoHeadContext},
      {"revoked row, key stored", [this] { bind(row_v2(ada(), kThis, store_half(), true)); },
       Mode::Present, SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::NoBindingRow},
      {"live row naming another key", [this] { bind(row_v2(ada(), kThis, store_half())); },
       Mode::DifferentKey, SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing,
       Cause::RowNamesDifferentKey},
      {"row by a non-member", [this] { bind(row_v2(eve(), kThis, store_half())); }, Mode::Present,
       SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::RowUnverified},
      {"no key, live row with both halves", [this] { bind(row_v2(ada(), kThis, store_half())); },
       Mode::Missing, SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::KeyMissingWhileBound},
      {"no key, live row publishing no device key", [this] { bind(binding(ada(), kThis)); }, Mode::Missing,
       SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::NoKeyAtRest},
      {"key unreadable", [this] { bind(row_v2(ada(), kThis, store_half())); }, Mode::Unreadable,
       SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::KeyUnreadable},
      {"no durable device id",
       [this] {
         // Undoes the device id the loop has just recorded. This device's row stays in the map.
         set_state(true, false);
         bind(row_v2(ada(), kThis, store_half()));
       },
       Mode::Present, SingletonTier::Group, Shape::Full, cy::DeviceResolution::Missing, Cause::NoDeviceId},
      {"bound", [this] { bind(row_v2(ada(), kThis, store_half())); }, Mode::Present,
       SingletonTier::Group, Shape::Full, cy::DeviceResolution::Bound, Cause::NoHeadContext},
  };
  for (const auto& c : cases) {
    // Puts the complete state back before a row's setup takes a piece away, so rows do not depend
    // on their order. Removing a binding file that is not there is no error.
    put_meta(shared_meta(usual_roster()));
    set_state(true, true);
    std::filesystem::remove(root / "vault.device-bindings");
    c.setup();
    const auto got = run(c.mode, c.tier);
    EXPECT_EQ(shape_of(got), c.shape) << c.name;
    EXPECT_EQ(got.resolution, c.resolution) << c.name;
    EXPECT_EQ(got.cause, c.cause) << c.name;
    // Ada stays signed in throughout, so the flag holds even for rows that get no context.
    EXPECT_TRUE(got.person_identity_held) << c.name;
    EXPECT_EQ(got.signed_ctx != nullptr, c.shape != Shape::None) << c.name;
    if (c.shape == Shape::Full) {
      // The person readers are the roster's live members; Bob's verified
      // device opens heads whatever this device resolved to.
      ASSERT_NE(got.signed_ctx, nullptr);
      EXPECT_EQ(got.signed_ctx->readers().size(), 3u) << c.name;
      // Bob's row is checked in each full case, the ones where this device's own row is revoked or
      // unverified included: one bad row does not cost the others their signers.
      EXPECT_TRUE(kelo_core::plugins::sync::authority::is_bound_signer(got.signed_ctx->signers(), kOther,
                                                                        foreign_half()))
          << c.name;
      EXPECT_EQ(got.signed_ctx->holds_device(), c.resolution == cy::DeviceResolution::Bound) << c.name;
      EXPECT_EQ(got.context->holds_device_key, c.resolution == cy::DeviceResolution::Bound) << c.name;
    }
    if (c.shape == Shape::Reader) {
      // A failed ASSERT ends the whole test, so later rows do not run; the EXPECT lines go on and
      // name their row.
      ASSERT_NE(got.signed_ctx, nullptr);
      EXPECT_FALSE(got.signed_ctx->may_sign()) << c.name;
    }
  }
}

TEST_F(SignedHead, ADamagedBindingStoreLeavesAFullContextWithoutSigners) {
  // The readers come from the roster and the signers from this file, so damaging it empties the
  // signers and leaves the three readers. The cause also differs from NoBindingRow, which is for a
  // map that opened without a usable row.
  testkit::put_file(root / "vault.device-bindings", "not a sealed map");
  device_records::LogCapture log;
  const auto got = run(Mode::Present);
  EXPECT_EQ(shape_of(got), Shape::Full);
  EXPECT_EQ(got.resolution, cy::DeviceResolution::Missing);
  EXPECT_EQ(got.cause, Cause::NoHeadContext);
  ASSERT_NE(got.signed_ctx, nullptr);
  EXPECT_TRUE(got.signed_ctx->signers().empty());
  EXPECT_EQ(got.signed_ctx->readers().size(), 3u);
  EXPECT_EQ(log.count("binding_store_unreadable"), 1u);
}

TEST_F(SignedHead, AnOwnerDeviceNeedsNoCodeWhenItHoldsThePerson) {
  // Replaces the fixture's sign-in of Ada with the owner's.
  unlock(true, &owner(), kOwnerId);
  set_state(false, true);
  bind(row_v2(owner(), kThis, store_half()));
  const auto got = run(Mode::Present, SingletonTier::Group, true);
  EXPECT_EQ(shape_of(got), Shape::Full);
  EXPECT_EQ(got.resolution, cy::DeviceResolution::Bound);
  // Without the person the owner device needs its own code.
  state.clear_person_session();
  // Disk, key and arguments are those of the bound run above; the cleared session is the one
  // difference.
  EXPECT_EQ(shape_of(run(Mode::Present, SingletonTier::Group, true)), Shape::None);
  EXPECT_FALSE(run(Mode::Present, SingletonTier::Group, true).person_identity_held);
}

}  // namespace

}  // namespace sync_signed_head_test
