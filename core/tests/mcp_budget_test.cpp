// The read budget of MCP connections over the host's monotonic clock: 300
// notes per 900,000 ms window, windows that end exactly at their length, a
// ledger of at most 32 connections, the wait a refusal carries, and a ledger
// broken by a failed allocation refusing from then on.
#include <gtest/gtest.h>

#include <string>

#include "kelo_core/testing/fake_host.hpp"
#include "plugins/mcp/budget.hpp"
#include "testkit/address_space_cap.hpp"

namespace mcp_budget_test {

namespace {

namespace budget = kelo_core::plugins::mcp::budget;
using budget::BudgetLedger;
using budget::BudgetWindow;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::testing::FakeHost;

// Far enough above zero that kT0 - 1'000'000 in the clock-behind test stays positive; a smaller
// start would wrap the unsigned value and turn the past into the far future.
constexpr std::uint64_t kT0 = 5'000'000;

TEST(McpBudget, WindowsFillAndEndAtTheirLength) {
  FakeHost host;
  host.set_monotonic_millis(kT0);
  BudgetLedger ledger;
  EXPECT_EQ(ledger.remaining("a", host.monotonic_millis()), 300u);
  EXPECT_TRUE(ledger.charge("a", host.monotonic_millis(), 299));
  EXPECT_EQ(ledger.remaining("a", host.monotonic_millis()), 1u);
  EXPECT_EQ(ledger.remaining("b", host.monotonic_millis()), 300u) << "each connection has its own window";

  // Age 899,999 is the last millisecond inside the window, so this charge joins the 299 already
  // booked and the start stays at kT0.
  host.advance_millis(899'999);
  EXPECT_TRUE(ledger.charge("a", host.monotonic_millis(), 1));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0, 300}));
  EXPECT_EQ(ledger.remaining("a", host.monotonic_millis()), 0u);
  ASSERT_FALSE(ledger.check("a", host.monotonic_millis()));

  host.advance_millis(1);  // age 900,000: a new window
  EXPECT_EQ(ledger.remaining("a", host.monotonic_millis()), 300u);
  // No charge was made since the window ended: asking what remains was enough to restart it at the
  // current time with a count of 0.
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0 + 900'000, 0}));
}

TEST(McpBudget, AChargeAfterTheWindowStartsOneWithItsCount) {
  BudgetLedger ledger;
  ASSERT_TRUE(ledger.charge("a", kT0, 10));
  ASSERT_TRUE(ledger.charge("a", kT0 + 899'999, 5));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0, 15}));
  // At age 900,000 the 15 booked notes are dropped rather than carried over, so the new window
  // holds 7 and leaves 300 - 7 = 293.
  ASSERT_TRUE(ledger.charge("a", kT0 + 900'000, 7));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0 + 900'000, 7}));
  EXPECT_EQ(ledger.remaining("a", kT0 + 900'000), 293u);
}

TEST(McpBudget, AClockBehindTheStartIsInsideTheWindow) {
  BudgetLedger ledger;
  ASSERT_TRUE(ledger.charge("a", kT0, 300));
  // The times are unsigned, so a plain now - start would wrap to a huge age here and wrongly hand
  // out a fresh window.
  EXPECT_EQ(ledger.remaining("a", kT0 - 1'000'000), 0u);
  // A charge books what was read even when the window is already full, giving 300 + 2 = 302;
  // refusing is the job of check.
  ASSERT_TRUE(ledger.charge("a", kT0 - 1, 2));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0, 302}));
  const auto refused = ledger.check("a", kT0 - 1'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), 900u) << "a clock behind the start waits a whole window";
}

TEST(McpBudget, OverdrawnAndSaturatedCountsLeaveNothing) {
  BudgetLedger ledger;
  ASSERT_TRUE(ledger.charge("a", kT0, 450));  // a page that was not cut
  EXPECT_EQ(ledger.remaining("a", kT0), 0u);
  // Plain 32-bit addition would wrap 450 + UINT32_MAX to 449; the count must stick at the maximum
  // instead, also through the next charge of 5.
  ASSERT_TRUE(ledger.charge("a", kT0, UINT32_MAX));
  ASSERT_TRUE(ledger.charge("a", kT0, 5));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0, UINT32_MAX}));
  EXPECT_EQ(ledger.remaining("a", kT0), 0u);
}

