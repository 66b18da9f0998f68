// Lock and slot teardown: what the lock removes, the fixed order of the
// teardown through the lifecycle hooks, the closing of import sources and an
// unlock that was still deriving keys when the user locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace vault_lock_test {

namespace {

using namespace kelo_core;
using kelo_core::plugins::vault_unlock::lock_from_host;
namespace import_source = kelo_core::plugins::vault_unlock::import_source;
using kelo_core::testing::RecordingHooks;

// The prefix has 24 characters and the number is padded to 12, which makes the 36 of a UUID plus
// the terminator. For n = 7 the last group reads 000000000007.
VaultId numbered_vault(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "0190f5a0-0000-7000-8000-%012d", n);
  return *VaultId::parse(text);
}

// Every byte is the same, so keys made from different values are sure to differ.
Key32 key_filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return Key32(a);
}

// The items key is filled with seed and the root key with seed + 1, so 0x10 gives 0x10 and 0x11
// and the two cannot be mistaken for each other. Leaving out the group key makes this an owner's
// vault.
UnlockedVault unlocked_owner_vault(std::uint8_t seed) {
  return UnlockedVault{.items_key = key_filled(seed), .meta_sha256 = {}, .binding_id = {},
                       .unlocked_at_ms = 1, .root_key = key_filled(seed + 1), .group_key = std::nullopt};
}

// The key material is all zeros because the tests only ask whether an identity is present, not
// what it can open. Each call builds a new pair, since the install takes ownership of it.
PersonSessionInstall blank_person_install() {
  std::array<std::uint8_t, 64> kem{};
  std::array<std::uint8_t, 32> ed{}, mldsa{};
  return PersonSessionInstall{
      .pending_key_transition = std::nullopt,
      .key_pair = std::make_unique<PersonKeyPair>(PersonKeyPair::generate_raw(kem, ed, mldsa)),
      .person_id = Id16{1},
      .profile = std::nullopt};
}

// Records, besides the calls, what the session looked like when the search
// index was persisted and when the first per-feature teardown ran.
class ObservingHooks : public RecordingHooks {
 public:
  std::optional<VaultId> active_at_persist;
  SlotKind import_source_at_teardown = SlotKind::Empty;
  // Starts as the opposite of what the test expects, so a teardown hook that never ran would be
  // noticed.
  bool identity_at_teardown = true;
  std::uint64_t generation_at_teardown = 0;
  VaultId watched;

  // The state is observed first and the call is then forwarded, so the recorded list of names
  // stays complete.
  void persist_search_index(VaultRuntimeState& s) override {
    active_at_persist = s.active_vault_id();
    RecordingHooks::persist_search_index(s);
  }
  void live_session_teardown_on_lock() override {
    // This hook receives no state as an argument, so it goes through the state pointer, which must
    // be set before the lock runs.
    import_source_at_teardown = state->slot_kind(watched);
    identity_at_teardown = state->clone_person_identity() != nullptr;
    generation_at_teardown = state->person_session_generation();
    RecordingHooks::live_session_teardown_on_lock();
  }
  // Not owned. The VaultRuntimeState has to outlive the hooks' use of it.
  VaultRuntimeState* state = nullptr;
};

TEST(Lock, TeardownRunsInItsFixedOrder) {
  VaultRuntimeState s;
  // The lock ticket is read right at the install. An install with a ticket from before a lock is
  // refused.
  ASSERT_TRUE(s.set_unlocked_locking_others(numbered_vault(1), unlocked_owner_vault(0x10), s.lock_ticket()));
  ASSERT_TRUE(s.install_import_source(numbered_vault(7), ImportSourceMaterial{"/src", key_filled(1), key_filled(2), {}, 0},
                                      s.lock_ticket()));
  ObservingHooks hooks;
  hooks.state = &s;
  hooks.watched = numbered_vault(7);

  // A signed-in person: cleared by the lock's own step and again by step 2.
  ASSERT_TRUE(s.install_person_session_if_generation(blank_person_install(), s.person_session_generation()));
  // Read after the install, so the difference measured later counts the clears alone, whatever the
  // install itself did to the number.
  const auto g = s.person_session_generation();

  lock_from_host(s, hooks);

  // The whole list is compared, so a hook that is added, dropped or moved fails the test. Steps 1
  // and 2 call no hook and are seen through the values ObservingHooks took during step 3.
  const std::vector<std::string> want = {
      "persist_search_index",
      "teardown_on_slot_drop",
      // 1. close_all and 2. clear_person_session run here (observed below).
      "live_session_teardown_on_lock",      // 3
      "zeroize_search_index",               // 4
      "zeroize_spell",                      // 5
      "clear_staged_descriptor",            // 6
      "pdf_export_teardown_on_lock",        // 7
      "agent_teardown_on_lock",             // 8
      "detached_windows_teardown_on_lock",  // 9
      "clear_device_session_key",           // 10
      "zeroize_vault_indices",              // 11
      "zeroize_attachment_refs",            // 12
      "abort_active_recording",             // 13
      "apply_screen_capture",
  };
  EXPECT_EQ(hooks.names(), want) << hooks.joined_names();
  EXPECT_EQ(hooks.calls().back().args, (std::vector<std::string>{"true", "lock_reset"}));

  EXPECT_EQ(hooks.active_at_persist, numbered_vault(1));  // keys still there when persisting
  EXPECT_EQ(hooks.import_source_at_teardown, SlotKind::Empty);  // step 1 before step 3
  EXPECT_FALSE(hooks.identity_at_teardown);
  EXPECT_EQ(hooks.generation_at_teardown, g + 2);  // the lock's clear, then step 2
  EXPECT_FALSE(s.active_vault_id());
}

