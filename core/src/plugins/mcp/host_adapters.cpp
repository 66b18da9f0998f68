#include "plugins/mcp/host_adapters.hpp"

#include <set>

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

bool VaultNoteSource::unlocked() const { return env_.state.slot_kind_active() == SlotKind::Unlocked; }

SourceResult<tools::RecordMap> VaultNoteSource::records() {
  if (!unlocked()) return fail_unavailable<tools::RecordMap>();
  if (!env_.states || !env_.states->vault_indices) return tools::RecordMap{};
  return env_.states->vault_indices->snapshot();
}

SourceResult<kelo::SecretString> VaultNoteSource::read_body(std::string_view note_id) {
  auto text = notes::commands::note_read_from_host(env_.runtime, env_.host, env_.io, env_.state, note_id);
  if (text) return std::move(*text);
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
  if (!env_.states || !env_.states->search) return fail_unavailable<Hits>();
  auto rows = notes::search_sync_core::note_search_pass_core(env_.state, *env_.states->search, query, folded);
  std::set<std::string> taken;
  Hits hits;
  for (auto& row : rows) {
    if (hits.size() >= limit) break;
    // A note's text and each of its attachments are separate documents.
    if (!taken.insert(row.note_id).second) continue;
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
  if (!*cached) return Text{};
  Text text(kelo::SecretString((*cached)->text));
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
    rows.push_back({v.id, v.name, std::string(protocol::saved_view::view_type_name(v.view_type)),
                    protocol::view_manifest::is_view_approved(prefs->view_approvals, v), v.write_fields});
  }
  return rows;
}

SourceResult<std::optional<tools::NoteFacts>> VaultNoteSource::derived_note(std::string_view note_id) {
  auto text = read_body(note_id);
  if (!text) {
    if (text.error().code() == Code::unknown_note) return std::optional<tools::NoteFacts>{};
    return kelo::err(text.error());
  }
  return tools::note_facts_from_body(text->view());
}

}  // namespace kelo_core::plugins::mcp::host_adapters
