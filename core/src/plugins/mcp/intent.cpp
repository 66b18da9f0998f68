/*
 * Carries out the note writes an MCP call asks for, or answers why not. The three tools here first
 * settle that both scopes are of the exclude model, then which route the target folder has: a
 * refusal, a queued answer for review, or a direct write. For an existing note that is decided
 * from its derived facts, before its text is read. A direct text change goes through rewrite_note;
 * a field change takes its own check and restore point before the writer sets the field. Source,
 * scopes and writer all arrive with the WriteCall, and the first failure ends the call.
 */
#include "plugins/mcp/intent.hpp"

#include <array>

#include "folder_key.hpp"
#include "kelo/hex.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/mcp/anchor.hpp"

namespace kelo_core::plugins::mcp::tools {

namespace {

using Code = McpToolErrorCode;
namespace te = kelo_format::title_extract;

// Folds A to Z only and leaves other bytes as they are, so UTF-8 sequences stay whole and the
// result does not depend on the locale.
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Properties that would take the note out of the note list. Refused in any
// letter case: a reader that folds case would otherwise hide the note
// through a key the strict readers let pass.
bool hides_note(std::string_view field) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"trashed", "deleted", "archived", "template",
                                                               "conflict"};
  // The comparison is of whole names: "Trashed" is folded to "trashed" and refused, while
  // "trashed_on" matches no marker and passes.
  const auto lowered = ascii_lowered(field);
  for (const auto m : kMarkers)
    if (lowered == m) return true;
  return false;
}

}  // namespace

kelo::Result<ExistingTarget, McpToolError> check_existing(const scope::ConnectionScope& read,
                                                          const write_scope::WriteScope& writes,
                                                          std::string_view note_id, McpNoteSource& source) {
  std::optional<NoteFacts> facts;
  KELO_TRY(facts, source.derived_note(note_id));
  if (!facts || !facts->visible) return kelo::err(McpToolError::with_text(Code::unknown_note, std::string(note_id)));
  auto key = facts->folder_key();
  // The read scope is asked before the write scope, so a note that may not be read is refused here
  // and never gets as far as being queued.
  if (!read.covers_key(key)) return kelo::err(McpToolError::with_text(Code::out_of_scope, std::string(note_id)));
  write_scope::WriteRoute route{};
  KELO_TRY(route, writes.route(read, key));
  return ExistingTarget{route == write_scope::WriteRoute::Queue, std::move(key)};
}

kelo::Result<void, McpToolError> take_restore_point(std::string_view note_id, McpNoteWriter& writer) {
  RestorePoint point;
  KELO_TRY(point, writer.capture_restore_point(note_id));
  // A snapshot call that succeeds without an id has kept nothing to go back to, so the write must
  // stop as it would on an error.
  if (!point.snapshot_id) return kelo::err(McpToolError::with_text(Code::unknown_note, std::string(note_id)));
  return {};
}

McpToolError edit_refusal(std::string_view note_id, agent::EditRejection rejection) {
  using R = agent::EditRejection;
  switch (rejection) {
    case R::anchorNotFound: return McpToolError::plain(Code::anchor_not_found);
    case R::anchorAmbiguous: return McpToolError::plain(Code::anchor_not_unique);
    case R::anchorEmpty: return McpToolError::plain(Code::empty_source);
    case R::outOfScope: return McpToolError::with_text(Code::out_of_scope, std::string(note_id));
    case R::unsafeFrontmatter: return McpToolError::plain(Code::unwritable_title);
    case R::appendEmpty: return McpToolError::plain(Code::empty_append);
    case R::moveToSameFolder: return McpToolError::plain(Code::move_to_same_folder);
    case R::appendWouldWriteFrontmatter: return McpToolError::plain(Code::append_would_write_frontmatter);
    // Any rejection without a case of its own ends here as a general failure; a new one that the
    // assistant should be able to act on needs its own case above.
    default: return McpToolError::plain(Code::vault_unavailable);
  }
}

