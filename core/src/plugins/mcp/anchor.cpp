/*
 * Runs both anchor tools through the same stages: refuse by write model, check the note, then
 * either hand back a queued write or rewrite the text. A queued result returns before rewrite_note
 * is called, so the note is unchanged at that point. A move repeats the folder decision for its
 * destination.
 */
#include "plugins/mcp/anchor.hpp"

#include "folder_key.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace kelo_core::plugins::mcp::tools {

namespace {

using Code = McpToolErrorCode;

}  // namespace

WriteOutcome note_edit(const WriteCall& call, const NoteEditRequest& request) {
  if (auto refusal = write_model_refusal(call)) return *refusal;
  auto target = check_existing(call.read.scope, call.writes, request.note_id, call.read.source);
  if (!target) return std::move(target.error());
  if (target->queued) return queued_write(std::move(target->folder), request.replacement, ToolName::note_edit);
  auto grown = rewrite_note(
      call, request.note_id,
      [&](std::string_view text) { return agent::edit::place(text, request.source, request.replacement); },
      [](std::string_view before, std::string_view after) -> std::optional<McpToolError> {
        // The folder line belongs to note_move, the markers to the user.
        if (notes::frontmatter::edit_moves_note(before, after)) return McpToolError::plain(Code::edit_would_move);
        if (notes::hide::edit_hides_note(before, after)) return McpToolError::plain(Code::edit_would_hide);
        // No error lets the edit through; this callback compares the whole text before and after,
        // so it catches a change that the replaced passage alone would not show.
        return std::nullopt;
      });
  if (!grown) return std::move(grown.error());
  return ToolOutput{to_value(EditedNote{request.note_id, std::move(target->folder), *grown}), 0};
}

WriteOutcome note_move(const WriteCall& call, const NoteMoveRequest& request) {
  if (auto refusal = write_model_refusal(call)) return *refusal;
  auto target = check_existing(call.read.scope, call.writes, request.note_id, call.read.source);
  if (!target) return std::move(target.error());
  const std::string summary = "move to " + request.folder;
  // Leaving a folder is a write to it: that one is asked about first.
  if (target->queued) return queued_write(std::move(target->folder), summary, ToolName::note_move);
  // The canonical key serves the scope check, the routing and the answer, while move_note receives
  // the folder as it was sent.
  auto to = folder_key::canonical_input_folder(request.folder);
  if (!call.read.scope.covers_key(to)) return McpToolError::with_text(Code::out_of_scope_folder, std::move(to));
  auto route = call.writes.route(call.read.scope, to);
  if (!route) return std::move(route.error());
  // Both ends must allow a direct write. If the source does but the destination routes to Queue,
  // the request is queued under the destination's key and the note is not rewritten.
  if (*route == write_scope::WriteRoute::Queue) return queued_write(std::move(to), summary, ToolName::note_move);
  auto moved = rewrite_note(call, request.note_id,
                            [&](std::string_view text) { return agent::edit::move_note(text, request.folder); });
  if (!moved) return std::move(moved.error());
  return ToolOutput{to_value(MovedNote{request.note_id, std::move(target->folder), std::move(to)}), 0};
}

}  // namespace kelo_core::plugins::mcp::tools
