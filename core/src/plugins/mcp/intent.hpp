// The MCP tools that create, append to and set a field of a note (the two
// that change a note by anchor are in anchor.hpp), and the steps every
// writing tool shares: that the target note exists, is visible and in scope
// and whether its write waits for review (check_existing), the restore point
// kept before a change, the refusal an edit rejection becomes, and the base
// an overwrite is guarded by.
//
// A write lands in a write folder, waits for review (the gate turns the
// queued answer into a request that holds only the folder key, a one-line
// summary and the verb) or is refused. It never overwrites text it did not
// read and never moves or hides a note by the way.
//
// Thread safety: one call on one thread; the source and writer are the
// call's own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kelo_core/mcp.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "plugins/mcp/note_writer.hpp"
#include "plugins/mcp/read_tools.hpp"
#include "plugins/mcp/write_scope.hpp"

namespace kelo_core::plugins::mcp::tools {

struct ExistingTarget {
  // The write waits for review.
  bool queued = false;
  // The note's canonical folder key.
  std::string folder;
};

// Missing or hidden: "unknown_note"; folder outside the read scope:
// "out_of_scope"; then the write scope's route of the folder.
kelo::Result<ExistingTarget, McpToolError> check_existing(const scope::ConnectionScope& read,
                                                          const write_scope::WriteScope& writes,
                                                          std::string_view note_id, McpNoteSource& source);

// A note without a file to keep is "unknown_note".
kelo::Result<void, McpToolError> take_restore_point(std::string_view note_id, McpNoteWriter& writer);

McpToolError edit_refusal(std::string_view note_id, agent::EditRejection rejection);

// The lower-case hex SHA-256 of the text: the base the note store checks.
std::string base_hash_hex(std::string_view text);

struct WriteCall {
  const ReadCall& read;
  const write_scope::WriteScope& writes;
  McpNoteWriter& writer;
};

using WriteOutcome = std::variant<ToolOutput, McpToolError, McpQueuedWrite>;

WriteOutcome note_create(const WriteCall& call, const NoteCreateRequest& request);
WriteOutcome note_append(const WriteCall& call, const NoteAppendRequest& request);
WriteOutcome note_set_field(const WriteCall& call, const NoteSetFieldRequest& request);

// ---- Shared by the writing tools

// Both scopes of the exclude model, or why not.
std::optional<McpToolError> write_model_refusal(const WriteCall& call);
// The review request a write becomes: the key, a one-line summary, the verb.
McpQueuedWrite queued_write(std::string folder_key, std::string_view summary_of, ToolName tool);

using TextChange = std::function<agent::edit::EditResult(std::string_view text)>;
// A refusal of the new text given the old one; none lets it through.
using TextCheck = std::function<std::optional<McpToolError>(std::string_view before, std::string_view after)>;
// The note's text changed and checked, written after its restore point and
// guarded by the hash of the text the change was made from: the bytes it
// grew by (0 when it shrank).
kelo::Result<std::uint64_t, McpToolError> rewrite_note(const WriteCall& call, std::string_view note_id,
                                                       const TextChange& change, const TextCheck& check = {});

// The writing tool the arguments are for; an internal failure for any other.
std::optional<WriteOutcome> run_write_tool(const WriteCall& call, const Parsed& arguments);

}  // namespace kelo_core::plugins::mcp::tools