// The 32 digest bytes become 64 hex characters. Pass the exact text that was read: one changed
// byte gives another hash, and the overwrite is refused.
std::string base_hash_hex(std::string_view text) {
  const auto digest = notes::commands::text_sha256(text);
  return kelo::hex::encode_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// Both scopes are of the exclude model; the gate made sure already, the
// tools ask again so that no caller can run them on an older grant.
std::optional<McpToolError> write_model_refusal(const WriteCall& call) {
  // No write model at all means nothing was granted, which is told apart from a grant of another
  // model, where approving again is the answer.
  if (!call.writes.model) return McpToolError::plain(Code::no_grant);
  if (*call.writes.model != scope::McpScopeModel::Exclude || call.read.scope.model != scope::McpScopeModel::Exclude)
    return McpToolError::plain(Code::reapproval_required);
  return std::nullopt;
}

McpQueuedWrite queued_write(std::string folder_key, std::string_view summary_of, ToolName tool) {
  return {std::move(folder_key), one_line_summary(summary_of), std::string(wire(tool))};
}

namespace {

// Decrypted text held for one write, wiped however the write ends.
struct WipedText {
  // Copying is deleted so that no second buffer escapes the wipe; the destructor also covers the
  // early returns of a refused check or a failed write.
  std::string text;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { kelo::wipe_string(text); }
};

// The sizes are unsigned, so the comparison comes first: 120 to 150 bytes gives 30, while 150 to
// 120 gives 0 and not a huge wrapped number.
std::uint64_t added_bytes(std::string_view before, std::string_view after) {
  return after.size() > before.size() ? after.size() - before.size() : 0;
}

}  // namespace

// The order matters: change and check run on text in memory, so a refused edit leaves neither a
// snapshot nor a write behind, and a failed snapshot stops the overwrite.
kelo::Result<std::uint64_t, McpToolError> rewrite_note(const WriteCall& call, std::string_view note_id,
                                                       const TextChange& change, const TextCheck& check) {
  kelo::SecretString old_text;
  KELO_TRY(old_text, call.read.source.read_body(note_id));
  auto changed = change(old_text.view());
  if (!changed) return kelo::err(edit_refusal(note_id, changed.error()));
  WipedText new_text(std::move(*changed));
  // An empty std::function tests false, so callers without a check of their own can leave the
  // argument out.
  if (check) {
    if (auto refusal = check(old_text.view(), std::string_view(new_text.text))) return kelo::err(std::move(*refusal));
  }
  const auto grown = added_bytes(old_text.view(), new_text.text);
  if (auto kept = take_restore_point(note_id, call.writer); !kept) return kelo::err(std::move(kept.error()));
  // The hash is of the old text, not the new: it ties the overwrite to the version the change was
  // computed from, so an edit made in between is not lost.
  if (auto written = call.writer.overwrite_note(note_id, new_text.text, base_hash_hex(old_text.view())); !written)
    return kelo::err(std::move(written.error()));
  return grown;
}

WriteOutcome note_create(const WriteCall& call, const NoteCreateRequest& request) {
  if (auto refusal = write_model_refusal(call)) return *refusal;
  auto key = folder_key::canonical_input_folder(request.folder);
  // Scope and route are decided on the canonical key, while the folder text handed to the writer
  // further down is the trimmed request.
  if (!call.read.scope.covers_key(key)) return McpToolError::with_text(Code::out_of_scope_folder, std::move(key));
  auto route = call.writes.route(call.read.scope, key);
  if (!route) return std::move(route.error());
  if (*route == write_scope::WriteRoute::Queue) return queued_write(std::move(key), request.title, ToolName::note_create);
  const auto title = te::trim_unicode_ws(request.title);
  if (title.empty()) return McpToolError::plain(Code::empty_title);
  std::string folder(te::trim_unicode_ws(request.folder));
  // A named folder is written with a closing slash: "Work" becomes "Work/" and "Work/" stays. An
  // empty folder stays empty and does not turn into "/".
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  auto id = call.writer.create_note(folder, title, request.body);
  if (!id) return std::move(id.error());
  return ToolOutput{to_value(CreatedNote{std::move(*id), std::move(folder)}), 0};
}

WriteOutcome note_append(const WriteCall& call, const NoteAppendRequest& request) {
  if (auto refusal = write_model_refusal(call)) return *refusal;
  if (te::trim_unicode_ws(request.markdown).empty()) return McpToolError::plain(Code::empty_append);
  auto target = check_existing(call.read.scope, call.writes, request.note_id, call.read.source);
  if (!target) return std::move(target.error());
  // A queued append ends before the body is read, so neither the note's text nor a restore point
  // is touched while it waits.
  if (target->queued) return queued_write(std::move(target->folder), request.markdown, ToolName::note_append);
  auto grown = rewrite_note(call, request.note_id,
                            [&](std::string_view text) { return agent::edit::append(text, request.markdown); });
  if (!grown) return std::move(grown.error());
  return ToolOutput{to_value(AppendedNote{request.note_id, std::move(target->folder), *grown}), 0};
}

WriteOutcome note_set_field(const WriteCall& call, const NoteSetFieldRequest& request) {
  if (auto refusal = write_model_refusal(call)) return *refusal;
  // The name is trimmed for the two refusals below, so " Archived " is caught like "archived".
  const auto field = te::trim_unicode_ws(request.field);
  if (field == "folder") return McpToolError::plain(Code::edit_would_move);
  if (hides_note(field)) return McpToolError::with_text(Code::field_reserved, request.field);
  auto target = check_existing(call.read.scope, call.writes, request.note_id, call.read.source);
  if (!target) return std::move(target.error());
  if (target->queued)
    return queued_write(std::move(target->folder), request.field + ": " + request.value, ToolName::note_set_field);
  // Asked before the restore point, so a field the view does not let through costs no snapshot.
  if (auto checked = call.writer.check_set_field(request.note_id, request.view_id, request.field); !checked)
    return std::move(checked.error());
  if (auto kept = take_restore_point(request.note_id, call.writer); !kept) return std::move(kept.error());
  std::optional<std::string_view> expected;
  // Only a missing expected value leaves this empty. An expected value that is an empty string is
  // passed on as one, which is a different demand on the writer.
  if (request.expected_value) expected = *request.expected_value;
  if (auto set = call.writer.set_field(request.note_id, request.view_id, request.field, expected, request.value); !set)
    return std::move(set.error());
  return ToolOutput{to_value(SetFieldNote{request.note_id, request.field, std::move(target->folder)}), 0};
}

// The switch and the variant must agree: std::get throws std::bad_variant_access when the
// arguments hold another request type than tool_of reports. A new writing tool needs a case here,
// or it comes back as nullopt.
std::optional<WriteOutcome> run_write_tool(const WriteCall& call, const Parsed& arguments) {
  switch (tool_of(arguments)) {
    case ToolName::note_create: return note_create(call, std::get<NoteCreateRequest>(arguments));
    case ToolName::note_append: return note_append(call, std::get<NoteAppendRequest>(arguments));
    case ToolName::note_set_field: return note_set_field(call, std::get<NoteSetFieldRequest>(arguments));
    case ToolName::note_edit: return note_edit(call, std::get<NoteEditRequest>(arguments));
    case ToolName::note_move: return note_move(call, std::get<NoteMoveRequest>(arguments));
    default: return std::nullopt;
  }
}

}  // namespace kelo_core::plugins::mcp::tools
