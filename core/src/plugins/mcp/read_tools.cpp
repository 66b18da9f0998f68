/*
 * Answers the reading MCP tools from the call's note source, filtered by its connection scope. A
 * tool refuses an outdated scope model first, then checks its arguments, loads what it needs and
 * drops or refuses what the scope does not cover before it builds its output. With the value goes
 * a charge: the number of notes a search or calendar page gives away, 1 for reading one note or
 * file, 0 for lists and state. Search and calendar pages are also cut to the call's remaining
 * budget, and the charge is counted after that cut. Decrypted bodies are held in wiping strings,
 * and plain copies made here are wiped once the value is built.
 */
#include "plugins/mcp/read_tools.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "folder_key.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/mcp/hits.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"
#include "kelo_core/plugins/vault_indices/calendar_event.hpp"

namespace kelo_core::plugins::mcp::tools {

namespace {

using Code = McpToolErrorCode;

// The gate checked the model already; the tool asks again so that no
// caller can run it on a grant that predates the exclude model.
std::optional<McpToolError> model_refusal(const ReadCall& call) {
  if (call.scope.model == scope::McpScopeModel::Exclude) return std::nullopt;
  return McpToolError::plain(Code::reapproval_required);
}

// Clamps before narrowing: a bare cast would turn a count of 2^32 into a charge of 0.
std::uint32_t count_charge(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// No budget leaves the page as it is. A budget of 0 is still a budget and goes through the cut, so
// test the optional and not its number.
template <class Row>
Page<Row> within(Page<Row> page, std::optional<std::uint32_t> remaining) {
  return remaining ? Page<Row>::within_budget(std::move(page), *remaining) : std::move(page);
}

}  // namespace

ToolResult note_search(const ReadCall& call, const NoteSearchRequest& request) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  // Trimmed first, so a query of nothing but whitespace is refused like an empty one, before the
  // vault is asked.
  const auto query = kelo_format::title_extract::trim_unicode_ws(request.query);
  if (query.empty()) return kelo::err(McpToolError::plain(Code::empty_query));
  std::optional<std::string> filter;
  if (request.folder) {
    // An uncovered folder is refused outright; an empty page would look as if the folder had been
    // searched without a match.
    if (!call.scope.covers_folder(*request.folder))
      return kelo::err(McpToolError::with_text(Code::out_of_scope_folder, *request.folder));
    filter = folder_key::canonical_input_folder(*request.folder);
  }
  const auto limit = clamped_limit(request.limit, kSearchLimit);
  RecordMap records;
  KELO_TRY(records, call.source.records());
  // Asks for four times the limit, since hits may still fall to scope, visibility or the folder
  // filter: a limit of 10 fetches up to 40.
  const auto fetch = static_cast<std::size_t>(limit * 4);

  std::vector<SearchHit> exact;
  KELO_TRY(exact, call.source.search_exact(query, fetch));
  auto kept = qualifying_hits(std::move(exact), records, call.source, call.scope, filter);
  // Tests the hits that were kept, not the ones found: exact hits that all fall outside the scope
  // or folder still lead to the folded search. The two kinds are never mixed in one page.
  if (kept.empty()) {
    std::vector<SearchHit> folded;
    KELO_TRY(folded, call.source.search_folded(query, fetch));
    kept = qualifying_hits(std::move(folded), records, call.source, call.scope, filter);
  }

  std::vector<SearchRow> rows;
  rows.reserve(std::min<std::size_t>(limit, kept.size()));
  std::size_t considered = 0;
  for (auto& [hit, facts] : kept) {
    if (rows.size() >= limit) break;
    // Counted before the body is read, so a note that turns out to be gone is used up as well and
    // drops out of the total below.
    ++considered;
    auto body = call.source.read_body(hit.note_id);
    if (!body) {
      // The index can name a note that has since gone; that hit is skipped. Any other read error
      // ends the whole search, as a shorter page would pass for a complete one.
      if (body.error().code() == Code::unknown_note) continue;
      return kelo::err(std::move(body.error()));
    }
    auto key = facts.folder_key();
    rows.push_back({hit.note_id, facts.title, facts.folder, std::move(key), excerpt(body->view(), hit.terms)});
  }
  Page<SearchRow> page;
  // Rows made plus hits not looked at. With 10 kept hits, a limit of 3 and one note gone, 4 are
  // considered and 3 become rows: the total is 3 + 6 = 9, and the page is truncated because 4 <
  // 10.
  page.total_count = rows.size() + (kept.size() - considered);
  page.truncated = considered < kept.size();
  page.items = std::move(rows);
  page = within(std::move(page), call.remaining_budget);
  // Taken after the budget cut, so rows that were cut away are not charged.
  const auto charge = count_charge(page.items.size());
  return ToolOutput{to_value(page), charge};
}

ToolResult note_read(const ReadCall& call, const NoteReadRequest& request) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  RecordMap records;
  KELO_TRY(records, call.source.records());
  std::optional<NoteFacts> facts;
  KELO_TRY(facts, facts_for(records, call.source, request.note_id));
  // A hidden note is refused exactly as a missing one: its existence is
  // not for the assistant to learn.
  if (!facts || !facts->visible) return kelo::err(McpToolError::with_text(Code::unknown_note, request.note_id));
  if (!call.scope.covers_key(facts->folder_key()))
    return kelo::err(McpToolError::with_text(Code::out_of_scope, request.note_id));
  kelo::SecretString body;
  KELO_TRY(body, call.source.read_body(request.note_id));
  // The record may be older than the text; the text has the last word.
  if (!call.scope.covers_key(notes::frontmatter::folder_of(body.view())))
    return kelo::err(McpToolError::with_text(Code::out_of_scope, request.note_id));
  // Without an offset the part starts at the beginning of the body.
  ReadNote note = note_part(request.note_id, body.view(), request.offset.value_or(0));
  auto value = to_value(note);
  // The value must be built before this line, as the wipe destroys the text it is made from. The
  // value still carries the text to the caller.
  kelo::wipe_string(note.body);
  return ToolOutput{std::move(value), 1};
}

