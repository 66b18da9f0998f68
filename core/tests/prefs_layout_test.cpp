// The layout, navigation and saved-view settings: the commands' own checks
// (refused before any lock), their whole-value changes, which of them stamp
// clocks and count as a local change, and how per-key decorations merge.
#include <gtest/gtest.h>

#include <future>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/prefs/store.hpp"
#include "plugins/sync/cycle/prefs_merge.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace prefs_layout_test {

namespace {

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::prefs::commands;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using kelo_format::testing::Op;
using protocol::prefs::HomeCard;
using protocol::prefs::PrefsView;
using protocol::prefs::SavedView;

// Built on the first call and shared by the tests of this program, because a function-local static
// is initialised once. It is handed out const, so no test can change the key material another one
// relies on.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

// Parsed and dereferenced before any test runs, so the literal has to stay a valid id. The root
// path and the unlocked state in the fixture are both tied to this one value.
const kelo_core::VaultId kVault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000001");

SavedView view(std::string id, std::string name, std::optional<std::uint32_t> version = std::nullopt) {
  SavedView v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.version = version;
  return v;
}

// Repeats whole multi-byte characters to show that the limits count bytes: 67 characters of 3
// bytes make 201, one over the ribbon limit of 200, and 22 of them make 66, over the 64 of a card
// id.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// GoogleTest constructs a new object of this class for each test, so files, clock, hooks and
// unlocked state start fresh. Commands act through env(), and the tests check the outcome with
// read(), writes(), bumps() and the captured log.
class PrefsLayout : public ::testing::Test {
 protected:
  // The host clock is set by hand and moves only when a test sets it again, which lets the tests
  // compare stamped clocks with exact values.
  PrefsLayout() : host(tmp / "data", tmp / "config") {
    host.set_now_millis(1'700'000'000'000);
    // The commands that take no directory get only env(), so this path has to be the one they work
    // out from the host's data directory and the vault id. Otherwise store() and read() would use
    // a different record than the commands do.
    root = kelo_core::paths::vault_root_for_id_from_base(tmp / "data", kVault);
    io.add_file(root / "vault.meta", vault_fixture().ntv5);
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    // A constructor cannot use the ASSERT macros, since they return from the enclosing function. A
    // failed unlock is therefore recorded here and the test body still runs.
    EXPECT_TRUE(state.set_unlocked_locking_others(kVault, std::move(v), state.lock_ticket()));
  }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }
  // Loads the stored record again on each call, so a test sees what was persisted and not what a
  // command returned. The result is dereferenced unchecked, so the record must be readable. To
  // compare before and after, keep the earlier copy.
  PrefsView read() { return std::move(*cmd::prefs_read_with_dir(root, state, io)); }
  // Counts up over the whole test and covers only this fixture's io, so compare it with a value
  // taken beforehand.
  std::size_t writes() const { return io.count(Op::Write); }
  std::size_t bumps() const { return hooks.count("bump_local_change"); }

  // Seals `record` as the stored vault.prefs.
  void store(const PrefsView& record) {
    // Key tier, AAD version, key purpose and account hash have to agree with what the reading side
    // uses, or the sealed record would not open. Writing the file directly goes past the commands,
    // so the record keeps exactly the clocks the test gave it.
    const kelo_core::SharedSingletonKey key(kelo_core::SingletonTier::Owner, vault_fixture().root_key);
    const auto prefs_key = key.derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::PrefsKey);
    const auto hash = protocol::vault_meta_v0_2::parse_vault_meta_any(vault_fixture().ntv5)->account_number_hash;
    io.add_file(root / "vault.prefs", *protocol::prefs::codec::encode_prefs_blob_versioned(
                                          protocol::aead::AadVersion::V0_2, prefs_key.span(), hash, record));
  }

  // A refusal runs to its end while the preference write lock is held
  // elsewhere: it took no lock. (A call that would wait for the lock gets
  // it once the check has failed, so the test ends either way.)
  template <class F>
  auto without_waiting(F&& f) {
    std::unique_lock held(cmd::write_mutex());
    // The call needs its own thread, since this one holds the mutex. Without launch::async the
    // library may defer the call until get(), and wait_for would then report deferred and never
    // ready.
    auto done = std::async(std::launch::async, std::forward<F>(f));
    // The 20 seconds are only an upper bound, as the wait ends once the call returns. EXPECT lets
    // the function go on to the unlock below after a timeout.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // This has to come before get(): a call blocked on the mutex could not finish while it is held
    // here, and get() would wait for it forever.
    held.unlock();
    return done.get();
  }

  // Declared before host because members are initialised in declaration order and the host's paths
  // are built from it. Members are destroyed in reverse, so the directory also outlives everything
  // declared below.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::testing::FakeVaultIo io;
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  fs::path root;
};

}  // namespace

