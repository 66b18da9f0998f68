// The reading actions: list the scope, read one note or file, search, read
// the calendar. Scope and exclusion problems of a single note are answers to
// the model; only failures of the run table, the exclusion source, the note
// reader and the searcher end the step.
#include <algorithm>
#include <map>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "plugins/agent/dispatch.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core::plugins::agent::dispatch {

namespace {

// Hits a search keeps, and how many it asks for so that filtering by scope
// and exclusion still leaves enough.
constexpr std::uint64_t kSearchKeep = 10;
// Comes to 40 hits asked for. If more than 30 of them fall to the filters, fewer than ten are
// shown, as there is no second search.
constexpr std::uint64_t kSearchAsk = 4 * kSearchKeep;

// Records a verb and a number only; the query, the ids and the text stay out of the log.
void log_tool(std::string_view verb, std::string_view field, std::uint64_t n) {
  kelo::log::debug(kLogTarget, "", {{"event", "tool"}, {"verb", verb}, {field, n}});
}

void reply(Turn& t, Message m) { t.transcript.push_back(std::move(m)); }


// Called after the answer has been added, so the notice follows the result it refers to.
void repeat_if(Turn& t, bool was_fresh) {
  if (!was_fresh) t.transcript.push_back(repeat_notice());
}

tools::FileReach reach_of(const Turn& t, const std::vector<std::string>& excluded) {
  return {t.runs, t.run_id, t.inputs.records, excluded, t.inputs.grants};
}

// Puts a newline between lines but none after the last, so callers add their own spacing.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The file path of read_note. None: fall through to the note path.
enum class FileRead : std::uint8_t { Answered, NotAFile };
// `t.inputs.files` must not be null. Each failure on the way gives NotAFile, so read_note goes on
// to the note path, which has its own answer or error for the id.
FileRead read_file(Turn& t, const std::string& id) {
  auto& files = *t.inputs.files;
  auto excluded = tools::excluded_now(t.inputs.exclusions);
  if (!excluded) return FileRead::NotAFile;
  auto all = files.list();
  if (!all) return FileRead::NotAFile;
  const auto it = std::find_if(all->begin(), all->end(), [&](const FileScopeEntry& f) { return f.id == id; });
  if (it == all->end()) return FileRead::NotAFile;
  // A file the grant does not reach is, to the model, no file at all.
  auto granted = tools::file_granted(reach_of(t, *excluded), files, *it);
  if (!granted || !*granted) return FileRead::NotAFile;
  // Tested after the grant, so that only a file the run otherwise reaches is answered with the
  // reason. One out of reach has already left above without a hint that it exists.
  if (tools::file_excluded(*it, *excluded)) {
    reply(t, tool_result("That file's folder is excluded now, so it cannot be read in this run. Do not ask for it "
                          "again; carry on with what you have."));
    return FileRead::Answered;
  }
  auto text = files.read_text(id);
  if (!text) return FileRead::NotAFile;
  // The result has two layers: the call may fail, or it may succeed and hold no text. Only the
  // second is answered here.
  if (!*text) {
    reply(t, tool_result("read_note found that file, but no text was ever extracted from it, so there is nothing to "
                          "read. That is the normal answer for a video or an unsupported type. Read another, or "
                          "finish."));
    return FileRead::Answered;
  }
  // Marked only once there is text, so a refused file can be asked for again. `notes_read` is left
  // alone because this is not a note.
  t.read_set.insert(id);
  const std::string_view body = (*text)->view();
  // Counts Unicode scalar values, not bytes, so a letter of two bytes in UTF-8 is one character in
  // the log and in the answer.
  const std::size_t chars = kelo::utf8::scalar_count(body);
  log_tool("read_attachment", "body_chars", chars);
  const std::string head = "read_note returned the extracted text of that file, " + std::to_string(chars) +
                           " characters, and it follows. It is a file, not a note: propose_edit cannot change it, so "
                           "use it as material and finish.";
  reply(t, body.empty() ? tool_result(head) : tool_result(head, body));
  return FileRead::Answered;
}

}  // namespace