TEST(Lock, RemovesOneVaultSlotAndEvictsItsCaches) {
  // Each row prepares some slots and lists what every one of them must be after a single lock. An
  // unlocked vault is the one removed if there is one, and another vault's recovery then stays.
  // Without an unlocked vault the recovery itself goes.
  struct Row {
    const char* name;
    std::function<void(VaultRuntimeState&)> setup;
    std::vector<std::pair<VaultId, SlotKind>> after;
  };
  const Row rows[] = {
      {"nothing open", [](VaultRuntimeState&) {}, {{numbered_vault(1), SlotKind::Empty}}},
      {"only a recovery",
       [](VaultRuntimeState& s) {
         ASSERT_TRUE(s.install_recovering(numbered_vault(2), RecoveringMaterial{key_filled(1), key_filled(2), {}, 0},
                                          s.lock_ticket()));
       },
       {{numbered_vault(2), SlotKind::Empty}}},
      {"unlocked beside another vault's recovery",
       [](VaultRuntimeState& s) {
         ASSERT_TRUE(s.install_recovering(numbered_vault(2), RecoveringMaterial{key_filled(1), key_filled(2), {}, 0},
                                          s.lock_ticket()));
         ASSERT_TRUE(s.set_unlocked_locking_others(numbered_vault(3), unlocked_owner_vault(0x30), s.lock_ticket()));
         // The label and icon are cached for the vault that gets locked, so this row shows that
         // they are evicted together with its slot.
         s.set_cached_label(numbered_vault(3), "Work");
         s.set_cached_icon(numbered_vault(3), "bag");
       },
       {{numbered_vault(3), SlotKind::Empty}, {numbered_vault(2), SlotKind::Recovering}}},
  };
  for (const auto& row : rows) {
    VaultRuntimeState s;
    row.setup(s);
    s.set_pending_admission(PendingAdmission{{1}, key_filled(9)});
    const auto g = s.person_session_generation();
    RecordingHooks hooks;
    lock_from_host(s, hooks);
    for (const auto& [id, kind] : row.after) EXPECT_EQ(s.slot_kind(id), kind) << row.name;
    EXPECT_FALSE(s.cached_label(numbered_vault(3))) << row.name;
    EXPECT_FALSE(s.cached_icon(numbered_vault(3))) << row.name;
    // No person was installed in these rows, so the generation moves by two even when there is
    // nobody to clear. An install that read the earlier number can then no longer match.
    EXPECT_EQ(s.person_session_generation(), g + 2) << row.name;
    // Just the relative order of these three is asked for here. The full sequence is pinned by
    // TeardownRunsInItsFixedOrder.
    EXPECT_TRUE(hooks.called_in_order({"persist_search_index", "teardown_on_slot_drop",
                                       "apply_screen_capture"}))
        << row.name;
  }
}

TEST(Lock, DefaultTeardownOfInertHooksStillClosesAndClears) {
  VaultRuntimeState s;
  ASSERT_TRUE(s.set_unlocked_locking_others(numbered_vault(1), unlocked_owner_vault(0x10), s.lock_ticket()));
  ASSERT_TRUE(s.install_import_source(numbered_vault(7), ImportSourceMaterial{"/src", key_filled(1), key_filled(2), {}, 0},
                                      s.lock_ticket()));
  // These hooks do nothing themselves, so the closed import source and the cleared person come
  // from the lock's own steps.
  NoopHooks hooks;
  ASSERT_TRUE(s.install_person_session_if_generation(blank_person_install(), s.person_session_generation()));
  lock_from_host(s, hooks);
  EXPECT_EQ(s.slot_kind(numbered_vault(7)), SlotKind::Empty);
  EXPECT_FALSE(s.clone_person_identity());
}

TEST(Lock, WaitsForAWriteThatHoldsAGuard) {
  VaultRuntimeState s;
  ASSERT_TRUE(s.set_unlocked_locking_others(numbered_vault(1), unlocked_owner_vault(0x10), s.lock_ticket()));
  auto held = s.hold_unlocked_shared_singleton_material();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The lock needs a thread of its own: on this one it would wait for a guard that this same
  // thread holds.
  std::thread locker([&] {
    NoopHooks hooks;
    lock_from_host(s, hooks);
    done = true;
  });
  // Gives the locker time to reach its wait, so that the flag still being false means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_EQ(held->guard->kind(), SlotKind::Unlocked);  // the write still sees its vault
  // Dropping the guard is what lets the lock go on, so it has to come before the join.
  held.reset();
  locker.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(s.active_vault_id());
}