// ---- the commands' own checks ---------------------------------------------------

TEST_F(PrefsLayout, RibbonBounds) {
  // The cases sit on both sides of each limit: 128 and 129 entries, 200 and 201 bytes. The third
  // combines both maxima, 128 * 200 = 25600 bytes, so a total cap below that would fail it.
  struct Case {
    const char* name;
    cmd::StringList items;
    bool accepted;
  } cases[] = {
      {"128 entries", cmd::StringList(128, "a"), true},
      {"129 entries", cmd::StringList(129, "a"), false},
      {"128 entries of 200 bytes", cmd::StringList(128, std::string(200, 'b')), true},
      {"an entry of 201 bytes", {"a", std::string(201, 'b')}, false},
      {"67 three-byte characters", {repeat("\xE2\x82\xAC", 67)}, false},
      {"empty and repeated entries", {"", "", "x", "x"}, true},
      {"empty list", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture log;
    // Taken anew for each case, because accepted cases before this one have already written to the
    // same io.
    const std::size_t before = writes();
    const auto call = [&] { return cmd::set_ribbon_items_from_host(env(), c.items); };
    // Only refusals run under the held mutex. An accepted call has to write, so it would wait for
    // the lock and use up the whole timeout.
    const auto got = c.accepted ? call() : without_waiting(call);
    if (c.accepted) {
      ASSERT_TRUE(got) << kelo_core::plugins::prefs::to_string(got.error().kind);
      // Compares the whole list, so order and repeated entries must come back as they were given.
      EXPECT_EQ(read().ribbon_items, c.items);
      ASSERT_EQ(log.lines->size(), 1u);
      EXPECT_NE(log.lines->front().find("count=" + std::to_string(c.items.size())), std::string::npos);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, PrefsWriteErrorKind::InvalidValue);
      EXPECT_EQ(writes(), before);
      EXPECT_TRUE(log.lines->empty());
    }
  }
}

