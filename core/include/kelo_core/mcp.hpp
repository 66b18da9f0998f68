// The front door of the core's "mcp" feature, the tool service that outside
// assistants reach through the command-line bridge: the names of its tools and
// the refusals it answers them with. What the feature keeps to itself sits
// beside its sources.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <variant>

#include <nlohmann/json.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_format {
enum class NoteIdParseError : std::uint8_t;
}

namespace kelo_core {
struct CommandEnv;
}

namespace protocol::json_tree {
struct JsonValue;
}

namespace kelo_core::plugins::vault_indices::calendar {
enum class EventWriteRefusal : std::uint8_t;
}

namespace kelo_core::plugins::mcp {

// The tools in wire order. The enumerators are spelled as the wire names so
// that the one list gives both and no name can drift from its tool.
#define KELO_MCP_TOOL_NAMES(X) \
  X(note_search)               \
  X(note_read)                 \
  X(vault_list)                \
  X(vault_state)               \
  X(note_create)               \
  X(note_append)               \
  X(note_set_field)            \
  X(note_edit)                 \
  X(note_move)                 \
  X(attachment_list)           \
  X(attachment_read)           \
  X(calendar_read)             \
  X(view_list)
enum class ToolName : std::uint8_t { KELO_MCP_TOOL_NAMES(KELO_ENUM_ENUMERATOR) };

inline constexpr std::size_t kToolCount = 13;
inline constexpr std::array<ToolName, kToolCount> kToolsInWireOrder = {
#define KELO_MCP_TOOL_LISTED(name) ToolName::name,
    KELO_MCP_TOOL_NAMES(KELO_MCP_TOOL_LISTED)
#undef KELO_MCP_TOOL_LISTED
};

// Exact bytes: another letter case or surrounding space is no tool.
std::optional<ToolName> from_wire(std::string_view name) noexcept;
std::string_view wire(ToolName tool) noexcept;
// note_create to note_move: the tools that change the vault.
bool is_write_tool(ToolName tool) noexcept;
bool is_write_tool(std::string_view name) noexcept;
// Every name but "vault_state" (names that are no tool included): the one
// tool a connection must always be able to ask what it may do.
bool is_switchable(std::string_view name) noexcept;
// The four tools that read note text and spend the connection's read budget.
bool is_budgeted(ToolName tool) noexcept;

// The refusal codes, in the order of their numbers 0 to 35; spelled as the
// codes a client sees, for the same reason as the tool names.
#define KELO_MCP_TOOL_ERROR_CODES(X) \
  X(no_grant)                        \
  X(reapproval_required)             \
  X(empty_query)                     \
  X(invalid_note_id)                 \
  X(unknown_note)                    \
  X(out_of_scope)                    \
  X(unknown_file)                    \
  X(out_of_scope_file)               \
  X(calendar_window_too_wide)        \
  X(invalid_date)                    \
  X(calendar_window_unreadable)      \
  X(calendar_zone_unreadable)        \
  X(event_write_refused)             \
  X(view_not_approved)               \
  X(field_not_writable)              \
  X(field_reserved)                  \
  X(invalid_field)                   \
  X(value_too_large)                 \
  X(empty_title)                     \
  X(empty_append)                    \
  X(append_would_write_frontmatter)  \
  X(anchor_not_found)                \
  X(anchor_not_unique)               \
  X(empty_source)                    \
  X(edit_would_move)                 \
  X(edit_would_hide)                 \
  X(move_to_same_folder)             \
  X(unwritable_title)                \
  X(restore_point_failed)            \
  X(note_changed)                    \
  X(note_open_in_editor)             \
  X(out_of_scope_folder)             \
  X(write_queued_for_review)         \
  X(verb_disabled)                   \
  X(budget_exhausted)                \
  X(vault_unavailable)
enum class McpToolErrorCode : std::uint8_t { KELO_MCP_TOOL_ERROR_CODES(KELO_ENUM_ENUMERATOR) };

inline constexpr std::size_t kToolErrorCodeCount = 36;

// What a refusal carries beside its code.
enum class McpToolErrorValue : std::uint8_t { None, Text, Number };
McpToolErrorValue value_kind(McpToolErrorCode code) noexcept;

// A refusal of a tool call: an answer to the assistant, not a failure of the
// call. The client receives the code and one sentence that says what to do
// next; the carried value only selects among a variant's sentences and never
// enters them, so a sentence cannot leak a note id or a folder name.
class McpToolError {
 public:
  // A variant that carries nothing.
  static McpToolError plain(McpToolErrorCode code);
  // A variant that carries a text (note id, file id, folder, view id, field
  // name, tool wire name or detail code).
  static McpToolError with_text(McpToolErrorCode code, std::string text);
  // "budget_exhausted": whole seconds until the connection's window refills.
  static McpToolError budget_exhausted(std::uint64_t seconds);
  // "calendar_window_too_wide": the day limit of one calendar read.
  static McpToolError calendar_window_too_wide(std::uint64_t days);
  // "invalid_note_id" carrying the check's failure as a snake_case code.
  static McpToolError invalid_note_id(kelo_format::NoteIdParseError why);
  // "event_write_refused" carrying the event validation's refusal code.
  static McpToolError event_write_refused(vault_indices::calendar::EventWriteRefusal why);

