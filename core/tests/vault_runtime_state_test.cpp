// The vault session state: choosing the active vault, guards, installs and
// removals, the person-session generation protocol, the lock generation that
// refuses late installs, the idle clock and the fairness of the slot lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace vault_runtime_state_test {

namespace {

using namespace kelo_core;
using protocol::subkey::VaultPurpose;

// The fixed prefix is 24 characters and the number is padded to 12 digits, so 36 characters and
// the terminator fill the 37 bytes exactly. Padding also keeps ids in the order of n for
// non-negative n, which the test about the smaller id relies on.
VaultId vid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "0190f5a0-0000-7000-8000-%012d", n);
  return *VaultId::parse(text);
}

std::array<std::uint8_t, 32> bytes32(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

Key32 key(std::uint8_t v) { return Key32(bytes32(v)); }

// Keys in these tests are one byte repeated, so comparing each byte with the seed value is a full
// comparison.
bool same(const Key32& k, std::uint8_t v) {
  return std::all_of(k.begin(), k.end(), [v](std::uint8_t b) { return b == v; });
}

// Each field gets its own offset from the seed, so a test can tell which one came back: seed 0x10
// gives items key 0x10, meta hash 0x11 and root key 0x12. Seeds used in the same test should be
// far enough apart that these ranges don't overlap.
UnlockedVault owner_vault(std::uint8_t seed, std::uint64_t at = 1000) {
  UnlockedVault v{.items_key = key(seed), .meta_sha256 = bytes32(seed + 1), .binding_id = {},
                  .unlocked_at_ms = at, .root_key = key(seed + 2), .group_key = std::nullopt};
  v.binding_id.fill(seed);
  return v;
}

// Same layout as the owner vault, but the root key is dropped and a group key at seed + 3 takes
// its place, so seed 0x20 gives group key 0x23.
UnlockedVault member_vault(std::uint8_t seed) {
  auto v = owner_vault(seed);
  v.root_key.reset();
  v.group_key = key(seed + 3);
  return v;
}

// The first key is the root key and the second the items key: seed 0x20 gives root 0x20 and items
// 0x21.
RecoveringMaterial recovering(std::uint8_t seed) {
  return RecoveringMaterial{key(seed), key(seed + 1), {}, 5};
}

ImportSourceMaterial source(std::uint8_t seed, std::filesystem::path root = "/src") {
  return ImportSourceMaterial{std::move(root), key(seed), key(seed + 1), {}, 7};
}

// Built once from fixed seeds and then shared, so a fingerprint read back from a session can be
// compared with this pair in whichever test asks.
const PersonKeyPair& test_pair() {
  static const PersonKeyPair pair = [] {
    std::array<std::uint8_t, 64> kem{};
    std::array<std::uint8_t, 32> ed{}, mldsa{};
    kem.fill(1);
    ed.fill(2);
    mldsa.fill(3);
    return PersonKeyPair::generate_raw(kem, ed, mldsa);
  }();
  return pair;
}

// Each call makes a fresh install with its own copy of the key pair, because the install is handed
// over to the state and the shared pair must stay usable. Pass nullopt for an identity that has no
// person id yet.
PersonSessionInstall person_install(std::optional<Id16> person_id = Id16{9}) {
  return PersonSessionInstall{.pending_key_transition = "transition",
                              .key_pair = copy_key_pair(test_pair()),
                              .person_id = person_id,
                              .profile = PersonProfile{Id16{4}, key(0x44)}};
}

// The ticket is read at the call, so no earlier lock can refuse this install. An unlock also
// resets the person session, so a test that needs both must install the person session after
// calling this. ASSERT_TRUE leaves only this helper on failure; the calling test goes on.
void install(VaultRuntimeState& s, const VaultId& id, UnlockedVault v) {
  ASSERT_TRUE(s.set_unlocked_locking_others(id, std::move(v), s.lock_ticket()));
}

// ---- Choosing the active vault -------------------------------------------------

TEST(VaultRuntimeState, NothingUnlockedFallsBackToTheLegacyId) {
  VaultRuntimeState s;
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_FALSE(s.active_vault_id_now());
  EXPECT_EQ(s.slot_kind_active(), SlotKind::Empty);
  // With no slot to choose, the read still yields a usable guard: it names the legacy id and shows
  // an Empty slot, so callers need no separate branch for a missing entry.
  auto guard = s.slot_read_active();
  EXPECT_EQ(guard.id(), legacy_vault_id());
  EXPECT_EQ(guard->kind(), SlotKind::Empty);
}

TEST(VaultRuntimeState, RecoveringIsFoundOnlyWhenNothingIsUnlocked) {
  VaultRuntimeState s;
  // Installed with the larger id first, so the answer vid(2) below can only come from id order and
  // not from the order of installs.
  ASSERT_TRUE(s.install_recovering(vid(3), recovering(0x30), s.lock_ticket()));
  ASSERT_TRUE(s.install_recovering(vid(2), recovering(0x20), s.lock_ticket()));
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_EQ(s.active_or_recovering_vault_id(), vid(2));  // the smaller id
  EXPECT_EQ(s.slot_kind_active(), SlotKind::Recovering);
  EXPECT_TRUE(same(*s.peek_recovering_root_key_clone(vid(3)), 0x30));
  EXPECT_FALSE(s.peek_recovering_root_key_clone(vid(9)));

  // A guard on a slot that is not Unlocked is given up at once: a writer
  // that follows is not blocked.
  EXPECT_FALSE(s.hold_unlocked_shared_singleton_material());
  EXPECT_FALSE(s.hold_unlocked_attachment_material());
  // If either refused hold above had kept its guard, this take would wait on its own thread and
  // the test would hang instead of failing.
  EXPECT_EQ(s.take(vid(2)).kind(), SlotKind::Recovering);

  // vid(3) is still recovering and has the smaller id, yet vid(5) is chosen below: an unlocked
  // slot outranks a recovering one before ids are compared.
  install(s, vid(5), owner_vault(0x50));
  EXPECT_EQ(s.active_vault_id(), vid(5));
  EXPECT_EQ(s.active_or_recovering_vault_id(), vid(5));
  EXPECT_EQ(s.slot_kind_active(), SlotKind::Unlocked);
}

TEST(VaultRuntimeState, GuardsAndPeeksCopyTheActiveVaultsKeys) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  {
    // The result carries a live guard on the slot. The enclosing block ends before vid(2) is
    // installed, since that install has to change the slots and would otherwise wait for this
    // guard.
    auto held = s.hold_unlocked_shared_singleton_material();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->guard.id(), vid(1));
    EXPECT_EQ(held->key.tier(), SingletonTier::Owner);
    EXPECT_EQ(held->meta_sha256, bytes32(0x11));
  }
  auto att = s.peek_unlocked_attachment_material();
  ASSERT_TRUE(att);
  EXPECT_TRUE(same(att->items_key, 0x10));
  auto root = s.peek_unlocked_root_key_and_hash_clone();
  ASSERT_TRUE(root);
  EXPECT_TRUE(same(root->root_key, 0x12));
  EXPECT_FALSE(s.peek_unlocked_member_keys_clone());

  // A member-held vault: no root key to peek, member keys instead.
  install(s, vid(2), member_vault(0x20));
  // Installing vid(2) displaced vid(1), so these peeks see only the member vault. Both root key
  // peeks give nothing instead of falling back to the group key.
  EXPECT_FALSE(s.peek_unlocked_root_key_clone());
  EXPECT_FALSE(s.peek_unlocked_root_key_and_hash_clone());
  auto member = s.peek_unlocked_member_keys_clone();
  ASSERT_TRUE(member);
  EXPECT_TRUE(same(member->group_key, 0x23));
  EXPECT_EQ(s.peek_unlocked_shared_singleton_key()->tier(), SingletonTier::Group);
  // The temporary guard lives until the end of this statement, which keeps the slot in place while
  // its authority is read.
  EXPECT_EQ(to_string(s.slot_read(vid(2))->unlocked()->authority()), "member");
}

