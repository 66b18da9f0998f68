/*
 * Decides what a run may see at the moment of a call, and fetches or formats it. The run table
 * says which notes were granted, while the excluded folders are asked for again by list_scope and
 * read_note and can take a granted note away. A file has no grant of its own: the notes that refer
 * to it decide, or its folder when there are none. The render functions give notes and files the
 * same three-column line.
 */
#include "kelo_core/plugins/agent/tools.hpp"

#include <algorithm>
#include <map>

#include "folder_key.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"

namespace kelo_core::plugins::agent::tools {

namespace {

// A non-empty excluded key that is a byte prefix of the canonical folder.
bool under_excluded(const std::optional<std::string>& folder, const std::vector<std::string>& excluded) {
  const std::string key = folder_key::canonical_folder(folder ? *folder : std::string());
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& e) { return !e.empty() && key.starts_with(e); });
}

}  // namespace

// Asks the source on each call instead of keeping a list, and returns canonical keys, the form the
// checks below expect.
AgentResult<std::vector<std::string>> excluded_now(ExclusionSource& exclusions) {
  auto raw = exclusions.excluded_now();
  if (!raw) return kelo::err(raw.error());
  return folder_key::canonical_excluded(*raw);
}

bool record_excluded(const RecordMap& records, std::string_view note_id, const std::vector<std::string>& excluded) {
  const auto it = records.find(std::string(note_id));
  // A note without a record cannot be placed in a folder, so it is held back as if it were
  // excluded.
  if (it == records.end()) return true;
  return under_excluded(it->second.folder, excluded);
}

bool file_excluded(const FileScopeEntry& file, const std::vector<std::string>& excluded) {
  return under_excluded(file.folder, excluded);
}

AgentResult<bool> file_in_reach(const FileReach& reach, AttachmentScopeSource& files, const FileScopeEntry& file) {
  // The file's own folder is tested here because file_granted does not look at it for a file that
  // notes refer to.
  if (file_excluded(file, reach.excluded)) return false;
  return file_granted(reach, files, file);
}

AgentResult<bool> file_granted(const FileReach& reach, AttachmentScopeSource& files, const FileScopeEntry& file) {
  auto refs = files.references(file.id);
  // A failed lookup of the references counts as not granted and is not passed on as an error. Only
  // the run table's failure below is.
  if (!refs) return false;
  // With no note to vouch for it, the file is reachable only through a vault or folder grant that
  // covers its folder.
  if (refs->empty()) {
    const std::string_view folder = file.folder ? std::string_view(*file.folder) : std::string_view();
    return std::any_of(reach.grants.begin(), reach.grants.end(),
                       [&](const ScopeGrant& g) { return grant_covers_folder(g, folder, reach.excluded); });
  }
  const std::string run(reach.run_id);
  auto inside = reach.runs.contains_all(run, *refs);
  if (!inside) return kelo::err(inside.error());
  // Every referring note must be in the run and not excluded. A file used by three notes, one of
  // them outside the run, stays out of reach. `inside` is read by the same index as `refs`.
  for (std::size_t i = 0; i < refs->size(); ++i)
    if (!(*inside)[i] || record_excluded(reach.records, (*refs)[i], reach.excluded)) return false;
  return true;
}

AgentResult<std::vector<ScopeEntry>> list_scope(const AgentRunState& runs, std::string_view run_id,
                                                const RecordMap& records, ExclusionSource& exclusions) {
  auto scope = runs.scope(std::string(run_id));
  if (!scope) return kelo::err(scope.error());
  auto excluded = excluded_now(exclusions);
  if (!excluded) return kelo::err(excluded.error());
  std::vector<ScopeEntry> out;
  out.reserve(scope->size());
  // Both are in ascending id order, so one walk pairs them; a vault has few
  // folders and many notes, so each folder is canonicalised once.
  std::map<std::string_view, bool> folder_out;
  auto rec = records.begin();
  for (const auto& id : *scope) {
    while (rec != records.end() && rec->first < id) ++rec;
    // A granted id whose record is gone is left out of the list. `rec` stays where it is, as it
    // may belong to a later id.
    if (rec == records.end() || rec->first != id) continue;
    const auto& folder = rec->second.folder;
    const std::string_view key = folder ? std::string_view(*folder) : std::string_view();
    // The keys are views into the records, which outlive this local map. A note without a folder
    // uses the empty key.
    auto [at, fresh] = folder_out.try_emplace(key, false);
    if (fresh) at->second = under_excluded(folder, *excluded);
    if (at->second) continue;
    out.push_back({id, rec->second.title, folder});
  }
  return out;
}

// Membership is settled before the reader is touched, so no text is loaded for a note outside the
// run. The exclusions are fetched after the body, which puts the check as late as possible before
// the text is handed out.
AgentResult<std::string> read_note(const AgentRunState& runs, std::string_view run_id, std::string_view note_id,
                                   NoteReader& reader, ExclusionSource& exclusions) {
  const std::string id(note_id);
  auto inside = runs.contains(std::string(run_id), id);
  if (!inside) return kelo::err(inside.error());
  if (!*inside) return kelo::err(AgentError::out_of_scope(id));
  auto body = reader.read_body(note_id);
  if (!body) return kelo::err(body.error());
  auto excluded = excluded_now(exclusions);
  if (!excluded) return kelo::err(excluded.error());
  // The text's own folder decides, not the record's: a note moved into an
  // excluded folder since the snapshot is already out of bounds.
  const std::string_view text = body->view();
  if (folder_key::folder_matches_excluded(notes::frontmatter::folder_of(text), *excluded))
    return agent_err(AgentErrorKind::ExcludedNow);
  // `text` is a view into the local body, so the caller must be given a copy.
  return std::string(text);
}

// A note with neither folder nor title becomes `<id> | (root) | (untitled)`, so the line has three
// columns in every case.
std::string render_scope_entry(const ScopeEntry& e) {
  std::string line = e.id;
  line += " | ";
  line += e.folder ? *e.folder : "(root)";
  line += " | ";
  line += e.title ? *e.title : "(untitled)";
  return line;
}

std::string render_file_scope_entry(const FileScopeEntry& f) {
  std::string line = f.id;
  line += " | ";
  line += f.folder ? *f.folder : "(root)";
  line += " | ";
  line += f.filename ? *f.filename : "(unnamed)";
  return line;
}

// Serves both a run without a calendar and a calendar that reports itself unavailable, so the
// model reads the same words for each.
std::string_view calendar_unavailable() noexcept {
  return "calendar_range is not available right now: this device has no readable calendar, which usually means the "
         "vault is locked. Carry on without it, or tell the user what you need.\n";
}

}  // namespace kelo_core::plugins::agent::tools