ToolResult vault_list(const ReadCall& call) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  RecordMap records;
  KELO_TRY(records, call.source.records());
  // Gives away folder counts and no note text, hence no charge.
  return ToolOutput{to_value(call.scope.folder_counts(records)), 0};
}

ToolResult vault_state(const ReadCall& call) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  RecordMap records;
  KELO_TRY(records, call.source.records());
  // Archived folders still exist: an exclusion naming one is not stale.
  const auto existing = scope::existing_folders(records, call.deliberate_folders, {});
  VaultState state;
  state.excluded_folder_count = call.scope.live_exclusion_count(existing);
  if (call.write_scope) {
    for (const auto& key : call.write_scope->write_folders) {
      // A write folder counts only while both scopes cover it: of 3 write folders with one
      // excluded from reading, 2 are reported. Without a write scope the loop is skipped.
      if (call.write_scope->covers_key(key) && call.scope.covers_key(key)) ++state.write_folder_count;
    }
  }
  state.folder_count = call.scope.readable_folder_count(existing);
  state.note_count = call.scope.note_count(records);
  const auto exclusions = static_cast<std::uint64_t>(call.scope.exclusions.size());
  // Exclusions that match no existing folder: 5 exclusions with 3 live ones give 2 stale. The
  // comparison keeps the unsigned difference from wrapping.
  state.stale_exclusion_count = exclusions > state.excluded_folder_count ? exclusions - state.excluded_folder_count : 0;
  state.disabled_verbs = reported_disabled_verbs(call.scope.disabled_verbs);
  state.app_version = call.app_version;
  return ToolOutput{to_value(state), 0};
}

namespace {

// Every note that embeds the file is visible and in scope. A file is filed
// in a display folder of its own, so its folder alone would let the text
// of a scan embedded only in a hidden note through.
kelo::Result<bool, McpToolError> references_in_scope(const ReadCall& call, const RecordMap& records,
                                                     std::string_view attachment_id) {
  std::vector<std::string> refs;
  KELO_TRY(refs, call.source.file_references(attachment_id));
  // One failing note is enough to withhold the file, and a reference without a record counts as
  // failing, since its folder and visibility cannot be shown. With no references the answer is
  // true, and the folder check of the caller decides alone.
  for (const auto& note : refs) {
    const auto it = records.find(note);
    if (it == records.end() || !scope::is_visible(it->second) || !call.scope.covers_key(scope::folder_key_of(it->second)))
      return false;
  }
  return true;
}

}  // namespace

ToolResult attachment_list(const ReadCall& call, const AttachmentListRequest& request) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  std::optional<std::string> folder_filter;
  if (request.folder) {
    auto key = folder_key::canonical_folder(*request.folder);
    if (!call.scope.covers_key(key))
      return kelo::err(McpToolError::with_text(Code::out_of_scope_folder, *request.folder));
    folder_filter = std::move(key);
  }
  std::optional<std::string> name_filter;
  if (request.name_contains) {
    auto lowered = kelo_core::text::default_lower(kelo_format::title_extract::trim_unicode_ws(*request.name_contains));
    // A name filter of only whitespace is dropped and lists all names, instead of being searched
    // for as an empty text.
    if (!lowered.empty()) name_filter = std::move(lowered);
  }
  const auto limit = clamped_limit(request.limit, kAttachmentListLimit);
  std::vector<FileRow> files;
  KELO_TRY(files, call.source.files());
  auto rows = scope::filter_file_rows(call.scope, std::move(files), folder_filter, name_filter);
  // The records serve only the reference check, so they are not loaded when folder and name
  // filters leave nothing.
  if (!rows.empty()) {
    RecordMap records;
    KELO_TRY(records, call.source.records());
    std::vector<FileRow> readable;
    readable.reserve(rows.size());
    for (auto& row : rows) {
      bool ok = false;
      // A failed lookup ends the whole list with its error; it is not taken as a file that may not
      // be read.
      KELO_TRY(ok, references_in_scope(call, records, row.attachment_id));
      if (ok) readable.push_back(std::move(row));
    }
    rows = std::move(readable);
  }
  // Bounded last, so the limit is spent on readable files and withheld ones take up no place in
  // the page.
  return ToolOutput{to_value(Page<FileRow>::bounded(std::move(rows), limit)), 0};
}

