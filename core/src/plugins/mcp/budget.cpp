#include "plugins/mcp/budget.hpp"

#include <limits>

#include "kelo/log/log.hpp"

namespace kelo_core::plugins::mcp::budget {

namespace {

constexpr std::string_view kBudgetLogTarget = "kelo_core::plugins::mcp::budget";

// A clock behind the window's start counts as age 0: still inside it.
std::uint64_t age_of(const BudgetWindow& window, std::uint64_t now_ms) {
  return now_ms > window.window_start_ms ? now_ms - window.window_start_ms : 0;
}

std::uint64_t eviction_age(const std::optional<BudgetWindow>& window, std::uint64_t now_ms) {
  return window ? age_of(*window, now_ms) : 0;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  return b > kTop - a ? kTop : a + b;
}

// Runs one operation under the ledger's lock; an exception marks the ledger
// broken on its way out.
template <class Op>
auto guarded(bool& broken, Op&& op) {
  try {
    return op();
  } catch (...) {
    broken = true;
    throw;
  }
}

}  // namespace

std::optional<BudgetWindow>& BudgetLedger::entry_locked(std::string_view connection, std::uint64_t now_ms) {
  if (const auto it = records_.find(connection); it != records_.end()) return it->second;
  if (records_.size() >= kMaxRecords) {
    // The youngest window goes (an unopened record counts as age 0); on
    // equal ages the name that sorts first, as map order finds it first.
    auto victim = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (eviction_age(it->second, now_ms) < eviction_age(victim->second, now_ms)) victim = it;
    }
    records_.erase(victim);
  }
  return records_.emplace(std::string(connection), std::nullopt).first->second;
}

std::uint32_t BudgetLedger::remaining_locked(std::optional<BudgetWindow>& window, std::uint64_t now_ms) {
  if (window && age_of(*window, now_ms) < kWindowMillis) {
    return window->used >= kNotesPerWindow ? 0 : kNotesPerWindow - window->used;
  }
  window = BudgetWindow{now_ms, 0};
  return kNotesPerWindow;
}

std::uint32_t BudgetLedger::remaining(std::string_view connection, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  if (broken_) return 0;
  return guarded(broken_, [&] { return remaining_locked(entry_locked(connection, now_ms), now_ms); });
}

bool BudgetLedger::charge(std::string_view connection, std::uint64_t now_ms, std::uint32_t notes) {
  {
    std::lock_guard lock(mu_);
    if (!broken_) {
      guarded(broken_, [&] {
        std::optional<BudgetWindow>& window = entry_locked(connection, now_ms);
        if (window && age_of(*window, now_ms) < kWindowMillis) {
          window->used = saturating_add(window->used, notes);
        } else {
          window = BudgetWindow{now_ms, notes};
        }
      });
      return true;
    }
  }
  kelo::log::warn(kBudgetLogTarget, "budget ledger poisoned; charge skipped");
  return false;
}

kelo::Result<std::uint32_t, McpToolError> BudgetLedger::check(std::string_view connection, std::uint64_t now_ms) {
  constexpr std::uint64_t kWindowSeconds = kWindowMillis / 1000;
  std::lock_guard lock(mu_);
  if (broken_) return kelo::err(McpToolError::budget_exhausted(kWindowSeconds));
  return guarded(broken_, [&]() -> kelo::Result<std::uint32_t, McpToolError> {
    std::optional<BudgetWindow>& window = entry_locked(connection, now_ms);
    const std::uint32_t left = remaining_locked(window, now_ms);
    if (left > 0) return left;
    // The wait until this window ends, so a client told to come back later
    // is told the truth; rounded up, so it never comes back a moment early.
    const std::uint64_t left_ms = kWindowMillis - age_of(*window, now_ms);
    return kelo::err(McpToolError::budget_exhausted((left_ms + 999) / 1000));
  });
}

bool BudgetLedger::has_record(std::string_view connection) const {
  std::lock_guard lock(mu_);
  return records_.find(connection) != records_.end();
}

std::optional<BudgetWindow> BudgetLedger::window(std::string_view connection) const {
  std::lock_guard lock(mu_);
  const auto it = records_.find(connection);
  return it == records_.end() ? std::nullopt : it->second;
}

std::size_t BudgetLedger::record_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

bool BudgetLedger::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

BudgetLedger& process_ledger() {
  static BudgetLedger ledger;
  return ledger;
}

}  // namespace kelo_core::plugins::mcp::budget