TEST(VaultRuntimeState, ActiveVaultIdNowGivesNoneInsteadOfWaiting) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  EXPECT_EQ(s.active_vault_id_now(), vid(1));
  std::atomic<bool> writer_in{false};
  // A guard held here and a lock queued behind it: the try-read does not
  // queue behind the lock.
  auto guard = s.slot_read(vid(1));
  // The flag is raised before the take, so it proves only that the thread is running, not that it
  // already waits for the lock.
  std::thread writer([&] {
    writer_in = true;
    s.take(vid(1));
  });
  while (!writer_in) std::this_thread::yield();
  // Gives the writer time to get from the flag to the lock queue. Without the pause the try-read
  // could still succeed and return vid(1).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s.active_vault_id_now());  // a writer waits: reported as none
  { auto drop = std::move(guard); }
  // The guard has to be gone before this join, because the writer can't finish while it is held.
  writer.join();
  EXPECT_FALSE(s.active_vault_id_now());  // locked meanwhile
}

// ---- Installs -------------------------------------------------------------------

TEST(VaultRuntimeState, UnlockReplacesTheActiveVaultAndKeepsOtherKinds) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  ASSERT_TRUE(s.install_import_source(vid(7), source(0x70), s.lock_ticket()));
  ASSERT_TRUE(s.install_recovering(vid(8), recovering(0x80), s.lock_ticket()));

  // The same id again: nothing else removed, its own old slot handed back.
  auto same_id = s.set_unlocked_locking_others(vid(1), owner_vault(0x11), s.lock_ticket());
  // Two layers to check: an empty optional means the install was refused, while a filled one holds
  // the slot that was replaced.
  ASSERT_TRUE(same_id);
  ASSERT_TRUE(same_id->unlocked());
  EXPECT_TRUE(same(same_id->unlocked()->items_key, 0x10));

  // Another id: the active vault is displaced, import source and recovery stay.
  auto displaced = s.set_unlocked_locking_others(vid(2), owner_vault(0x20), s.lock_ticket());
  ASSERT_TRUE(displaced && displaced->unlocked());
  // 0x11 is the key from the second install of vid(1), which shows that the replacement above
  // really took effect.
  EXPECT_TRUE(same(displaced->unlocked()->items_key, 0x11));
  EXPECT_EQ(s.slot_kind(vid(1)), SlotKind::Empty);
  EXPECT_EQ(s.slot_kind(vid(7)), SlotKind::ImportSource);
  EXPECT_EQ(s.slot_kind(vid(8)), SlotKind::Recovering);
  EXPECT_EQ(s.import_source_root(vid(7)), std::filesystem::path("/src"));

  // A fresh id with nothing active before it hands back Empty.
  VaultRuntimeState fresh;
  // Success with nothing displaced is a filled optional holding an Empty slot, so callers must not
  // read Empty as a refusal.
  auto none = fresh.set_unlocked_locking_others(vid(3), owner_vault(0x30), fresh.lock_ticket());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), SlotKind::Empty);
}