// The unlock read its ticket, then spent its time in Argon2id; the user
// locked meanwhile. The derived keys must not come open afterwards.
TEST(Lock, UnlockStillDerivingWhenLockedIsDropped) {
  VaultRuntimeState s;
  RecordingHooks hooks;
  // The ticket is taken before the slow derivation, as an unlock does it. It stands for the moment
  // the unlock began.
  const auto ticket = s.lock_ticket();
  auto keys = kelo_core::plugins::vault_unlock::derive_keys_password_task(
      unlock_fixtures::vault().ntv5, kelo::SecretString(unlock_fixtures::kPassword));
  ASSERT_TRUE(keys);

  lock_from_host(s, hooks);  // nothing open yet: still a lock

  // The keys are good and the slot is free, so the outdated ticket is the only ground for refusing
  // them. A lock outdates tickets even when it found nothing to close.
  EXPECT_FALSE(s.set_unlocked_locking_others(numbered_vault(1), std::move(*keys).into_unlocked(2), ticket));
  EXPECT_FALSE(s.active_vault_id());
}

// Whatever the interleaving of an install and a lock, the vault is open at
// the end exactly when the lock finished before the install read its ticket.
TEST(Lock, RaceWithAnInstallNeverLeavesAVaultOpenAfterALock) {
  // Each round sees one interleaving, so many are run to meet the different orders.
  for (int round = 0; round < 200; ++round) {
    VaultRuntimeState s;
    NoopHooks hooks;
    LockTicket ticket;
    std::thread unlocker([&] {
      ticket = s.lock_ticket();
      (void)s.set_unlocked_locking_others(numbered_vault(1), unlocked_owner_vault(0x10), ticket);
    });
    std::thread locker([&] { lock_from_host(s, hooks); });
    unlocker.join();
    locker.join();
    const bool open = s.slot_kind(numbered_vault(1)) == SlotKind::Unlocked;
    // If the ticket is still the current one, the lock came before it was read and the install
    // must have succeeded. If it is outdated, the vault must be closed, whether the install was
    // refused or the lock removed what it had installed.
    ASSERT_EQ(open, ticket == s.lock_ticket()) << "round " << round;
  }
}

TEST(CloseAll, RemovesEverySourceAndOnlyExtractedBackups) {
  testkit::TempDir tmp;
  // The two sources differ in where they lie. A directory under import-staging is an extracted
  // copy and goes with its slot, while the other is a vault of its own whose files must stay.
  const auto extracted = tmp / "import-staging/backup-1";
  const auto ordinary = tmp / "vaults/other";
  testkit::put_file(extracted / "vault.meta", "x");
  testkit::put_file(ordinary / "vault.meta", "x");

  VaultRuntimeState s;
  ASSERT_TRUE(s.set_unlocked_locking_others(numbered_vault(1), unlocked_owner_vault(0x10), s.lock_ticket()));
  ASSERT_TRUE(s.install_import_source(numbered_vault(7), ImportSourceMaterial{extracted, key_filled(1), key_filled(2), {}, 0},
                                      s.lock_ticket()));
  ASSERT_TRUE(s.install_import_source(numbered_vault(8), ImportSourceMaterial{ordinary, key_filled(3), key_filled(4), {}, 0},
                                      s.lock_ticket()));

  {
    kelo_core::testing::LogCapture log;
    import_source::close_all(s);
    // Looks for both parts in the same line, so the two closed sources must be reported once, with
    // their number, and not one by one.
    const auto said = std::count_if(log.lines->begin(), log.lines->end(), [](const std::string& l) {
      return l.find("event=\"import_sources_closed_on_teardown\"") != std::string::npos &&
             l.find("count=2") != std::string::npos;
    });
    EXPECT_EQ(said, 1);
  }
  EXPECT_EQ(s.slot_kind(numbered_vault(7)), SlotKind::Empty);
  EXPECT_EQ(s.slot_kind(numbered_vault(8)), SlotKind::Empty);
  // Only import sources are closed. The vault that is open beside them keeps its keys.
  EXPECT_EQ(s.slot_kind(numbered_vault(1)), SlotKind::Unlocked);
  EXPECT_FALSE(std::filesystem::exists(extracted));
  EXPECT_TRUE(std::filesystem::exists(ordinary / "vault.meta"));

  // A new capture, so the line logged by the first call is not counted against the second.
  kelo_core::testing::LogCapture quiet;
  import_source::close_all(s);  // nothing open: nothing happens, nothing said
  for (const auto& l : *quiet.lines) EXPECT_EQ(l.find("import_sources_closed_on_teardown"), std::string::npos) << l;
  EXPECT_EQ(s.slot_kind(numbered_vault(1)), SlotKind::Unlocked);
}

}  // namespace

}  // namespace vault_lock_test