// Builds one user message from several parts. True marks a part as data, which keeps an inserted
// id apart from the fixed wording around it.
void append_parts(std::vector<Message>& transcript, std::initializer_list<std::pair<bool, std::string_view>> parts) {
  Message m;
  m.role = Role::User;
  for (const auto& [data, text] : parts) m.content.push_back(data ? Content::make_data(text) : Content::make_text(text));
  transcript.push_back(std::move(m));
}

// Notes a call under its key and tells whether it is the first with that key; a new one also marks
// the turn productive. The keys begin with the action's name, so the same text used as a query in
// two actions does not collide.
bool fresh(Turn& t, std::string key) {
  const bool inserted = t.call_keys.insert(std::move(key)).second;
  if (inserted) t.productive = true;
  return inserted;
}

Step list_scope(Turn& t) {
  // Registered before any work is done, so a call that then fails counts as made too.
  const bool was_fresh = fresh(t, "list_scope");
  auto entries = tools::list_scope(t.runs, t.run_id, t.inputs.records, t.inputs.exclusions);
  if (!entries) return kelo::err(entries.error());
  log_tool("list_scope", "entries", entries->size());
  // Files come after the notes and have their own count. They are rendered only in the branches
  // where the list is not empty, which is what allows the result of render_files to be
  // dereferenced there.
  const auto files = files_in_reach(t.inputs, t.runs, t.run_id);
  const std::string f = std::to_string(files.size());
  if (!entries->empty()) {
    std::vector<std::string> lines;
    lines.reserve(entries->size());
    for (const auto& e : *entries) lines.push_back(tools::render_scope_entry(e));
    std::string body = join_lines(lines);
    std::string head = "list_scope returned the " + std::to_string(entries->size()) +
                       " note(s) in your scope, one per line as `<note_id> | <folder> | <title>`, where `(root)` means "
                       "the note has no folder.";
    if (!files.empty()) {
      head += " " + f + " file(s) follow them as `<attachment_id> | <folder> | <filename>`, and read_note takes either id";
      body += "\n\nfiles (read one with read_note, same as a note):\n";
      body += *render_files(files);
    }
    head += " Read one with read_note, or finish if you already have what you need.";
    reply(t, tool_result(head, body));
  } else if (!files.empty()) {
    reply(t, tool_result("list_scope returned no notes, but " + f +
                              " file(s) are readable, one per line as `<attachment_id> | <folder> | <filename>`. Read "
                              "one with read_note, or finish if you already have what you need.",
                          *render_files(files)));
  } else {
    reply(t, tool_result("list_scope returned no notes: your scope is empty. There is nothing here to read or edit, "
                          "so finish and say so."));
  }
  repeat_if(t, was_fresh);
  return std::nullopt;
}

// Tries the cheapest answer first: already read, then a file, then a note. An empty Step lets the
// run go on, and an error ends it.
Step read_note(Turn& t, const action::ReadNote& a) {
  const std::string& id = a.note_id;
  const bool was_fresh = fresh(t, "read_note:" + id);
  // Notes and files share `read_set`, so this stops a second read of either. The answer already
  // says that the call is a repeat, so it returns without the usual notice.
  if (t.read_set.contains(id)) {
    reply(t, tool_result("You have already read that note in this run, and its text is above in this conversation. "
                          "Use what is there: reading it again returns nothing new. Propose an edit, or finish and "
                          "say what you found."));
    return std::nullopt;
  }
  if (t.inputs.files) {
    auto inside = t.runs.contains(t.run_id, id);
    if (!inside) return kelo::err(inside.error());
    // The file path is tried only when the run does not hold the id as a note, so a granted note
    // wins over a file with the same id.
    if (!*inside && read_file(t, id) == FileRead::Answered) return std::nullopt;
  }
  auto body = tools::read_note(t.runs, t.run_id, id, t.inputs.reader, t.inputs.exclusions);
  if (body) {
    // An empty note counts as read as well. Tying the counter to the insertion keeps it from
    // counting one id twice.
    if (t.read_set.insert(id).second) ++t.notes_read;
    const std::size_t chars = kelo::utf8::scalar_count(*body);
    log_tool("read_note", "body_chars", chars);
    if (chars > 0)
      reply(t, tool_result("read_note returned the body of that note, " + std::to_string(chars) +
                                " characters, and it follows. Propose an edit whose anchor is copied exactly from it, "
                                "or finish and say what you found.",
                            *body));
    else
      reply(t, tool_result("read_note returned an empty note: it has no text. Read another, or finish."));
    // The reply has been built from the text by now, so this local copy can be wiped; doing it
    // earlier would send the model a blanked body.
    kelo::wipe_string(*body);
  } else if (body.error().which == AgentErrorKind::ExcludedNow) {
    // Neither this refusal nor the next adds the id to `read_set`, so the note can be read later
    // if the run gains access to it.
    append_parts(t.transcript, {{false, "Note "}, {true, id}, {false, " is no longer available to this run. Continue with the others."}});
  } else if (body.error().which == AgentErrorKind::OutOfScope) {
    append_parts(t.transcript, {{false, "Note "}, {true, body.error().text}, {false, " is outside the approved scope. Use request_scope if you need it."}});
  } else {
    return kelo::err(body.error());
  }
  repeat_if(t, was_fresh);
  return std::nullopt;
}