TEST(VaultRuntimeState, UnlockResetsIdentityAndRestartsIdleClock) {
  VaultRuntimeState s;
  // A new state starts at generation 0, so the literal matches. This install raises it to 1, and
  // the unlock below raises it to 2.
  ASSERT_TRUE(s.install_person_session_if_generation(person_install(), 0));
  s.set_pending_claim_secret(bytes32(0x55));
  s.set_pending_admission(PendingAdmission{{1, 2, 3}, key(0x66)});
  const auto before = s.person_session_generation();

  install(s, vid(1), owner_vault(0x10, 5000));
  EXPECT_EQ(s.person_session_generation(), before + 1);
  EXPECT_FALSE(s.clone_person_identity());
  EXPECT_FALSE(s.clone_person_profile());
  EXPECT_EQ(s.idle_millis(5000), 0u);  // the idle clock restarted at the install
}

TEST(VaultRuntimeState, UnlockWithPersonSessionInstallsBothAtomically) {
  VaultRuntimeState s;
  const auto g = s.person_session_generation();
  // Raised beforehand so the check further down can show that the combined install lowers it.
  s.set_person_locked(true);
  auto displaced =
      s.set_unlocked_locking_others_with_person_session(vid(1), owner_vault(0x10), person_install(), g,
                                                         s.lock_ticket());
  ASSERT_TRUE(displaced);
  EXPECT_EQ(s.active_vault_id(), vid(1));
  // The identity installed with the slot is kept, not reset by the install.
  auto pair = s.clone_person_identity();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->fingerprint(), test_pair().fingerprint());
  EXPECT_EQ(s.clone_person_id(), Id16{9});
  EXPECT_TRUE(same(s.clone_person_profile()->profile_key, 0x44));
  EXPECT_FALSE(s.person_locked());
  // The generation moves by one for the whole operation. Clearing the old session and installing
  // the new one are not counted separately.
  EXPECT_EQ(s.person_session_generation(), g + 1);
}