TEST(McpBudget, TheRefusalCarriesTheWaitUntilTheWindowEnds) {
  struct Case {
    std::uint64_t asked_after_ms;
    std::uint64_t seconds;
  };
  // The wait is the remaining time rounded up to whole seconds: after 1,001 ms, 898,999 ms are
  // left, which gives 899. With 1 ms left it is still 1, so a refusal inside the window does not
  // report a wait of 0.
  const Case cases[] = {{0, 900}, {1, 900}, {999, 900}, {1'000, 899}, {1'001, 899},
                        {780'000, 120}, {780'001, 120}, {781'000, 119}, {899'001, 1}, {899'999, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked_after_ms);
    BudgetLedger ledger;
    ASSERT_TRUE(ledger.charge("a", kT0, 300));
    const auto refused = ledger.check("a", kT0 + c.asked_after_ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), McpToolErrorCode::budget_exhausted);
    EXPECT_EQ(refused.error().number(), c.seconds);
  }
  BudgetLedger ledger;
  ASSERT_TRUE(ledger.charge("a", kT0, 299));
  // When notes are left, check yields their number, here 300 - 299 = 1.
  const auto one_left = ledger.check("a", kT0 + 10);
  ASSERT_TRUE(one_left);
  EXPECT_EQ(*one_left, 1u);
  EXPECT_EQ(*ledger.check("a", kT0 + 900'000), 300u) << "an ended window refuses nothing";
}

TEST(McpBudget, TheThirtyThirdConnectionEvictsTheYoungestWindow) {
  // The zero padding makes byte order match numeric order. Without it "c9" would sort after "c20"
  // and the tie case below would expect the wrong name.
  const auto name = [](int i) {
    std::string n = "c" + std::to_string(i);
    return n.size() == 2 ? "c0" + n.substr(1) : n;  // c00 .. c31, in byte order
  };
  struct Case {
    const char* what;
    int youngest;            // the one window opened last, or -1
    int tie_with;            // a second window of the same age, or -1
    const char* evicted;
  };
  const Case cases[] = {
      {"the youngest window goes", 17, -1, "c17"},
      {"equal ages: the name that sorts first", 20, 9, "c09"},
      {"all of one age: the first name", -1, -1, "c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BudgetLedger ledger;
    for (int i = 0; i < 32; ++i) {
      const bool young = i == c.youngest || i == c.tie_with;
      // Seen from kT0 + 1'000, young windows have age 500 and the others 1,000. All are still
      // running, so the ledger has to drop a live one.
      ASSERT_TRUE(ledger.charge(name(i), young ? kT0 + 500 : kT0, 1));
    }
    ASSERT_EQ(ledger.record_count(), 32u);
    // Asking for the remainder already creates a record, so this read alone forces the eviction.
    EXPECT_EQ(ledger.remaining("newcomer", kT0 + 1'000), 300u);
    EXPECT_EQ(ledger.record_count(), 32u);
    EXPECT_FALSE(ledger.has_record(c.evicted)) << c.evicted;
    EXPECT_TRUE(ledger.has_record("newcomer"));
  }
  // A window from the future is of age 0, as young as any.
  BudgetLedger ledger;
  // At kT0 + 1'000 the other windows have age 1,000. An unsigned difference that wrapped would
  // make c30 look the oldest and spare it. Here the eviction comes from a charge instead of a
  // read.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ledger.charge(name(i), i == 30 ? kT0 + 9'000 : kT0, 1));
  ASSERT_TRUE(ledger.charge("newcomer", kT0 + 1'000, 1));
  EXPECT_FALSE(ledger.has_record("c30"));
}

TEST(McpBudget, ABrokenLedgerRefusesEveryBudgetedCall) {
  if (!testkit::kAddressSpaceCapUsable) GTEST_SKIP() << "no address-space cap under the address sanitizer";
  BudgetLedger ledger;
  ASSERT_TRUE(ledger.charge("a", kT0, 1));
  // A connection name the ledger cannot copy: the insertion throws under the
  // ledger's lock.
  const std::string huge(256u << 20, 'x');
  {
    // The name is built before the cap is set, so only the ledger's own copy of 256 MiB can fail.
    // The block confines the cap to this one call, leaving the later checks free to allocate.
    const testkit::AddressSpaceCap cap(32u << 20);
    ASSERT_TRUE(cap.set());
    EXPECT_THROW(ledger.remaining(huge, kT0), std::bad_alloc);
  }
  EXPECT_TRUE(ledger.broken());
  EXPECT_EQ(ledger.remaining("a", kT0), 0u);
  // A new name at a much later time would normally get 300; the broken state takes precedence over
  // both.
  EXPECT_EQ(ledger.remaining("fresh", kT0 + 10'000'000), 0u);
  EXPECT_FALSE(ledger.charge("a", kT0, 1));
  EXPECT_EQ(ledger.window("a"), (BudgetWindow{kT0, 1})) << "nothing more booked";
  const auto refused = ledger.check("fresh", kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), McpToolErrorCode::budget_exhausted);
  // No window was ever opened for this name, so the wait is a full window of 900 seconds.
  EXPECT_EQ(refused.error().number(), 900u);
}

TEST(McpBudget, TheProcessLedgerIsOne) {
  EXPECT_EQ(&budget::process_ledger(), &budget::process_ledger());
  // The broken state is sticky, so this holds only while no test in the same process breaks the
  // shared ledger; the test above uses a local one.
  EXPECT_FALSE(budget::process_ledger().broken());
}

}  // namespace

}  // namespace mcp_budget_test