TEST_F(PrefsLayout, HomeCardBounds) {
  const auto card = [](std::string id, std::uint8_t span = 1, std::vector<protocol::home_layout::HomeCardOption> o = {}) {
    return HomeCard{std::move(id), "notes", span, std::move(o)};
  };
  // The cards share one id on purpose. Repeated ids are accepted, so the count alone decides
  // between 64 and 65.
  std::vector<HomeCard> many(64, card("c"));
  std::vector<HomeCard> too_many(65, card("c"));
  // 8 cards of 8 options of 128 bytes each make 8192 option bytes.
  std::vector<protocol::home_layout::HomeCardOption> full;
  // A one-byte key and a 127-byte value make 128 bytes, so a card holds 8 * 128 = 1024. The keys
  // run from a to h because equal keys within one card are refused.
  for (char k = 'a'; k < 'a' + 8; ++k) full.push_back({std::string(1, k), std::string(127, 'v')});
  std::vector<HomeCard> at_limit(8, card("c", 1, full));
  std::vector<HomeCard> over_limit = at_limit;
  // One more byte in the last option gives 8193. That card alone holds only 1025 bytes, so the
  // refusal shows that the limit is summed over all cards.
  over_limit.back().options.back().value += "v";
  // Spans 1 to 4 are valid, with 0 and 5 just outside. The NFC cases spell the same accented
  // letter as one code point and as a letter with a combining accent: they collide as keys within
  // one card but not across two.
  struct Case {
    const char* name;
    std::vector<HomeCard> cards;
    bool accepted;
  } cases[] = {
      {"64 cards", many, true},
      {"65 cards", too_many, false},
      {"span 0", {card("c", 0)}, false},
      {"span 4", {card("c", 4)}, true},
      {"span 5", {card("c", 5)}, false},
      {"id of 64 bytes", {card(std::string(64, 'i'))}, true},
      {"id of 65 bytes", {card(std::string(65, 'i'))}, false},
      {"id of 22 three-byte characters", {card(repeat("\xE2\x82\xAC", 22))}, false},
      {"keys equal after NFC", {card("c", 1, {{"\xC3\xA9", "1"}, {"e\xCC\x81", "2"}})}, false},
      {"those keys on two cards", {card("c", 1, {{"\xC3\xA9", "1"}}), card("d", 1, {{"e\xCC\x81", "2"}})}, true},
      {"8192 option bytes", at_limit, true},
      {"8193 option bytes", over_limit, false},
      {"two cards with one id", {card("c"), card("c")}, true},
      {"no cards", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture log;
    const std::size_t before = writes();
    const auto call = [&] { return cmd::set_home_cards_from_host(env(), c.cards); };
    const auto got = c.accepted ? call() : without_waiting(call);
    if (c.accepted) {
      ASSERT_TRUE(got) << kelo_core::plugins::prefs::to_string(got.error().kind);
      // Also holds for the case without cards: an empty list is stored as a present list, distinct
      // from a field that was never set.
      ASSERT_TRUE(read().home_cards);
      EXPECT_EQ(read().home_cards->size(), c.cards.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, PrefsWriteErrorKind::InvalidValue);
      EXPECT_EQ(writes(), before);
      EXPECT_TRUE(log.lines->empty());
    }
  }
}

// ---- saved views ----------------------------------------------------------------

// An entry this version cannot read stays beside a readable view of its id.
TEST_F(PrefsLayout, UpsertReplacesInPlaceAndKeepsAnOpaqueEntry) {
  PrefsView stored;
  stored.saved_views = {view("b", "B"), view("a", "A", 1), view("a", "second a")};
  stored.opaque_saved_views = {{"a", R"({"filters":{"type":"all"},"id":"a","name":"T","view_type":"timeline"})"}};
  stored.view_approvals = {{"a", 1}};
  store(stored);
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(cmd::upsert_saved_view_from_host(env(), view("a", "renamed", 2)));
  ASSERT_TRUE(cmd::upsert_saved_view_from_host(env(), view("c", "C")));
  const PrefsView got = read();
  std::vector<std::string> names;
  for (const auto& v : got.saved_views) names.push_back(v.id + ":" + v.name);
  // Only the first view with id a is replaced and its duplicate stays behind it. The expected list
  // is in id order, although b was stored first.
  EXPECT_EQ(names, (std::vector<std::string>{"a:renamed", "a:second a", "b:B", "c:C"}));
  ASSERT_EQ(got.opaque_saved_views.size(), 1u);
  EXPECT_EQ(got.opaque_saved_views[0].id, "a");
  // The approval still names version 1 after the view moved to version 2, so an upsert neither
  // raises nor drops it.
  EXPECT_EQ(got.view_approvals, stored.view_approvals);
  EXPECT_TRUE(got.view_order.empty());
  ASSERT_EQ(log.lines->size(), 2u);
  EXPECT_NE(log.lines->back().find(R"(field="saved_views")"), std::string::npos);
  // Three stored views plus the new c make 4. The opaque entry is not counted, or this would be 5.
  EXPECT_NE(log.lines->back().find("count=4"), std::string::npos) << log.lines->back();
}

// The id occurs twice among the views and three times in the order, so removing only the first
// match would fail. What remains keeps its relative order.
TEST_F(PrefsLayout, DeleteRemovesTheViewsTheOrderEntriesAndTheApproval) {
  PrefsView stored;
  stored.saved_views = {view("x", "X"), view("v", "V1"), view("y", "Y"), view("v", "V2")};
  stored.view_order = {"v", "x", "v", "y", "v"};
  stored.view_approvals = {{"v", 3}, {"x", 1}};
  store(stored);
  ASSERT_TRUE(cmd::delete_saved_view_from_host(env(), "v"));
  const PrefsView got = read();
  ASSERT_EQ(got.saved_views.size(), 2u);
  EXPECT_EQ(got.saved_views[0].id, "x");
  EXPECT_EQ(got.saved_views[1].id, "y");
  EXPECT_EQ(got.view_order, (cmd::StringList{"x", "y"}));
  EXPECT_EQ(got.view_approvals, (std::map<std::string, std::uint64_t>{{"x", 1}}));
  // An id found nowhere is no error.
  EXPECT_TRUE(cmd::delete_saved_view_from_host(env(), "none"));
}

TEST_F(PrefsLayout, ApprovalsAreThisDevicesOwn) {
  ASSERT_TRUE(cmd::upsert_saved_view_from_host(env(), view("v", "V", 3)));
  const PrefsView before = read();
  const std::size_t bumps_before = bumps();
  // Moves the clock on, so that a wrongly stamped field would differ from the clocks saved above.
  // At an unchanged time such a stamp could go unnoticed.
  host.set_now_millis(1'700'000'009'000);

  // A definition of another id is refused before any lock.
  kelo_core::testing::LogCapture log;
  const auto mismatch =
      without_waiting([&] { return cmd::set_view_approval_from_host(env(), "b", 3, view("a", "A", 3)); });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, PrefsWriteErrorKind::InvalidValue);
  EXPECT_TRUE(log.lines->empty());

  // Approving and withdrawing stamps nothing and is no local change.
  ASSERT_TRUE(cmd::set_view_approval_from_host(env(), "v", 3, std::nullopt));
  EXPECT_EQ(read().view_approvals, (std::map<std::string, std::uint64_t>{{"v", 3}}));
  ASSERT_TRUE(cmd::set_view_approval_from_host(env(), "v", std::nullopt, std::nullopt));
  EXPECT_TRUE(read().view_approvals.empty());
  EXPECT_EQ(read().field_clocks, before.field_clocks);
  EXPECT_EQ(bumps(), bumps_before);

  // With a definition: the view and the approval in one write.
  ASSERT_TRUE(cmd::set_view_approval_from_host(env(), "v", 4, view("v", "V edited", 4)));
  const PrefsView got = read();
  ASSERT_EQ(got.saved_views.size(), 1u);
  EXPECT_EQ(got.saved_views[0].name, "V edited");
  EXPECT_EQ(got.view_approvals, (std::map<std::string, std::uint64_t>{{"v", 4}}));
  EXPECT_EQ(got.field_clocks.at("saved_views"), 1'700'000'009'000u);
  // Exactly one more local change, although both the view and its approval were written. Only the
  // view is shared, and it alone brings the clock stamp.
  EXPECT_EQ(bumps(), bumps_before + 1);
}