TEST(VaultRuntimeState, UnlockWithStalePersonGenerationChangesNothing) {
  VaultRuntimeState s;
  const auto g = s.person_session_generation();
  (void)s.clear_person_session();  // moves the generation on
  (void)s.idle_millis(100);  // epoch at 100
  // The epoch was set at 100, so this reads 200 - 100 = 100.
  const auto idle_before = s.idle_millis(200);
  // The lock ticket is current, so the stale person generation alone causes the refusal. It must
  // be checked before the slot or the clock is touched, since both are tested for being unchanged.
  auto refused = s.set_unlocked_locking_others_with_person_session(
      vid(1), owner_vault(0x10, 90000), person_install(), g, s.lock_ticket());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_FALSE(s.clone_person_identity());
  EXPECT_EQ(s.person_session_generation(), g + 1);
  EXPECT_EQ(idle_before, 100u);
  // The refused vault carried an unlock time of 90000. Had the clock restarted there, 200 would
  // lie before the last activity and the answer would be 0 instead of 100.
  EXPECT_EQ(s.idle_millis(200), idle_before);  // the clock did not restart
}

// Every install that may still be running when the user locks presents the
// ticket it read before its slow work; a lock in between drops it.
TEST(VaultRuntimeState, LockGenerationRefusesEveryLateInstall) {
  // Wraps the different install calls as one shape that returns true when the install went
  // through, so the same lock sequence runs against each.
  struct Row {
    const char* name;
    std::function<bool(VaultRuntimeState&, LockTicket)> install;
  };
  const Row rows[] = {
      {"unlock",
       [](VaultRuntimeState& s, LockTicket t) {
         return s.set_unlocked_locking_others(vid(1), owner_vault(0x10), t).has_value();
       }},
      {"unlock with person session",
       [](VaultRuntimeState& s, LockTicket t) {
         // The person generation is read at the moment of the call, so it can't be the reason for
         // a refusal; only the ticket can.
         return s
             .set_unlocked_locking_others_with_person_session(vid(1), owner_vault(0x10), person_install(),
                                                              s.person_session_generation(), t)
             .has_value();
       }},
      {"recovery", [](VaultRuntimeState& s, LockTicket t) {
         return s.install_recovering(vid(1), recovering(0x10), t);
       }},
      {"import source", [](VaultRuntimeState& s, LockTicket t) {
         return s.install_import_source(vid(1), source(0x10), t);
       }},
  };
  for (const auto& row : rows) {
    VaultRuntimeState s;
    // Nothing is unlocked at this point, so the lock that follows has no keys to remove. It must
    // still make this ticket stale, or an install already under way would open the vault after the
    // user locked it.
    const auto ticket = s.lock_ticket();
    (void)s.take_for_lock();  // the user locks while the install derives keys
    EXPECT_FALSE(row.install(s, ticket)) << row.name;
    EXPECT_EQ(s.slot_kind(vid(1)), SlotKind::Empty) << row.name;
    // A ticket read after the lock installs.
    EXPECT_TRUE(row.install(s, s.lock_ticket())) << row.name;
  }
}

// ---- Removals and in-place changes ------------------------------------------------