// What a search answers, with which hits lie in the run's scope and the
// excluded folders as they are now; the run checked first.
struct SearchHits {
  // `ids` and `inside` run parallel to `hits`: the same index means the same hit in all three.
  std::vector<SearchHit> hits;
  std::vector<std::string> ids;
  std::vector<bool> inside;
  std::vector<std::string> excluded;
};

// Shared by both searches, which differ only in what they do with hits outside the scope. Any
// failure here ends the step.
AgentResult<SearchHits> search_hits(Turn& t, const std::string& query) {
  // The view itself is not used. Asking for it makes an invalid run fail before a search is spent
  // on it.
  if (auto v = t.runs.view(t.run_id); !v) return kelo::err(v.error());
  auto hits = t.inputs.searcher.search(query, kSearchAsk);
  if (!hits) return kelo::err(hits.error());
  SearchHits out;
  out.ids.reserve(hits->size());
  for (const auto& h : *hits) out.ids.push_back(h.note_id);
  auto inside = t.runs.contains_all(t.run_id, out.ids);
  if (!inside) return kelo::err(inside.error());
  // Fetched after the search has returned, so the filter works with the folders excluded at that
  // point and not with an earlier list.
  auto excluded = tools::excluded_now(t.inputs.exclusions);
  if (!excluded) return kelo::err(excluded.error());
  out.hits = std::move(*hits);
  out.inside = std::move(*inside);
  out.excluded = std::move(*excluded);
  return out;
}

Step search_scope(Turn& t, const action::SearchScope& a) {
  const bool was_fresh = fresh(t, "search_scope:" + a.query);
  auto found = search_hits(t, a.query);
  if (!found) return kelo::err(found.error());
  const std::vector<std::string>& ids = found->ids;
  const std::vector<bool>* inside = &found->inside;
  const std::vector<std::string>* excluded = &found->excluded;
  std::vector<std::string> kept;
  // Walks the hits in the searcher's order and stops at ten kept, so the first ones that pass the
  // filters are shown.
  for (std::size_t i = 0; i < ids.size() && kept.size() < kSearchKeep; ++i)
    if ((*inside)[i] && !tools::record_excluded(t.inputs.records, ids[i], *excluded)) kept.push_back(ids[i]);
  log_tool("search_scope", "hits", kept.size());

  std::vector<std::string> file_lines;
  // The file half cannot fail the step: if the exclusions or the file search fail, the answer
  // simply has the notes alone.
  if (auto* files = t.inputs.files) {
    auto fx = tools::excluded_now(t.inputs.exclusions);
    auto found = fx ? files->search(a.query, kSearchAsk) : AgentResult<std::vector<FileScopeEntry>>(std::vector<FileScopeEntry>{});
    if (fx && found) {
      for (const auto& f : *found) {
        if (file_lines.size() >= kSearchKeep) break;
        // file_in_reach repeats this test; doing it here first skips an excluded file before the
        // reach is put together.
        if (tools::file_excluded(f, *fx)) continue;
        auto in = tools::file_in_reach(reach_of(t, *fx), *files, f);
        if (!in) {
          // If the run table fails midway, the files found so far are dropped too, so a partial
          // list is not presented as the result.
          file_lines.clear();
          break;
        }
        if (*in) file_lines.push_back(tools::render_file_scope_entry(f));
      }
    }
  }

  if (kept.empty() && file_lines.empty()) {
    reply(t, tool_result("search_scope found nothing for that query in your scope. Try list_scope to see what is "
                          "there, or search_vault to find out which folder holds it."));
  } else {
    std::string head;
    if (!kept.empty())
      head = "search_scope found " + std::to_string(kept.size()) +
             " note(s) in your scope, one id per line. Read one with read_note.\n" + join_lines(kept);
    // Appended to the note part, so an answer can hold notes, files or both; the case of neither
    // was handled above.
    if (!file_lines.empty())
      head += "\n\nsearch_scope also found " + std::to_string(file_lines.size()) +
              " file(s), as `<attachment_id> | <folder> | <filename>`. Read one with read_note.\n" + join_lines(file_lines);
    reply(t, tool_result(head));
  }
  repeat_if(t, was_fresh);
  return std::nullopt;
}