// ---- field changes, clocks and sync ------------------------------------------

TEST_F(PrefsLayout, ADroppedDecorationKeyStampsOnlyItsOwnClock) {
  ASSERT_TRUE(cmd::set_item_colors_from_host(env(), {{"n1", "clay"}, {"Work/", "moss"}}));
  const auto first = read().field_clocks;
  EXPECT_EQ(first.at("item_colors/n1"), 1'700'000'000'000u);
  EXPECT_EQ(first.at("item_colors/Work/"), 1'700'000'000'000u);

  host.set_now_millis(1'700'000'005'000);
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(cmd::set_item_colors_from_host(env(), {{"n1", "clay"}}));
  const PrefsView got = read();
  EXPECT_EQ(got.item_colors, (cmd::StringMap{{"n1", "clay"}}));
  EXPECT_EQ(got.field_clocks.at("item_colors/n1"), 1'700'000'000'000u);
  // The key is gone from the map, yet its clock moves to the time of the removal, while the
  // untouched n1 keeps its old one. A merge can then tell a removed key from one this device never
  // had.
  EXPECT_EQ(got.field_clocks.at("item_colors/Work/"), 1'700'000'005'000u);
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find(R"(field="item_colors" count=1)"), std::string::npos) << log.lines->front();

  // The stored map again: written, nothing stamped, no local change.
  const std::size_t bumps_before = bumps();
  const std::size_t writes_before = writes();
  host.set_now_millis(1'700'000'009'000);
  ASSERT_TRUE(cmd::set_item_colors_from_host(env(), {{"n1", "clay"}}));
  EXPECT_EQ(read().field_clocks, got.field_clocks);
  EXPECT_EQ(bumps(), bumps_before);
  // Setting an equal map still costs one write; only the stamp and the local change are skipped.
  EXPECT_EQ(writes(), writes_before + 1);
}