TEST(VaultRuntimeState, TakeRemovesClearsAndEvicts) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  s.set_cached_label(vid(1), "Work");
  s.set_cached_icon(vid(1), "briefcase");
  s.set_cached_label(vid(2), "Home");
  // Comes after the unlock on purpose, since an unlock clears the person session.
  ASSERT_TRUE(s.install_person_session_if_generation(person_install(), s.person_session_generation()));
  const auto g = s.person_session_generation();

  auto slot = s.take(vid(1));
  EXPECT_EQ(slot.kind(), SlotKind::Unlocked);
  EXPECT_FALSE(s.active_vault_id());
  EXPECT_FALSE(s.cached_label(vid(1)));
  EXPECT_FALSE(s.cached_icon(vid(1)));
  EXPECT_EQ(s.cached_label(vid(2)), "Home");
  EXPECT_FALSE(s.clone_person_identity());
  EXPECT_EQ(s.person_session_generation(), g + 1);

  // An id without an entry: Empty, and still clears.
  s.set_cached_label(vid(3), "x");
  // Unlike the take with a job tested below, a plain take clears the label and raises the person
  // generation even when the id has no entry.
  EXPECT_EQ(s.take(vid(3)).kind(), SlotKind::Empty);
  EXPECT_FALSE(s.cached_label(vid(3)));
  EXPECT_EQ(s.person_session_generation(), g + 2);
}

// Deletion's take runs its job with the slot map still held for writing,
// and only for a slot that carries keys.
TEST(VaultRuntimeState, TakeAndRunHoldsTheSlotMapAcrossTheJob) {
  // The last field says whether the take should go ahead. When it is false, the job must not run
  // and the slot, ticket, label and person generation must stay as they were.
  struct Case {
    const char* name;
    std::optional<SlotKind> kind;  // none: no entry
    bool taken;
  };
  const Case cases[] = {
      {"unlocked", SlotKind::Unlocked, true},
      {"recovering", SlotKind::Recovering, true},
      {"import source", SlotKind::ImportSource, false},
      {"no entry", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultRuntimeState s;
    if (c.kind == SlotKind::Unlocked) install(s, vid(1), owner_vault(0x10));
    if (c.kind == SlotKind::Recovering) {
      ASSERT_TRUE(s.install_recovering(vid(1), RecoveringMaterial{key(1), key(2), {}, 0}, s.lock_ticket()));
    }
    if (c.kind == SlotKind::ImportSource) {
      ASSERT_TRUE(s.install_import_source(vid(1), ImportSourceMaterial{"/src", key(1), key(2), {}, 0}, s.lock_ticket()));
    }
    s.set_cached_label(vid(1), "Work");
    const auto ticket = s.lock_ticket();
    // Read after the set-up, because unlocking moves the generation too. Only what the take does
    // is measured from here.
    const auto g = s.person_session_generation();

    std::atomic<bool> reader_done{false};
    bool ran = false;
    std::thread reader;
    const bool taken = s.take_and_run_blocking_for_id(vid(1), [&] {
      ran = true;
      // Reading the generation needs the person lock, so if the take still held it here this line
      // would hang.
      EXPECT_EQ(s.person_session_generation(), g + 1);  // the person lock is free again
      // Started inside the job but joined outside it: the reader can't get in until the slot map
      // is released, so joining here would deadlock.
      reader = std::thread([&] {
        (void)s.slot_kind(vid(1));
        reader_done = true;
      });
      // On a slow machine the reader may not have started yet. That can only hide a fault; it
      // can't fail a correct run.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(reader_done.load()) << "a slot reader ran during the job";
    });
    // When the job was skipped no thread was started, and joining an empty thread object would
    // throw.
    if (reader.joinable()) reader.join();

    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(ran, c.taken);
    // An untouched slot keeps its kind, and an id without an entry reads as Empty.
    EXPECT_EQ(s.slot_kind(vid(1)), c.taken ? SlotKind::Empty : c.kind.value_or(SlotKind::Empty));
    // The ticket goes stale only when keys were taken, so a skipped take doesn't refuse installs
    // that are under way.
    EXPECT_EQ(s.lock_ticket() != ticket, c.taken);
    EXPECT_EQ(s.cached_label(vid(1)).has_value(), !c.taken);
    EXPECT_EQ(s.person_session_generation(), c.taken ? g + 1 : g);
  }
}

TEST(VaultRuntimeState, InPlaceChangesTouchOnlyAnUnlockedSlot) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  ASSERT_TRUE(s.install_recovering(vid(2), recovering(0x20), s.lock_ticket()));

  // The new hash is stored only if the slot still holds the expected one. The slot has 0x11, so
  // expecting 0x00 changes nothing, while the second call names 0x11 and goes through.
  s.refresh_meta_hash_if(vid(1), bytes32(0x00), bytes32(0x99));  // wrong expectation
  EXPECT_EQ(s.hold_unlocked_shared_singleton_material()->meta_sha256, bytes32(0x11));
  s.refresh_meta_hash_if(vid(1), bytes32(0x11), bytes32(0x99));
  EXPECT_EQ(s.hold_unlocked_shared_singleton_material()->meta_sha256, bytes32(0x99));

  s.replace_items_key(vid(2), bytes32(0x77));  // Recovering: ignored
  s.set_group_key(vid(2), bytes32(0x77));
  // The recovering items key was seeded as 0x20 + 1, so 0x21 shows that neither call above reached
  // it.
  EXPECT_TRUE(same(s.take(vid(2)).recovering()->items_key, 0x21));

  s.replace_items_key(vid(1), bytes32(0x77));
  EXPECT_TRUE(same(s.peek_unlocked_attachment_material()->items_key, 0x77));
  EXPECT_EQ(s.peek_unlocked_shared_singleton_key()->tier(), SingletonTier::Owner);
  // An owner-held vault that gains a group key switches tier: the shared key is now the group key
  // 0x78, no longer the owner's.
  s.set_group_key(vid(1), bytes32(0x78));
  auto tier = s.peek_unlocked_shared_singleton_key();
  EXPECT_EQ(tier->tier(), SingletonTier::Group);
  EXPECT_TRUE(std::ranges::equal(tier->key(), bytes32(0x78)));
}

