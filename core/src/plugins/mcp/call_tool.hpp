// The access gate in front of the tools and the tool step behind it: one
// call checked in a fixed order (grant, tool name, arguments, note ids,
// scope, tool switch, read budget, write scope), the first failing check
// deciding the answer, then the tool run and its reads charged.
//
// Thread safety: one call on one thread; the budget ledger is the only
// shared state and guards itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelo_core/mcp.hpp"
#include "plugins/mcp/budget.hpp"
#include "kelo_core/plugins/mcp/note_source.hpp"
#include "plugins/mcp/note_writer.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::mcp::tools {

struct ToolCall {
  // As received: the gate trims the name itself.
  std::string_view connection;
  std::string_view tool;
  const protocol::json_tree::JsonValue& arguments;
  // The preferences as read once for this call; later changes are not seen.
  const protocol::prefs::mcp::McpConnections& grants;
  // Archived folders still exist for vault_state, so only these are asked.
  const std::vector<std::string>& deliberate_folders;
  const std::vector<std::string>& quiet;
  budget::BudgetLedger& ledger;
  std::string_view app_version;
  // The monotonic clock, read once for the call.
  std::uint64_t now_ms = 0;
  McpNoteSource& source;
  // None: a write tool answers an internal failure.
  McpNoteWriter* writer = nullptr;
};

McpCallOutcome call_tool(const ToolCall& call);

}  // namespace kelo_core::plugins::mcp::tools