// Fields that stay on this device change without a clock or a local change;
// the shared ones stamp theirs.
TEST_F(PrefsLayout, WhichChangesTravel) {
  struct Case {
    const char* name;
    std::function<cmd::LayoutResult(const kelo_core::CommandEnv&)> call;
    const char* clock;  // empty: a device-local field
  } cases[] = {
      {"hidden bar items", [](auto& e) { return cmd::set_hidden_bar_items_from_host(e, {"b", "a", "b"}); }, ""},
      {"bar order", [](auto& e) { return cmd::set_bar_items_order_from_host(e, {"x", "x"}); }, ""},
      {"ribbon visible", [](auto& e) { return cmd::set_ribbon_visible_from_host(e, false); }, ""},
      {"panel order", [](auto& e) { return cmd::set_right_panel_tab_order_from_host(e, {"t"}); }, ""},
      {"panel hidden", [](auto& e) { return cmd::set_right_panel_hidden_tabs_from_host(e, {"t"}); }, ""},
      {"panel active", [](auto& e) { return cmd::set_right_panel_active_tab_from_host(e, ""); }, ""},
      {"start-up", [](auto& e) { return cmd::set_startup_open_from_host(e, "home", "n1"); }, ""},
      {"home on start", [](auto& e) { return cmd::set_home_open_on_start_from_host(e, true); }, ""},
      {"active workspace", [](auto& e) { return cmd::set_active_workspace_from_host(e, "w"); }, ""},
      {"view order", [](auto& e) { return cmd::set_view_order_from_host(e, {"b", "a"}); }, "view_order"},
      {"favorites", [](auto& e) { return cmd::set_favorites_from_host(e, {"b", "a", "b"}); }, "favorites"},
      {"item order", [](auto& e) { return cmd::set_item_order_from_host(e, {{"", {"W/", "n", "n"}}, {"W/", {}}}); },
       "item_order/W/"},
      {"folder icons", [](auto& e) { return cmd::set_folder_icons_from_host(e, {{"W/", "book"}}); },
       "folder_icons/W/"},
      {"color groups", [](auto& e) { return cmd::set_color_groups_from_host(e, {protocol::prefs::ColorGroup{}}); },
       "color_groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run one after another on the same record, so the clocks and the bump count are
    // taken again before each call.
    const auto clocks_before = read().field_clocks;
    const std::size_t bumps_before = bumps();
    ASSERT_TRUE(c.call(env()));
    const auto clocks = read().field_clocks;
    if (*c.clock) {
      EXPECT_EQ(clocks.count(c.clock), 1u);
      EXPECT_EQ(bumps(), bumps_before + 1);
    } else {
      // Compares the whole clock map, so a device-local change may neither add a clock nor move
      // one left by an earlier case.
      EXPECT_EQ(clocks, clocks_before);
      EXPECT_EQ(bumps(), bumps_before);
    }
  }
  const PrefsView got = read();
  // Given as b, a, b: hidden items are stored as a sorted set, while the bar order and the
  // favorites below keep order and repeats.
  EXPECT_EQ(got.hidden_bar_items, (cmd::StringList{"a", "b"}));
  EXPECT_EQ(got.bar_items_order, (cmd::StringList{"x", "x"}));
  EXPECT_FALSE(got.ribbon_visible);
  EXPECT_EQ(got.right_panel_active_tab, std::optional<std::string>(""));
  EXPECT_EQ(got.favorites, (cmd::StringList{"b", "a", "b"}));
  EXPECT_EQ(got.item_order.at("W/"), cmd::StringList{});
  EXPECT_EQ(got.field_clocks.count("item_order/"), 1u);
}

// Each call replaces the pair. Passing no note clears the stored n1, and passing no target clears
// home while n2 is still stored.
TEST_F(PrefsLayout, StartupOpenWritesBothFields) {
  ASSERT_TRUE(cmd::set_startup_open_from_host(env(), "note", "n1"));
  ASSERT_TRUE(cmd::set_startup_open_from_host(env(), "home", std::nullopt));
  EXPECT_EQ(read().startup_open, std::optional<std::string>("home"));
  EXPECT_EQ(read().startup_open_note, std::nullopt);
  ASSERT_TRUE(cmd::set_startup_open_from_host(env(), std::nullopt, "n2"));
  EXPECT_EQ(read().startup_open, std::nullopt);
  EXPECT_EQ(read().startup_open_note, std::optional<std::string>("n2"));
}

// Two devices that decorate different folders both keep their decorations.
TEST_F(PrefsLayout, DecorationsOfDifferentFoldersSurviveAMerge) {
  ASSERT_TRUE(cmd::set_folder_icons_from_host(env(), {{"A/", "book"}}));
  ASSERT_TRUE(cmd::set_item_colors_from_host(env(), {{"A/", "clay"}}));
  const PrefsView here = read();

  // Stands in for a second device: the same vault, keys and path, but separate files, so it needs
  // its own vault.meta and starts without the first device's decorations.
  kelo_format::testing::FakeVaultIo other_io;
  other_io.add_file(root / "vault.meta", vault_fixture().ntv5);
  // The second device's stamps are 50 seconds later. If a whole map were taken by its newest
  // clock, the A/ entries would be lost; clocks kept per key let both survive, in either merge
  // order.
  host.set_now_millis(1'700'000'050'000);
  const kelo_core::CommandEnv other{rt, state, host, other_io, hooks};
  ASSERT_TRUE(cmd::set_folder_icons_from_host(other, {{"B/", "star"}}));
  ASSERT_TRUE(cmd::set_item_colors_from_host(other, {{"B/", "moss"}}));
  const PrefsView there = std::move(*cmd::prefs_read_with_dir(root, state, other_io));

  for (const auto& merged : {kelo_core::plugins::sync::prefs_merge::merge_prefs(here, there),
                             kelo_core::plugins::sync::prefs_merge::merge_prefs(there, here)}) {
    EXPECT_EQ(merged.folder_icons, (cmd::StringMap{{"A/", "book"}, {"B/", "star"}}));
    EXPECT_EQ(merged.item_colors, (cmd::StringMap{{"A/", "clay"}, {"B/", "moss"}}));
  }
}

// Each removal leaves a clock behind; the pipeline sheds the oldest ones
// once they fill the record, so it stays writable. The record starts with
// the clocks of 1,500 keys removed earlier; the other 500 go one call at a
// time, past the point where the clocks fill the record.
TEST_F(PrefsLayout, TwoThousandRemovedColourKeysLeaveTheRecordWritable) {
  // Clocks without matching colours are what removals leave behind. They are dated before any
  // stamp made below, which makes them the oldest.
  PrefsView earlier;
  for (int i = 0; i < 1500; ++i)
    earlier.field_clocks["item_colors/note-" + std::to_string(100000 + i)] = 1'699'000'000'000 + i;
  store(earlier);
  for (int i = 1500; i < 2001; ++i) {
    // Each call gets its own millisecond, so the removals have a definite order of age. The new
    // map holds one key, so each call also drops the key set by the call before it.
    host.set_now_millis(1'700'000'000'000 + static_cast<std::uint64_t>(i));
    const auto set = cmd::set_item_colors_with_dir(root, env(), {{"note-" + std::to_string(100000 + i), "clay"}});
    ASSERT_TRUE(set) << i << " " << kelo_core::plugins::prefs::to_string(set.error().kind);
  }
  EXPECT_EQ(read().item_colors, (cmd::StringMap{{"note-102000", "clay"}}));
  // The keys run from note-100000 to note-102000, which is 2001 in all. With nothing shed there
  // would be a clock for each, so a smaller count proves that some went.
  EXPECT_LT(read().field_clocks.size(), 2001u);  // the oldest removals were shed
  EXPECT_TRUE(cmd::set_favorites_from_host(env(), {"still writable"}));
}

}  // namespace prefs_layout_test
