/*
 * Connects the MCP tools to the open vault: VaultNoteSource answers their reads and
 * VaultNoteWriter carries out their writes, both through env_. Each method checks that what it
 * needs is present, calls the vault's own command, and translates that command's error kinds into
 * McpToolError codes, with vault_unavailable for kinds that have no code of their own. New and
 * overwritten notes pass the calendar's event check before they are stored. No connection scope is
 * consulted here, so callers have to decide what a connection may see or change.
 */
#include "plugins/mcp/host_adapters.hpp"

#include <set>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo/runtime/runtime.hpp"
#include "plugins/agent/edit.hpp"
#include "plugins/notes/new_note_frontmatter.hpp"

#include "kelo_core/attachments.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/attachments/library.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/prefs/store.hpp"
#include "plugins/vault_indices/calendar.hpp"
#include "plugins/vault_indices/calendar_event.hpp"
#include "protocol/prefs/saved_view.hpp"
#include "protocol/prefs/view_manifest.hpp"

namespace kelo_core::plugins::mcp::host_adapters {

namespace {

using Code = McpToolErrorCode;
namespace cal = vault_indices::calendar;

McpToolError unavailable() { return McpToolError::plain(Code::vault_unavailable); }

template <class T>
SourceResult<T> fail_unavailable() {
  return kelo::err(unavailable());
}

}  // namespace

// Any slot kind other than Unlocked counts as locked. The listing and search methods ask this
// first; read_body does not, and relies on the error of the read command instead.
bool VaultNoteSource::unlocked() const { return env_.state.slot_kind_active() == SlotKind::Unlocked; }

SourceResult<tools::RecordMap> VaultNoteSource::records() {
  if (!unlocked()) return fail_unavailable<tools::RecordMap>();
  // A missing index gives an empty map, not an error. facts_for then finds no record and turns to
  // derived_note, which reads the note's text, so the answer is slower but still there.
  if (!env_.states || !env_.states->vault_indices) return tools::RecordMap{};
  return env_.states->vault_indices->snapshot();
}

SourceResult<kelo::SecretString> VaultNoteSource::read_body(std::string_view note_id) {
  auto text = notes::commands::note_read_from_host(env_.runtime, env_.host, env_.io, env_.state, note_id);
  if (text) return std::move(*text);
  // A malformed id and an absent note get the same code, which carries the id that was asked for.
  // derived_note depends on this: it takes unknown_note to mean that there is no such note.
  switch (text.error().kind) {
    case notes::error::NoteReadErrorKind::InvalidNoteId:
    case notes::error::NoteReadErrorKind::NoteNotFound:
      return kelo::err(McpToolError::with_text(Code::unknown_note, std::string(note_id)));
    default:
      return kelo::err(unavailable());
  }
}

SourceResult<std::vector<tools::SearchHit>> VaultNoteSource::ranked_pass(std::string_view query, std::size_t limit,
                                                                         bool folded) {
  using Hits = std::vector<tools::SearchHit>;
  if (!unlocked()) return fail_unavailable<Hits>();
  // A missing search index is an error rather than an empty list, which a client would read as
  // "nothing matches".
  if (!env_.states || !env_.states->search) return fail_unavailable<Hits>();
  auto rows = notes::search_sync_core::note_search_pass_core(env_.state, *env_.states->search, query, folded);
  std::set<std::string> taken;
  Hits hits;
  for (auto& row : rows) {
    // The limit counts notes, not rows. With a limit of 2 and rows for notes A, A, B, C the result
    // is A and B, and the terms and score of A come from its first row.
    if (hits.size() >= limit) break;
    // A note's text and each of its attachments are separate documents.
    if (!taken.insert(row.note_id).second) continue;
    // The set made its own copy of the id above, so moving the id out of the row is fine here, but
    // not before the insert.
    hits.push_back({std::move(row.note_id), std::move(row.terms), row.score});
  }
  return hits;
}

SourceResult<std::vector<tools::SearchHit>> VaultNoteSource::search_exact(std::string_view query,
                                                                          std::size_t limit) {
  return ranked_pass(query, limit, false);
}

SourceResult<std::vector<tools::SearchHit>> VaultNoteSource::search_folded(std::string_view query,
                                                                           std::size_t limit) {
  return ranked_pass(query, limit, true);
}

SourceResult<std::vector<tools::FileRow>> VaultNoteSource::files() {
  using Rows = std::vector<tools::FileRow>;
  if (!unlocked()) return fail_unavailable<Rows>();
  auto entries = attachments::catalog_list_from_host(env_.host, env_.state, env_.io);
  if (!entries) return fail_unavailable<Rows>();
  Rows rows;
  rows.reserve(entries->size());
  for (auto& e : *entries) {
    // An empty name or folder becomes nullopt, so a reader has one form of "not set" to test for.
    rows.push_back({std::move(e.id), e.filename.empty() ? std::nullopt : std::optional(std::move(e.filename)),
                    e.folder.empty() ? std::nullopt : std::optional(std::move(e.folder))});
  }
  return rows;
}

SourceResult<std::optional<kelo::SecretString>> VaultNoteSource::file_text(std::string_view attachment_id) {
  using Text = std::optional<kelo::SecretString>;
  if (!unlocked()) return fail_unavailable<Text>();
  auto cached = attachments::attachment_read_extracted_text(env_, attachment_id);
  if (!cached) return fail_unavailable<Text>();
  // Success with an empty optional means that no extracted text is there for the file, which stays
  // distinct from a failed read.
  if (!*cached) return Text{};
  Text text(kelo::SecretString((*cached)->text));
  // The plain string is wiped only after the SecretString has been built from it; the other way
  // round the text would be lost.
  kelo::wipe_string((*cached)->text);
  return text;
}

SourceResult<std::vector<std::string>> VaultNoteSource::file_references(std::string_view attachment_id) {
  using Ids = std::vector<std::string>;
  if (!unlocked()) return fail_unavailable<Ids>();
  // Without the references nothing shows that no hidden note embeds the
  // file, so it is not read.
  if (!env_.states || !env_.states->attachment_refs) return fail_unavailable<Ids>();
  return env_.states->attachment_refs->referencing_notes(attachment_id);
}

SourceResult<std::vector<tools::CalendarRow>> VaultNoteSource::calendar(std::string_view from, std::string_view to,
                                                                        std::optional<std::string_view> zone) {
  using Rows = std::vector<tools::CalendarRow>;
  if (!unlocked()) return fail_unavailable<Rows>();
  // Each date is parsed on its own so that the error can name the argument, and these names are
  // the keys message() looks up. With both dates bad the answer is "from", the one tested first.
  // The index is checked later, so a bad date is reported even when there is no index.
  if (!cal::EventInstant::parse(from)) return kelo::err(McpToolError::with_text(Code::invalid_date, "from"));
  if (!cal::EventInstant::parse(to)) return kelo::err(McpToolError::with_text(Code::invalid_date, "to"));
  if (!env_.states || !env_.states->vault_indices) return fail_unavailable<Rows>();
  auto range = cal::vault_indices_calendar_range_from_host(env_.state, *env_.states->vault_indices, from, to, true,
                                                           zone, std::nullopt);
  if (range) return std::move(range->rows);
  switch (range.error()) {
    case vault_indices::VaultIndicesError::CalendarWindowUnreadable:
      return kelo::err(McpToolError::plain(Code::calendar_window_unreadable));
    case vault_indices::VaultIndicesError::CalendarWindowTooWide:
      // Carries the limit itself, not the width that was asked for.
      return kelo::err(McpToolError::calendar_window_too_wide(vault_indices::kCalendarMaxDays));
    case vault_indices::VaultIndicesError::CalendarZoneUnreadable:
      return kelo::err(McpToolError::plain(Code::calendar_zone_unreadable));
    default:
      return fail_unavailable<Rows>();
  }
}

SourceResult<std::vector<tools::ViewRow>> VaultNoteSource::views() {
  using Rows = std::vector<tools::ViewRow>;
  if (!unlocked()) return fail_unavailable<Rows>();
  const auto prefs = prefs::commands::prefs_read_from_host(env_.host, env_.state, env_.io);
  if (!prefs) return fail_unavailable<Rows>();
  // Views of a kind this build cannot read stay opaque and are not listed.
  Rows rows;
  rows.reserve(prefs->saved_views.size());
  for (const auto& v : prefs->saved_views) {
    // Unapproved views are listed too, with the approval flag false; the flag is worked out
    // against the approvals read in the same prefs.
    rows.push_back({v.id, v.name, std::string(protocol::saved_view::view_type_name(v.view_type)),
                    protocol::view_manifest::is_view_approved(prefs->view_approvals, v), v.write_fields});
  }
  return rows;
}

SourceResult<std::optional<tools::NoteFacts>> VaultNoteSource::derived_note(std::string_view note_id) {
  auto text = read_body(note_id);
  if (!text) {
    // A note that does not exist is an answer, not a failure, so it becomes an empty optional.
    // Other errors go on unchanged, which lets a caller tell "no such note" from "could not read".
    if (text.error().code() == Code::unknown_note) return std::optional<tools::NoteFacts>{};
    return kelo::err(text.error());
  }
  return tools::note_facts_from_body(text->view());
}

namespace {

constexpr std::string_view kWriterLogTarget = "kelo_core::mcp";

// Logs the event and the error kind only. The note id, the field and the text are not passed in,
// so they cannot end up in the log from here.
void log_refused(bool warn, std::string_view event, std::string_view kind) {
  if (warn) {
    kelo::log::warn(kWriterLogTarget, "mcp write refused", {{"event", event}, {"error_kind", kind}});
  } else {
    kelo::log::info(kWriterLogTarget, "mcp write refused", {{"event", event}, {"error_kind", kind}});
  }
}

McpToolError about(Code code, std::string_view text) { return McpToolError::with_text(code, std::string(text)); }

// Null when there are no states or no live sessions. The pointer is borrowed from the states and
// must not be kept beyond them.
const notes::LiveSessionCheck* live_check(const CommandEnv& env) {
  return env.states ? env.states->live_sessions.get() : nullptr;
}

// Shared by check_set_field and set_field, so the precheck and the real write explain the same
// error kind in the same way. The carried text is whatever the refusal is about: the note id, the
// view id or the field name.
McpToolError set_field_refusal(const notes::error::NoteSetFieldError& e, std::string_view note_id,
                               std::string_view view_id, std::string_view field) {
  using K = notes::error::NoteSetFieldErrorKind;
  switch (e.kind) {
    case K::InvalidNoteId:
    case K::NoteNotFound: return about(Code::unknown_note, note_id);
    case K::NotApproved: return about(Code::view_not_approved, view_id);
    case K::FieldNotDeclared: return about(Code::field_not_writable, field);
    case K::FieldReserved: return about(Code::field_reserved, field);
    case K::FieldChanged: return about(Code::note_changed, note_id);
    case K::InvalidField: return about(Code::invalid_field, field);
    case K::ValueTooLarge: return McpToolError::plain(Code::value_too_large);
    case K::LiveSessionOpen: return about(Code::note_open_in_editor, note_id);
    default: return unavailable();
  }
}

// An event note the calendar could not read is not stored.
std::optional<McpToolError> event_refusal(std::string_view text) {
  const auto why = cal::validate_event_note(text);
  if (!why) return std::nullopt;
  return McpToolError::event_write_refused(*why);
}

}  // namespace

tools::WriterResult<tools::RestorePoint> VaultNoteWriter::capture_restore_point(std::string_view note_id) {
  const auto vault = env_.state.active_vault_id();
  if (!vault) return kelo::err(unavailable());
  const auto root = paths::vault_root_for_id_from_host(env_.host, *vault);
  if (!root) return kelo::err(unavailable());
  const std::uint64_t now = env_.host.now_unix_millis();
  // The lambda captures locals by reference, which holds because the result is back before this
  // method goes on. The time is read beforehand and passed in as a fixed value.
  auto taken = env_.runtime.run_blocking(
      [&] { return snapshot_store::capture_restore_point(env_.io, *root, note_id, now); });
  // Two layers can fail: running the job at all, and the capture inside it. Both mean that there
  // is no copy to go back to, so both get the same code.
  if (!taken || !*taken) return kelo::err(McpToolError::plain(Code::restore_point_failed));
  return tools::RestorePoint{std::move(**taken)};
}

tools::WriterResult<std::string> VaultNoteWriter::create_note(std::string_view folder, std::string_view title,
                                                              std::string_view body) {
  const auto folder_scalar = agent::edit::yaml_folder_scalar(folder);
  const auto title_scalar = agent::edit::yaml_folder_scalar(title);
  if (!folder_scalar || !title_scalar) return kelo::err(McpToolError::plain(Code::unwritable_title));
  // The title comes first here and the folder second, the reverse of this method's own parameters.
  // Both went through the same conversion, so swapping them would still compile.
  auto composed = notes::new_note_frontmatter::compose_new_note(*title_scalar, *folder_scalar, body);
  if (!composed) return kelo::err(McpToolError::plain(Code::unwritable_title));
  kelo::SecretString text(*composed);
  kelo::wipe_string(*composed);
  // Checks the composed text, not the body alone, so the frontmatter that will be stored is what
  // gets judged.
  if (auto refusal = event_refusal(text.view())) return kelo::err(std::move(*refusal));
  auto created = notes::commands::note_create(env_, text.view());
  if (created) return std::move(*created);
  // Every failure of the create command reaches the client as vault_unavailable, so this log entry
  // is where the actual kind can still be seen.
  log_refused(true, "mcp_create_refused", notes::error::to_string(created.error().kind));
  return kelo::err(unavailable());
}

tools::WriterResult<void> VaultNoteWriter::overwrite_note(std::string_view note_id, std::string_view plaintext,
                                                          std::string_view expected_base_hex) {
  // Comes before the update command, so a refused event leaves the stored note untouched.
  if (auto refusal = event_refusal(plaintext)) return kelo::err(std::move(*refusal));
  notes::commands::NoteUpdateRequest request{std::string(note_id), kelo::SecretString(plaintext),
                                             std::string(expected_base_hex)};
  auto updated = notes::commands::note_update(env_, request);
  if (updated) return {};
  using K = notes::error::NoteUpdateErrorKind;
  log_refused(true, "mcp_write_refused", notes::error::to_string(updated.error().kind));
  switch (updated.error().kind) {
    case K::InvalidNoteId:
    case K::NoteNotFound: return kelo::err(about(Code::unknown_note, note_id));
    // The caller's expected_base_hex no longer fits the stored note; the client has to read again
    // before it retries.
    case K::BaseMismatch: return kelo::err(about(Code::note_changed, note_id));
    case K::LiveSessionOpen: return kelo::err(about(Code::note_open_in_editor, note_id));
    default: return kelo::err(unavailable());
  }
}

// Asks whether a field may be set without setting it. It receives neither the new value nor the
// expected one, so passing here does not promise that set_field succeeds: a refusal that depends
// on a value can only come from there. Refusals are logged at info level, those of real writes as
// warnings.
tools::WriterResult<void> VaultNoteWriter::check_set_field(std::string_view note_id, std::string_view view_id,
                                                           std::string_view field) {
  if (!env_.states || !env_.states->prefs) return kelo::err(unavailable());
  auto checked = notes::commands::note_set_field_check_from_host(env_.host, env_.state, env_.io, *env_.states->prefs,
                                                                 live_check(env_), note_id, view_id, field);
  if (checked) return {};
  log_refused(false, "mcp_set_field_precheck_refused", notes::commands::note_set_field_error_kind(checked.error()));
  return kelo::err(set_field_refusal(checked.error(), note_id, view_id, field));
}

tools::WriterResult<void> VaultNoteWriter::set_field(std::string_view note_id, std::string_view view_id,
                                                     std::string_view field,
                                                     std::optional<std::string_view> expected_value,
                                                     std::string_view value) {
  if (!env_.states || !env_.states->prefs) return kelo::err(unavailable());
  notes::commands::SetFieldRequest request;
  request.note_id = std::string(note_id);
  request.view_id = std::string(view_id);
  request.field = std::string(field);
  // Without an expected value the request's field stays unset, which is different from expecting
  // an empty string.
  if (expected_value) request.expected_value = std::string(*expected_value);
  request.new_value = kelo::SecretString(value);
  auto set = notes::commands::note_set_field(env_, request);
  if (set) return {};
  log_refused(true, "mcp_set_field_refused", notes::commands::note_set_field_error_kind(set.error()));
  return kelo::err(set_field_refusal(set.error(), note_id, view_id, field));
}

}  // namespace kelo_core::plugins::mcp::host_adapters