// ---- Person session ------------------------------------------------------------------

TEST(PersonSession, GenerationProtocol) {
  VaultRuntimeState s;
  const auto g0 = s.person_session_generation();
  EXPECT_TRUE(s.install_person_session_if_generation(person_install(), g0));
  EXPECT_EQ(s.person_session_generation(), g0 + 1);

  // A lock in between: the late install is refused and the session stays empty.
  const auto read = s.person_session_generation();
  (void)s.take(vid(1));
  // The take found no entry for vid(1), yet it still raised the generation, which makes the value
  // read before it stale.
  EXPECT_FALSE(s.install_person_session_if_generation(person_install(), read));
  EXPECT_FALSE(s.clone_person_identity());

  // A clear with an old generation is refused too, so a late one can't wipe a session installed
  // after it was requested.
  EXPECT_FALSE(s.clear_person_session_if_generation(read));
  EXPECT_TRUE(s.clear_person_session_if_generation(s.person_session_generation()));
}

TEST(PersonSession, IdentityWithoutPersonIdHasNoStatus) {
  VaultRuntimeState s;
  ASSERT_TRUE(s.install_person_session_if_generation(person_install(std::nullopt), 0));
  EXPECT_FALSE(s.clone_person_id());
  EXPECT_FALSE(s.person_identity_status());
  EXPECT_TRUE(s.clone_person_identity());

  // Generation 1 is what the first install left behind. A new session may replace an existing one
  // without a clear in between.
  ASSERT_TRUE(s.install_person_session_if_generation(person_install(Id16{5}), 1));
  auto status = s.person_identity_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->person_id, Id16{5});
  EXPECT_EQ(status->public_half.fingerprint(), test_pair().fingerprint());
}

TEST(PersonSession, ClearOnEmptyStillRaisesGeneration) {
  PersonSession p;
  // There is no key pair to hand back, but the generation still goes from 0 to 1, so an install
  // that read 0 earlier is refused.
  EXPECT_EQ(p.clear(), nullptr);
  EXPECT_EQ(p.generation, 1u);
  p.pending_claim_secret = kelo::SecretBytes(32, 0xAB);
  p.person_locked = true;
  (void)p.clear();
  EXPECT_FALSE(p.pending_claim_secret);
  EXPECT_TRUE(p.person_locked);  // only the person-lock command lowers it
}