ToolResult attachment_read(const ReadCall& call, const AttachmentReadRequest& request) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  std::vector<FileRow> files;
  KELO_TRY(files, call.source.files());
  const auto row = std::find_if(files.begin(), files.end(),
                                [&](const FileRow& r) { return r.attachment_id == request.attachment_id; });
  if (row == files.end()) return kelo::err(McpToolError::with_text(Code::unknown_file, request.attachment_id));
  // Made once for both refusals below, so the answer does not tell whether the file's own folder
  // or a note that embeds it was the reason.
  const auto out_of_scope = McpToolError::with_text(Code::out_of_scope_file, request.attachment_id);
  // A file without a folder is checked under the key of the empty folder name, so it does not slip
  // past the scope.
  if (!call.scope.covers_key(folder_key::canonical_folder(row->folder.value_or("")))) return kelo::err(out_of_scope);
  RecordMap records;
  KELO_TRY(records, call.source.records());
  bool referenced_ok = false;
  KELO_TRY(referenced_ok, references_in_scope(call, records, request.attachment_id));
  if (!referenced_ok) return kelo::err(out_of_scope);
  // The text is fetched only after both scope checks have passed.
  std::optional<kelo::SecretString> text;
  KELO_TRY(text, call.source.file_text(request.attachment_id));
  std::optional<std::string> plain;
  // A file without text stays nullopt and is not turned into an empty string, so the value can
  // tell the two apart. The charge is 1 in both cases.
  if (text) plain.emplace(text->view());
  auto value = to_value(plain);
  if (plain) kelo::wipe_string(*plain);
  return ToolOutput{std::move(value), 1};
}

ToolResult calendar_read(const ReadCall& call, const CalendarReadRequest& request) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  const auto limit = clamped_limit(request.limit, kCalendarLimit);
  std::optional<std::string_view> zone;
  if (request.zone) zone = *request.zone;
  // "from" is read before "to", and both before the vault is asked.
  namespace cal = vault_indices::calendar;
  if (!cal::EventInstant::parse(request.from)) return kelo::err(McpToolError::with_text(Code::invalid_date, "from"));
  if (!cal::EventInstant::parse(request.to)) return kelo::err(McpToolError::with_text(Code::invalid_date, "to"));
  std::vector<CalendarRow> rows;
  KELO_TRY(rows, call.source.calendar(request.from, request.to, zone));
  RecordMap records;
  KELO_TRY(records, call.source.records());
  // Filtered before the page is bounded, so events of notes outside the scope use up neither the
  // limit nor the budget.
  auto kept = scope::filter_calendar_rows(call.scope, records, std::move(rows));
  auto page = within(Page<CalendarRow>::bounded(std::move(kept), limit), call.remaining_budget);
  // The charge is per note, not per event: five rows that come from two notes cost 2. The set is
  // filled from the cut page, so notes left out cost nothing.
  std::set<std::string> notes;
  for (const auto& r : page.items) notes.insert(r.note_id);
  const auto charge = count_charge(notes.size());
  return ToolOutput{to_value(page), charge};
}

ToolResult view_list(const ReadCall& call) {
  if (auto refusal = model_refusal(call)) return kelo::err(*refusal);
  std::vector<ViewRow> views;
  KELO_TRY(views, call.source.views());
  return ToolOutput{to_value(views), 0};
}

// A tool without a case gives nullopt, which is no refusal: the caller can tell "not a reading
// tool" from a failed read. Each std::get relies on tool_of naming the request type the variant
// holds.
std::optional<ToolResult> run_read_tool(const ReadCall& call, const Parsed& arguments) {
  switch (tool_of(arguments)) {
    case ToolName::note_search: return note_search(call, std::get<NoteSearchRequest>(arguments));
    case ToolName::note_read: return note_read(call, std::get<NoteReadRequest>(arguments));
    case ToolName::vault_list: return vault_list(call);
    case ToolName::vault_state: return vault_state(call);
    case ToolName::attachment_list: return attachment_list(call, std::get<AttachmentListRequest>(arguments));
    case ToolName::attachment_read: return attachment_read(call, std::get<AttachmentReadRequest>(arguments));
    case ToolName::calendar_read: return calendar_read(call, std::get<CalendarReadRequest>(arguments));
    case ToolName::view_list: return view_list(call);
    default: return std::nullopt;
  }
}

}  // namespace kelo_core::plugins::mcp::tools
