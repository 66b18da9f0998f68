// The read budget of MCP connections: each connection may read at most 300
// notes in a window of 900,000 ms, so an assistant cannot copy the vault out
// in a minute. The ledger lives only in memory, for the whole process: it
// survives vault switches and locks, and starts empty at every start.
//
// Windows start at a connection's first read after the last one ended; they
// are not aligned to any clock boundary. The caller reads the host's
// monotonic clock once per tool call and passes it in; the ledger reads no
// clock itself.
//
// Thread safety: every member may be called from any thread; each takes the
// ledger's mutex for one short operation and never waits while holding it.
// The check before a tool runs and the charge after it are two operations,
// so concurrent calls of one connection may together overdraw a window by at
// most one call's rows each; the ledger reserves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/mcp.hpp"

namespace kelo_core::plugins::mcp::budget {

inline constexpr std::uint32_t kNotesPerWindow = 300;
inline constexpr std::uint64_t kWindowMillis = 900'000;
inline constexpr std::size_t kMaxRecords = 32;

struct BudgetWindow {
  std::uint64_t window_start_ms = 0;
  std::uint32_t used = 0;  // saturates at the 32-bit maximum
  friend bool operator==(const BudgetWindow&, const BudgetWindow&) = default;
};

class BudgetLedger {
 public:
  BudgetLedger() = default;
  BudgetLedger(const BudgetLedger&) = delete;
  BudgetLedger& operator=(const BudgetLedger&) = delete;

  // The notes the connection may still read at `now_ms`; a window that has
  // ended is replaced by a fresh one. 0 once the ledger is broken.
  std::uint32_t remaining(std::string_view connection, std::uint64_t now_ms);

  // Books notes the connection read. A window that has ended is replaced by
  // one holding only these notes. False, with nothing booked, once the
  // ledger is broken.
  bool charge(std::string_view connection, std::uint64_t now_ms, std::uint32_t notes);

  // The check before a budgeted tool runs: the remaining count, or
  // "budget_exhausted" carrying the whole seconds until the connection's
  // window ends (at least 1). A broken ledger refuses every call, carrying a
  // whole window.
  kelo::Result<std::uint32_t, McpToolError> check(std::string_view connection, std::uint64_t now_ms);

  // Whether the connection has a record, and its window when it opened one.
  bool has_record(std::string_view connection) const;
  std::optional<BudgetWindow> window(std::string_view connection) const;
  std::size_t record_count() const;
  // An operation threw while holding the lock (an allocation failed): the
  // records may be half-changed, so the ledger refuses until the restart.
  bool broken() const;

 private:
  using Records = std::map<std::string, std::optional<BudgetWindow>, std::less<>>;

  // The connection's record, created (after evicting one when the ledger is
  // full) when missing. Called with mu_ held.
  std::optional<BudgetWindow>& entry_locked(std::string_view connection, std::uint64_t now_ms);
  // The remaining count of an entry, opening a fresh window when the old
  // one has ended. Called with mu_ held.
  std::uint32_t remaining_locked(std::optional<BudgetWindow>& window, std::uint64_t now_ms);

  // Lock order: a leaf; nothing else is taken while it is held.
  mutable std::mutex mu_;
  Records records_;
  bool broken_ = false;
};

// The process-wide ledger, created empty on first use.
BudgetLedger& process_ledger();

}  // namespace kelo_core::plugins::mcp::budget