// Looks beyond the scope but gives away only folder names and counts for what lies there. With 12
// hits in scope, 3 in a folder Work and 1 without a folder, it lists ten ids and then "no folder
// (1), Work (3)".
Step search_vault(Turn& t, const action::SearchVault& a) {
  const bool was_fresh = fresh(t, "search_vault:" + a.query);
  auto found = search_hits(t, a.query);
  if (!found) return kelo::err(found.error());
  const std::vector<std::string>& ids = found->ids;
  const std::vector<bool>* inside = &found->inside;
  const std::vector<std::string>* excluded = &found->excluded;

  VaultSearchResult result;
  // An absent folder orders before every present one, as the answer lists them.
  std::map<std::optional<std::string>, std::uint64_t> elsewhere;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An excluded hit disappears altogether and is not even counted, so the answer does not reveal
    // that it matched.
    if (tools::record_excluded(t.inputs.records, ids[i], *excluded)) continue;
    const auto rec = t.inputs.records.find(ids[i]);
    // A note that could not be granted is left out as well, since pointing the model to
    // request_scope for it would lead nowhere.
    if (rec == t.inputs.records.end() || !rec->second.grantable) continue;
    if ((*inside)[i]) {
      // In-scope hits past the tenth are dropped and do not spill into `elsewhere`. Moving the hit
      // out is fine because `ids` holds its own copies and each index is visited once.
      if (result.hits.size() < kSearchKeep) result.hits.push_back(std::move(found->hits[i]));
    } else {
      ++elsewhere[rec->second.folder];
    }
  }
  for (auto& [folder, n] : elsewhere) result.elsewhere.push_back({folder, n});
  kelo::log::debug(kLogTarget, "",
                   {{"event", "tool"}, {"verb", "search_vault"}, {"hits", result.hits.size()}, {"elsewhere", result.elsewhere.size()}});

  std::string head = "search_vault found " + std::to_string(result.hits.size()) +
                     " match(es) inside your scope, one id per line. Read one with read_note.\n";
  for (std::size_t i = 0; i < result.hits.size(); ++i) {
    if (i) head += '\n';
    head += result.hits[i].note_id;
  }
  head += '\n';
  if (result.elsewhere.empty()) {
    reply(t, tool_result(head));
  } else {
    head += "It also found matches outside your scope, listed below by folder and counted among the matches this "
            "search ranked rather than across the vault. You cannot read these; use request_scope if you need one: ";
    std::string body;
    // The folder names come from the vault, so they are gathered in the body, apart from the fixed
    // wording of the head.
    for (std::size_t i = 0; i < result.elsewhere.size(); ++i) {
      if (i) body += ", ";
      const auto& m = result.elsewhere[i];
      body += m.folder ? *m.folder : "no folder";
      body += " (" + std::to_string(m.count) + ")";
    }
    reply(t, tool_result(head, body));
  }
  repeat_if(t, was_fresh);
  return std::nullopt;
}

