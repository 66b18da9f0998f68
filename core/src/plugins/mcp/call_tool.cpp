/*
 * Turns one tool call into a value, a refusal, a queued write or a failure. The grant and the
 * parsed arguments lead to a scope, which is bundled with the note source and the budget left into
 * the context that read and write tools share. The ledger is consulted before the tool runs and
 * charged only once the answer is known to be encodable.
 */
#include "plugins/mcp/call_tool.hpp"

#include <nlohmann/json.hpp>

#include "kelo/json_wipe.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/mcp/intent.hpp"
#include "plugins/mcp/read_tools.hpp"
#include "plugins/mcp/scope.hpp"
#include "plugins/mcp/write_scope.hpp"

namespace kelo_core::plugins::mcp::tools {

namespace {

using Code = McpToolErrorCode;

// The answer goes to the client as JSON text; a text that is not UTF-8
// cannot, and the call fails rather than answer half a value.
bool encodable(const nlohmann::json& value) {
  // The strict handler makes dump throw on invalid UTF-8 instead of replacing it; the text itself
  // is discarded.
  try {
    (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

McpCallOutcome call_tool(const ToolCall& call) {
  // The trimmed name is also the ledger key, so " a " and "a" draw on one budget.
  const std::string connection(kelo_format::title_extract::trim_unicode_ws(call.connection));
  const auto grant = call.grants.find(connection);
  if (grant == call.grants.end()) return McpToolError::plain(Code::no_grant);
  const auto tool = from_wire(call.tool);
  if (!tool) return McpCallFailure::NoSuchTool;
  auto parsed = parse_arguments(*tool, call.arguments);
  if (!parsed) return McpCallFailure::MalformedArguments;
  auto canonical = canonicalise_note_ids(std::move(*parsed));
  if (!canonical) return std::move(canonical.error());

  auto records = call.source.records();
  if (!records) return std::move(records.error());
  auto scope = scope::resolve_scope_with_quiet(call.grants, connection, call.quiet);
  // Wiped before the scope is examined, so no later return leaves these records behind unwiped.
  vault_indices::wipe_records(*records);
  if (!scope || scope->model != scope::McpScopeModel::Exclude) {
    const bool older = grant->second.model == scope::McpScopeModel::Folders;
    return McpToolError::plain(older ? Code::reapproval_required : Code::no_grant);
  }
  if (scope->is_verb_disabled(call.tool)) return McpToolError::with_text(Code::verb_disabled, std::string(call.tool));

  // Stays empty for a tool without a budget, which also skips the charge at the end.
  std::optional<std::uint32_t> remaining;
  if (is_budgeted(*tool)) {
    auto left = call.ledger.check(connection, call.now_ms);
    if (!left) return std::move(left.error());
    remaining = *left;
  }
  const auto writes = write_scope::resolve_write_scope(call.grants, connection);
  ReadCall read{*scope, call.source, remaining, &writes, call.deliberate_folders, std::string(call.app_version)};

  std::optional<kelo::Result<ToolOutput, McpToolError>> ran;
  if (is_write_tool(*tool)) {
    if (!call.writer) return McpCallFailure::Internal;
    auto written = run_write_tool({read, writes, *call.writer}, *canonical);
    if (!written) return McpCallFailure::Internal;
    if (auto* queued = std::get_if<McpQueuedWrite>(&*written)) return std::move(*queued);
    if (auto* refused = std::get_if<McpToolError>(&*written)) return std::move(*refused);
    ran.emplace(std::move(std::get<ToolOutput>(*written)));
  } else {
    ran = run_read_tool(read, *canonical);
  }
  if (!ran) return McpCallFailure::Internal;
  if (!*ran) return std::move(ran->error());
  auto result = call_tool_result(*tool, std::move((*ran)->value));
  if (!encodable(result["structuredContent"]) ||
      !kelo::utf8::is_valid(result["content"][0]["text"].get_ref<const std::string&>())) {
    // The result may hold note text, so its strings are wiped before the failure is returned.
    kelo::wipe_json_strings(result);
    return McpCallFailure::Internal;
  }
  // Only the value was moved out above, so the charge is still readable. With 290 of 300 notes
  // used, a charge of 10 fills the window and the next check within it refuses.
  if (remaining) call.ledger.charge(connection, call.now_ms, (*ran)->charge);
  return McpCallValue{std::move(result)};
}

}  // namespace kelo_core::plugins::mcp::tools