  McpToolErrorCode code() const noexcept { return code_; }
  // The code as the client sees it, e.g. "no_grant".
  std::string_view reason() const noexcept;
  // The sentence for the client, chosen by the code and, for five codes, by
  // the carried value.
  std::string_view message() const noexcept;

  const std::string& text() const noexcept { return text_; }
  std::uint64_t number() const noexcept { return number_; }

  friend bool operator==(const McpToolError&, const McpToolError&) = default;

 private:
  McpToolError(McpToolErrorCode code, std::string text, std::uint64_t number)
      : code_(code), text_(std::move(text)), number_(number) {}

  McpToolErrorCode code_;
  std::string text_;
  std::uint64_t number_ = 0;
};

std::string_view reason(McpToolErrorCode code) noexcept;

// ---------------------------------------------------------------------------
// The settings commands "mcp_grant_preview" and "mcp_external_access": read
// the unlocked vault's preferences and index once and answer the views as
// JSON text, keys in their declared order. They change nothing.

#define KELO_MCP_VIEW_ERRORS(X) X(vaultLocked) X(io)
enum class McpViewError : std::uint8_t { KELO_MCP_VIEW_ERRORS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(McpViewError e) noexcept;
// {"kind": "vaultLocked"} or {"kind": "io"}.
nlohmann::json to_json_value(McpViewError e);

// What a grant that excludes the typed folders would expose.
kelo::Result<std::string, McpViewError> grant_preview_from_host(const CommandEnv& env,
                                                                const std::vector<std::string>& excluded);
// What every approved connection may read and write, and the requests that
// wait for the user.
kelo::Result<std::string, McpViewError> external_access_from_host(const CommandEnv& env);

// ---------------------------------------------------------------------------
// One tool call of an outside assistant, as the command-line bridge hands it
// on: the vault must be unlocked, its preferences are read once, the access
// gate runs, then the tool. Afterwards a write aimed outside the write
// folders becomes a review request, a read refused for an excluded folder
// leaves a read request, and the connection's last use is stamped.

// A successful call: the MCP call result, {"content","isError",
// "structuredContent"}. For note_read and attachment_read it holds decrypted
// text: the caller wipes it (kelo/json_wipe.hpp) once it is sent.
struct McpCallValue {
  nlohmann::json result;
};
// A write tool's request for review; the gate answers it and door_call turns
// it into a queued request, so it never leaves door_call.
struct McpQueuedWrite {
  std::string folder_key;
  std::string summary;
  std::string verb;
};
enum class McpCallFailure : std::uint8_t { NoSuchTool, MalformedArguments, VaultLocked, Internal };
using McpCallOutcome = std::variant<McpCallValue, McpToolError, McpQueuedWrite, McpCallFailure>;

struct McpCallInput {
  // The version vault_state reports.
  std::string_view app_version;
  // As received from the client, blanks and all.
  std::string_view connection;
  std::string_view tool;
  // The request's arguments with repeated keys kept, so that the strict
  // reader still refuses them.
  const protocol::json_tree::JsonValue& arguments;
};

// Runs one call to its end on the calling thread (a runtime worker); never
// fails otherwise. Each of the vault's reads and writes checks the vault
// afresh, so a lock during the call refuses from then on.
McpCallOutcome door_call(const CommandEnv& env, const McpCallInput& call);

}  // namespace kelo_core::plugins::mcp