Step calendar_range(Turn& t, const action::CalendarRange& a) {
  // A missing zone is keyed as empty text, so the same window asked with and without a zone counts
  // as two different calls.
  const bool was_fresh = fresh(t, "calendar_range:" + a.from + ":" + a.to + ":" + a.zone.value_or(""));
  // Stays zero on each refusal, and then doubles as the row count in the log.
  std::size_t listed = 0;
  if (!t.inputs.calendar) {
    reply(t, tool_result(tools::calendar_unavailable()));
  } else {
    // A view into the action's own string, which lives as long as this call.
    const std::optional<std::string_view> zone = a.zone ? std::optional<std::string_view>(*a.zone) : std::nullopt;
    auto rows = t.inputs.calendar->range(a.from, a.to, zone);
    // A refusal by the calendar is told to the model so that it can correct the call. Only a
    // failure of the run table or of the exclusions ends the step.
    if (!rows) {
      const auto& r = rows.error();
      switch (r.kind) {
        case CalendarRefusalKind::BadWindow:
          reply(t, tool_result("calendar_range could not read that window. Both ends must be YYYY-MM-DD, or "
                                "YYYY-MM-DD HH:MM, and `to` must not come before `from`. I asked for `" +
                                a.from + "` to `" + a.to + "`.\n"));
          break;
        case CalendarRefusalKind::TooWide:
          reply(t, tool_result("calendar_range was refused: that window is wider than " + std::to_string(r.max_days) +
                                " days. Ask for a narrower range and call again; the calendar is answered a window at "
                                "a time, never in one call.\n"));
          break;
        case CalendarRefusalKind::Unavailable:
          reply(t, tool_result(tools::calendar_unavailable()));
          break;
        case CalendarRefusalKind::BadZone:
          reply(t, tool_result("calendar_range could not read the zone I asked for. `" + a.zone.value_or("(none)") +
                                "` is not a zone this device knows; call again without a zone or with an IANA name "
                                "such as Europe/Berlin.\n"));
          break;
      }
    } else {
      // The calendar is asked for a window and not for a scope, so its rows are filtered here
      // before anything is shown.
      auto scope = t.runs.scope(t.run_id);
      if (!scope) return kelo::err(scope.error());
      auto excluded = tools::excluded_now(t.inputs.exclusions);
      if (!excluded) return kelo::err(excluded.error());
      std::string body;
      std::uint64_t left_out = 0;
      for (const auto& row : *rows) {
        // A row from a note outside the run is dropped without a count, so the answer does not
        // hint at other entries.
        if (!scope->contains(row.note_id)) continue;
        // These notes were granted, so their absence is explained by a count at the end of the
        // head. A row whose note has no record lands here too, because record_excluded treats it
        // as excluded.
        if (tools::record_excluded(t.inputs.records, row.note_id, *excluded)) {
          ++left_out;
          continue;
        }
        // The test sees the count before it is raised, so every row but the first gets a newline
        // in front.
        if (listed++) body += '\n';
        // A row reads like `<start>  <title>  until <end>  all-day  [<calendar>]  conflict`, with
        // the parts after the title present only where they apply.
        body += row.start + "  " + row.title.value_or("");
        if (row.end) body += "  until " + *row.end;
        if (row.all_day) body += "  all-day";
        if (row.calendar) body += "  [" + *row.calendar + "]";
        if (row.conflicts) body += "  conflict";
      }
      std::string head = "calendar_range found " + std::to_string(listed) + " entr(y/ies) between " + a.from + " and " +
                         a.to + (a.zone ? " in " + *a.zone : std::string()) +
                         ", in start order. A row that overlaps another says `conflict`.\n";
      if (left_out > 0)
        head += std::to_string(left_out) +
                " entr(y/ies) were left out because their note is in a folder the user excludes from the assistant.\n";
      // With no rows the head goes out alone, and its count of 0 is the answer. It still carries
      // the note on left-out entries, so an empty result caused by exclusions can be told from an
      // empty calendar.
      reply(t, listed ? tool_result(head, body) : tool_result(head));
    }
  }
  // Reached by refusals as well as by answers, so each call that does not end the step leaves one
  // log line.
  log_tool("calendar_range", "rows", listed);
  repeat_if(t, was_fresh);
  return std::nullopt;
}

}  // namespace kelo_core::plugins::agent::dispatch
