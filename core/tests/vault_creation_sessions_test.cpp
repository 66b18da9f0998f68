// The store of pending vault creations: its four places, the lifetime of a
// session and of its tombstone on the host's monotonic clock, putting a
// session back, cancel, the token spellings and the periodic sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kelo_core/vault_creation.hpp"
#include "kelo_core/testing/fake_host.hpp"

namespace vault_creation_sessions_test {
namespace {

namespace vc = kelo_core::plugins::vault_creation;
using Miss = vc::VaultCreationState::TakeMiss;

// Every byte is n except byte 6, whose high nibble is the UUID version, here 4. token(2) is
// spelled 02020202-0202-4002-0202-020202020202. Different n give different tokens, which is what
// the store looks sessions up by.
vc::SessionToken token(std::uint8_t n) {
  vc::SessionToken t;
  t.bytes.fill(n);
  t.bytes[6] = 0x40;
  return t;
}

// A parked session; no key derivation is needed to exercise the store.
vc::VaultCreationSession session(std::uint8_t n) {
  vc::VaultCreationSession s;
  // Only the last decimal digit of n reaches the id: session(12) gets an id ending in 20, the same
  // as session(2).
  s.vault_id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000" + std::string(1, "0123456789"[n % 10]) + "0");
  // Sets only the first byte to n and leaves the rest zero, so tests check root_key[0]; the
  // account hash below is n throughout.
  s.root_key = kelo_core::Key32(std::array<std::uint8_t, 32>{n});
  s.account_number.hash.bytes.fill(n);
  return s;
}

// Goes through the same two steps as a real begin: reserve a place, then trade the reservation for
// a stored session created at `at`. Reserving first means a full store is noticed before there is
// a session to lose.
void park(vc::VaultCreationState& store, std::uint8_t n, std::uint64_t at) {
  auto place = store.try_reserve();
  ASSERT_TRUE(place);
  store.commit_reservation(std::move(*place), token(n), session(n), at);
}

TEST(CreationSessions, FourPlacesCountReservationsAndStoredSessions) {
  vc::VaultCreationState store;
  park(store, 1, 0);
  park(store, 2, 0);
  // The reservations stay alive in these variables, and each holds a place for as long as it does:
  // 2 stored + 2 reserved = 4.
  auto third = store.try_reserve();
  auto fourth = store.try_reserve();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(store.reserved(), 4u);
  EXPECT_EQ(store.try_reserve().error().kind, vc::AppErrorKind::TooManyConcurrentSessions);

  // A begin that fails drops its reservation and frees the place at once.
  third = kelo::err(vc::AppError(vc::AppErrorKind::JoinFailure));
  EXPECT_EQ(store.reserved(), 3u);
  // So does a take and a cancel.
  ASSERT_TRUE(store.take(token(1)));
  vc::cancel(store, token(2).to_string());
  EXPECT_EQ(store.reserved(), 1u);
  EXPECT_FALSE(store.peek_vault_id(token(2)));
}

TEST(CreationSessions, PutBackAfterAFailedCommit) {
  // A put-back needs a free place like any other session: it is accepted when stored + reserved is
  // at most 3. Three stored and one reserved already make 4, so that row is refused.
  struct Row {
    const char* name;
    int stored;    // other sessions parked
    int reserved;  // reservations in flight
    bool accepted;
  };
  for (const Row& row : {Row{"three stored, none reserved", 3, 0, true}, Row{"three stored, one reserved", 3, 1, false},
                         Row{"two stored, two reserved", 2, 2, false}, Row{"empty", 0, 0, true}}) {
    vc::VaultCreationState store;
    // Tokens start at 10 so that none collides with token(1), the session being put back.
    for (int i = 0; i < row.stored; ++i) park(store, static_cast<std::uint8_t>(10 + i), 5);
    // Keeps the reservations in flight until the end of the loop body; dropping them earlier would
    // free their places.
    std::vector<vc::VaultCreationState::SessionReservation> held;
    for (int i = 0; i < row.reserved; ++i) held.push_back(std::move(*store.try_reserve()));
    auto back = session(1);
    // try_insert takes no time argument, so the creation time has to travel inside the session.
    back.created_at = 777;
    auto put = store.try_insert(token(1), std::move(back));
    EXPECT_EQ(put.has_value(), row.accepted) << row.name;
    EXPECT_EQ(store.peek_vault_id(token(1)).has_value(), row.accepted) << row.name;
    if (!row.accepted) continue;
    // The first begin's moment still counts for the expiry.
    EXPECT_EQ(store.evict_expired(777 + vc::kSessionLifetimeMs + 1), static_cast<std::size_t>(1 + row.stored)) << row.name;
  }
}

TEST(CreationSessions, ExpiryAndTombstonesOnTheMonotonicClock) {
  vc::VaultCreationState store;
  const std::uint64_t t = 1000;
  park(store, 1, t);
  park(store, 2, t + 5000);
  // Session 1 is exactly at the limit and session 2 is 595000 ms old; expiry needs an age strictly
  // above the lifetime.
  EXPECT_EQ(store.evict_expired(t + vc::kSessionLifetimeMs), 0u);  // exactly 600000 ms old: kept
  auto inputs = store.peek_seal_inputs(token(1));
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->root_key[0], 1);
  EXPECT_EQ(inputs->account_number_hash.bytes[0], 1);