// ---- Idle clock --------------------------------------------------------------------

TEST(IdleClock, EpochIsSetByFirstUseAndNeverGoesNegative) {
  VaultRuntimeState s;
  EXPECT_EQ(s.idle_millis(10000), 0u);  // sets the epoch
  // Counted from the epoch: 12500 - 10000 = 2500. With no activity reported yet, idle time below
  // gives the same figure.
  EXPECT_EQ(s.relative_millis(12500), 2500u);
  // Times are unsigned, so an earlier reading has to be clamped to 0; a plain subtraction would
  // wrap to a huge value and look like a long idle period.
  EXPECT_EQ(s.relative_millis(9000), 0u);  // before the epoch
  EXPECT_EQ(s.idle_millis(12500), 2500u);

  kelo_core::testing::FakeHost host;
  host.set_monotonic_millis(11000);
  s.report_user_activity(host);
  // Activity was reported at 11000, or 1000 after the epoch, so the idle time is 2500 - 1000 =
  // 1500.
  EXPECT_EQ(s.idle_millis(12500), 1500u);
  EXPECT_EQ(s.idle_millis(10500), 0u);  // before the last activity

  VaultRuntimeState fresh;
  host.set_monotonic_millis(400);
  fresh.report_user_activity(host);  // first use: epoch at 400, activity 0
  // Activity at offset 0 from an epoch of 400 leaves 1400 - 400 = 1000 idle.
  EXPECT_EQ(fresh.idle_millis(1400), 1000u);

  EXPECT_EQ(s.auto_lock_timeout_secs(), 300u);
  s.set_auto_lock_timeout_secs(60);
  EXPECT_EQ(s.auto_lock_timeout_secs(), 60u);
  EXPECT_FALSE(s.has_full_unlock_this_session());
  s.mark_full_unlock_done();
  EXPECT_TRUE(s.has_full_unlock_this_session());
}

// ---- Fairness -------------------------------------------------------------------------

