// The tools that only read: every row they answer has already passed the
// connection's scope, the hiding markers and the read budget, so nothing
// downstream filters again.
//
// Thread safety: one call on one thread; the source is the call's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/mcp/note_source.hpp"
#include "plugins/mcp/scope.hpp"
#include "plugins/mcp/tools.hpp"
#include "plugins/mcp/write_scope.hpp"

namespace kelo_core::plugins::mcp::tools {

struct ToolOutput {
  // The answer; for note_read and attachment_read it holds the decrypted
  // text, which the caller wipes (kelo/json_wipe.hpp) once it is sent.
  nlohmann::json value;
  // What the call spends of the connection's read budget.
  std::uint32_t charge = 0;
};

using ToolResult = kelo::Result<ToolOutput, McpToolError>;

// What the gate hands a reading tool.
struct ReadCall {
  const scope::ConnectionScope& scope;
  McpNoteSource& source;
  // None: the connection has no budget to spend from.
  std::optional<std::uint32_t> remaining_budget;
  // vault_state only.
  const write_scope::WriteScope* write_scope = nullptr;
  std::vector<std::string> deliberate_folders;
  std::string app_version;
};

ToolResult note_search(const ReadCall& call, const NoteSearchRequest& request);
ToolResult note_read(const ReadCall& call, const NoteReadRequest& request);
ToolResult vault_list(const ReadCall& call);
ToolResult vault_state(const ReadCall& call);
ToolResult attachment_list(const ReadCall& call, const AttachmentListRequest& request);
ToolResult attachment_read(const ReadCall& call, const AttachmentReadRequest& request);
ToolResult calendar_read(const ReadCall& call, const CalendarReadRequest& request);
ToolResult view_list(const ReadCall& call);

// The reading tool the arguments are for; none for a tool that writes.
std::optional<ToolResult> run_read_tool(const ReadCall& call, const Parsed& arguments);

}  // namespace kelo_core::plugins::mcp::tools