  // 1000 + 600000 + 1 = 601001, the first millisecond at which session 1 is too old. Its
  // tombstone's hour starts here, not at its creation.
  const std::uint64_t evicted_at = t + vc::kSessionLifetimeMs + 1;
  EXPECT_EQ(store.evict_expired(evicted_at), 1u);
  EXPECT_EQ(store.reserved(), 1u);
  EXPECT_FALSE(store.peek_seal_inputs(token(1)));
  EXPECT_EQ(store.take(token(1)).error(), Miss::Expired);
  EXPECT_EQ(store.take(token(1)).error(), Miss::Expired);  // the tombstone stays
  EXPECT_EQ(store.take(token(9)).error(), Miss::NotFound);

  // Later sweeps: session 2 goes too; tombstone 1 lasts one hour.
  EXPECT_EQ(store.evict_expired(evicted_at + vc::kTombstoneLifetimeMs), 1u);
  EXPECT_EQ(store.take(token(1)).error(), Miss::Expired);
  // Tombstone 1 is dropped here, yet the result is 0: the count covers sessions only. Session 2's
  // tombstone is one millisecond old and still answers Expired.
  EXPECT_EQ(store.evict_expired(evicted_at + vc::kTombstoneLifetimeMs + 1), 0u);
  EXPECT_EQ(store.take(token(1)).error(), Miss::NotFound);
  EXPECT_EQ(store.take(token(2)).error(), Miss::Expired);
  EXPECT_EQ(store.reserved(), 0u);

  vc::VaultCreationState empty;
  EXPECT_EQ(empty.evict_expired(0), 0u);
  EXPECT_EQ(empty.evict_expired(vc::kTombstoneLifetimeMs * 10), 0u);
  EXPECT_EQ(empty.reserved(), 0u);
}

TEST(CreationSessions, CancelAndTokenSpellings) {
  vc::VaultCreationState store;
  const vc::SessionToken t = *kelo::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  struct Row {
    const char* text;
    bool parses;
  };
  // The accepted spellings are hyphenated in either case, bare hex, braced and the urn form, all
  // giving the same token. Hyphens must be all present or all absent, which is why the row missing
  // one is refused.
  for (const Row& row : {Row{"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true}, Row{"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", true},
                         Row{"0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3", true}, Row{"{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}", true},
                         Row{"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},
                         Row{"0a1b2c3d-4e5f4a6b-8c7d-8e9fa0b1c2d3", false}, Row{"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dz", false},
                         Row{"", false}}) {
    const auto parsed = vc::parse_session_token(row.text);
    EXPECT_EQ(parsed.has_value(), row.parses) << row.text;
    if (parsed) {
      EXPECT_EQ(*parsed, t) << row.text;
    }
  }

  park(store, 3, 0);
  auto place = store.try_reserve();
  store.commit_reservation(std::move(*place), t, session(4), 0);
  for (const char* text : {"garbage", "11111111-1111-4111-8111-111111111111"}) {
    vc::cancel(store, text);  // malformed, unknown: nothing changes
    EXPECT_EQ(store.reserved(), 2u) << text;
  }
  // Cancels by another spelling than the one stored, so the lookup goes by the parsed token and
  // not by its text.
  vc::cancel(store, "0A1B2C3D4E5F4A6B8C7D8E9FA0B1C2D3");
  EXPECT_EQ(store.reserved(), 1u);
  vc::cancel(store, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");  // already gone
  EXPECT_EQ(store.reserved(), 1u);
  // A cancelled session leaves no tombstone: the answer is NotFound, where an evicted one would
  // give Expired.
  EXPECT_EQ(store.take(t).error(), Miss::NotFound);
}

TEST(CreationSessions, TheSweepRunsAtOnceThenEveryMinute) {
  vc::VaultCreationState store;
  kelo_core::testing::FakeHost host;
  // The clock stands at 600010, so session 1 (created at 0) is 10 ms too old while session 2
  // (created at 20) is 599990 ms old and survives the first sweep.
  host.set_monotonic_millis(vc::kSessionLifetimeMs + 10);
  park(store, 1, 0);
  park(store, 2, 20);
  kelo::runtime::ManualClock clock;
  auto sweep = vc::spawn_creation_sweep(store, host, clock);
  EXPECT_EQ(store.reserved(), 1u);  // the first tick did not wait

  // The order matters. The host's time moves first because the sweep judges ages by it, and the
  // wait makes sure the sweep is asleep on the clock before that clock is advanced and wakes it.
  host.advance_millis(60000);
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(60));
  // The sweep runs on another thread, so the test polls, with a real-time limit that turns a hang
  // into a failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store.reserved() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  sweep->stop();
  EXPECT_EQ(store.reserved(), 0u);
  // Expired rather than NotFound shows that the sweep removed the session through eviction, which
  // leaves a tombstone.
  EXPECT_EQ(store.take(token(2)).error(), Miss::Expired);
}

}  // namespace
}  // namespace vault_creation_sessions_test