// A lock that waits for a write's guard is served before readers that came
// after it: a stream of readers cannot keep a vault open for ever, and the
// late reader sees the vault already locked.
TEST(SlotLock, AWaitingLockIsNotStarvedByLaterReaders) {
  VaultRuntimeState s;
  install(s, vid(1), owner_vault(0x10));
  // Held as a shared read guard, so a later reader could join it if the lock did not put the
  // waiting writer first.
  auto write_guard = s.slot_read(vid(1));

  std::atomic<bool> locked{false};
  std::thread locker([&] {
    (void)s.take(vid(1));
    locked = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the lock queues
  EXPECT_FALSE(locked);

  // The value -1 means the reader has not got its guard yet; afterwards it holds the kind the
  // reader saw.
  std::atomic<int> seen{-1};
  std::thread reader([&] {
    auto g = s.slot_read(vid(1));
    seen = static_cast<int>(g->kind());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen, -1);  // queued behind the lock, not sharing with the guard
  EXPECT_FALSE(locked);

  { auto drop = std::move(write_guard); }
  locker.join();
  reader.join();
  EXPECT_TRUE(locked);
  // Empty proves the order: had the reader gone in ahead of the lock, it would have seen Unlocked.
  EXPECT_EQ(seen, static_cast<int>(SlotKind::Empty));
}

// ---- Key tiers ----------------------------------------------------------------------------

TEST(SharedSingletonKey, PurposeToTierTable) {
  using G = protocol::subkey::GroupPurpose;
  // A purpose without a group value is reserved for the owner, and deriving it from the group tier
  // aborts.
  struct Row {
    int purpose;
    std::optional<G> group;
  };
  const Row rows[] = {
      {0, G::ItemsKeyWrap},       {1, G::PrefsKey},
      {2, G::SearchIndexKey},     {3, G::AttachmentsCatalogKey},
      {4, std::nullopt},          {5, G::SessionStateKey},
      {6, G::PersonalDictionaryKey}, {7, G::VaultIndicesKey},
      {8, std::nullopt},          {9, std::nullopt},
      {10, G::ExtractedTextKey},  {11, G::CatalogSyncId},
      {12, G::PrefsSyncId},       {13, G::CustomThemesKey},
      {14, G::ThemesSyncId},      {15, G::GraphLayoutKey},
      {16, std::nullopt},         {17, std::nullopt},
      {18, std::nullopt},         {19, std::nullopt},
      {20, std::nullopt},         {21, std::nullopt},
      {22, std::nullopt},         {23, std::nullopt},
      {24, std::nullopt},         {25, std::nullopt},
      {26, G::AwarenessRoomId},   {27, G::AwarenessFrameKey},
      {28, G::PersonalDictionarySyncId},
  };
  // Adding a purpose breaks the build here until someone decides whether the group tier may derive
  // it and adds a row.
  static_assert(std::size(rows) == protocol::subkey::VAULT_PURPOSE_COUNT);
  const auto k = bytes32(0x5C);
  // Both tiers wrap the same key bytes, so differing results come from the tier and its labels,
  // not from the key.
  const SharedSingletonKey owner(SingletonTier::Owner, k);
  const SharedSingletonKey group(SingletonTier::Group, k);
  for (const auto& row : rows) {
    const auto purpose = static_cast<VaultPurpose>(row.purpose);
    EXPECT_EQ(group_purpose_for(purpose), row.group) << row.purpose;
    // Owner tier: the flag picks the label prefix.
    EXPECT_TRUE(std::ranges::equal(owner.derive(protocol::aead::AadVersion::V0_2, purpose),
                                   protocol::subkey::derive_subkey_v0_2(k, purpose)));
    EXPECT_TRUE(std::ranges::equal(owner.derive(protocol::aead::AadVersion::V0_1, purpose),
                                   protocol::subkey::derive_subkey(k, purpose)));
    // The group tier has a single derivation, so both format versions must give the same subkey.
    // Owner-only rows are skipped because deriving them would end the process.
    if (row.group) {
      const auto want =
          protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(k), *row.group);
      EXPECT_TRUE(std::ranges::equal(group.derive(protocol::aead::AadVersion::V0_2, purpose), want)) << row.purpose;
      EXPECT_TRUE(std::ranges::equal(group.derive(protocol::aead::AadVersion::V0_1, purpose), want)) << row.purpose;
    }
  }
}

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// changing the abort message breaks this test.
TEST(SharedSingletonKeyDeathTest, GroupTierRefusesOwnerOnlyPurposes) {
  const SharedSingletonKey group(SingletonTier::Group, bytes32(1));
  for (auto p : {VaultPurpose::AttachmentHmacKey, VaultPurpose::ServerAuthSecret,
                 VaultPurpose::PersonVaultCarrierKey})
    EXPECT_DEATH((void)group.derive(protocol::aead::AadVersion::V0_2, p), "owner-only role requested from the group singleton tier");
}

TEST(SharedSingletonKeyDeathTest, SlotWithNeitherKeyIsAProgrammingError) {
  auto v = owner_vault(1);
  // The owner vault has no group key to begin with, so removing the root key leaves the slot with
  // nothing to derive from.
  v.root_key.reset();
  EXPECT_DEATH((void)v.shared_singleton_key(), "a group-less unlocked slot is owner-held");
}

// The log form is not just the lower-case UI name: ImportSource becomes import_source, so each
// needs its own table.
TEST(SlotKindNames, UiAndLogForms) {
  const std::pair<SlotKind, std::pair<const char*, const char*>> rows[] = {
      {SlotKind::Empty, {"Empty", "empty"}},
      {SlotKind::Recovering, {"Recovering", "recovering"}},
      {SlotKind::Unlocked, {"Unlocked", "unlocked"}},
      {SlotKind::ImportSource, {"ImportSource", "import_source"}},
  };
  for (const auto& [kind, names] : rows) {
    EXPECT_EQ(to_string(kind), names.first);
    EXPECT_EQ(slot_log_name(kind), names.second);
  }
}

}  // namespace

}  // namespace vault_runtime_state_test
