// Stand-ins for the vault behind the MCP tools: a note source in memory and
// a note writer that records what it was asked, for the tool tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/mcp/intent.hpp"
#include "kelo_core/plugins/mcp/note_source.hpp"
#include "plugins/mcp/note_writer.hpp"

namespace mcp_fakes {

namespace tools = kelo_core::plugins::mcp::tools;
using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::vault_indices::NoteRecord;
using tools::SourceResult;

// The error a locked operation gives. It carries no text, unlike the unknown_note error, which
// names the id.
inline McpToolError unavailable() { return McpToolError::plain(McpToolErrorCode::vault_unavailable); }

// A vault in memory. Every operation counts as one; from `lock_after`
// operations on, the vault is locked and each fails as the real source does.
class FakeSource final : public tools::McpNoteSource {
 public:
  tools::RecordMap recs;
  std::map<std::string, std::string> bodies;
  // Canned hits: the query is ignored, so a test sets what a search finds. Exact hits are cut to
  // the caller's limit, folded hits come back whole.
  std::vector<tools::SearchHit> exact, folded;
  std::vector<tools::FileRow> file_rows;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::vector<std::string>> refs;
  std::vector<tools::CalendarRow> rows;
  std::vector<tools::ViewRow> view_rows;
  // With 0 the first operation already fails; with 2 two operations succeed and the third fails.
  std::size_t lock_after = 1000;
  std::size_t ops = 0;
  // The ids in the order asked for. An id without a body is listed too, as it is noted before the
  // lookup; a read refused by the lock is not.
  std::vector<std::string> bodies_read;
  int folded_runs = 0;

  // Compares the count before raising it, so it must run once per operation: a second call would
  // use up another. Refused operations count as well, so the vault stays locked until a test
  // changes lock_after or ops.
  bool locked() { return ops++ >= lock_after; }

  SourceResult<tools::RecordMap> records() override {
    if (locked()) return kelo::err(unavailable());
    return recs;
  }
  SourceResult<kelo::SecretString> read_body(std::string_view id) override {
    if (locked()) return kelo::err(unavailable());
    bodies_read.emplace_back(id);
    const auto it = bodies.find(std::string(id));
    // derived_note tells a missing note from a locked vault by this code.
    if (it == bodies.end()) return kelo::err(McpToolError::with_text(McpToolErrorCode::unknown_note, std::string(id)));
    return kelo::SecretString(it->second);
  }
  SourceResult<std::vector<tools::SearchHit>> search_exact(std::string_view, std::size_t limit) override {
    if (locked()) return kelo::err(unavailable());
    // Cuts a copy, so a later search with a larger limit still finds the full list.
    auto out = exact;
    // Only ever shrinks: a plain resize to a larger limit would pad the answer with empty hits.
    if (out.size() > limit) out.resize(limit);
    return out;
  }
  SourceResult<std::vector<tools::SearchHit>> search_folded(std::string_view, std::size_t) override {
    if (locked()) return kelo::err(unavailable());
    ++folded_runs;
    return folded;
  }
  SourceResult<std::vector<tools::FileRow>> files() override {
    if (locked()) return kelo::err(unavailable());
    return file_rows;
  }
  SourceResult<std::optional<kelo::SecretString>> file_text(std::string_view id) override {
    if (locked()) return kelo::err(unavailable());
    const auto it = texts.find(std::string(id));
    // A file without text is a success holding nothing, where read_body makes a missing note an
    // error.
    if (it == texts.end()) return std::optional<kelo::SecretString>{};
    return std::optional<kelo::SecretString>(kelo::SecretString(it->second));
  }
  SourceResult<std::vector<std::string>> file_references(std::string_view id) override {
    if (locked()) return kelo::err(unavailable());
    const auto it = refs.find(std::string(id));
    return it == refs.end() ? std::vector<std::string>{} : it->second;
  }
  SourceResult<std::vector<tools::CalendarRow>> calendar(std::string_view, std::string_view,
                                                         std::optional<std::string_view>) override {
    if (locked()) return kelo::err(unavailable());
    return rows;
  }
  SourceResult<std::vector<tools::ViewRow>> views() override {
    if (locked()) return kelo::err(unavailable());
    return view_rows;
  }
  SourceResult<std::optional<tools::NoteFacts>> derived_note(std::string_view id) override {
    // Does not call locked() itself: read_body does, so deriving a note costs one operation and
    // shows up in bodies_read.
    auto body = read_body(id);
    if (!body) {
      // Turns a missing note into an empty success; the locked vault's error is passed on as it
      // is.
      if (body.error().code() == McpToolErrorCode::unknown_note) return std::optional<tools::NoteFacts>{};
      return kelo::err(body.error());
    }
    return tools::note_facts_from_body(body->view());
  }

  // A note in the index and on disk alike.
  void note(const std::string& id, std::optional<std::string> folder, bool visible = true, std::string text = "") {
    NoteRecord r;
    r.title = "T " + id;
    r.folder = folder;
    r.live = true;
    // An invisible note stays live and differs only by its trash time.
    if (!visible) r.trashed = "2024-01-01T00:00:00Z";
    // A repeated id changes nothing: emplace keeps the first record here and the first body below.
    recs.emplace(id, r);
    // For id "n1" in folder "Work" the text is a folder header followed by "body of n1 alpha";
    // without a folder the header is left out. A text passed in is stored unchecked, so its header
    // may disagree with the record.
    if (text.empty()) text = (folder ? "---\nfolder: " + *folder + "\n---\n" : std::string()) + "body of " + id + " alpha\n";
    bodies.emplace(id, std::move(text));
  }
};

// A note store in memory over the source's bodies: it checks the base of an
// overwrite as the note store does and keeps a restore point per write.
class FakeWriter final : public tools::McpNoteWriter {
 public:
  // Keeps a reference, so the source must outlive the writer. The writer uses the source's bodies
  // directly, past locked(), so its calls use up no operations and work on a locked vault.
  explicit FakeWriter(FakeSource& source) : source_(source) {}

  // Each call is noted before it can be refused, so the list shows attempts in order, not
  // successes.
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> restore_points;
  std::optional<McpToolError> refuse_restore;
  std::optional<McpToolError> refuse_check;
  // The id each create_note returns. Nothing is stored under it, so a test that reads the new note
  // back has to add it to the source.
  std::string created_id = "0190f3a0-0000-7000-8000-0000000000c1";
  // Runs as the restore point is taken: another writer getting in between
  // the tool's read and its write.
  std::function<void()> on_restore;

  tools::WriterResult<tools::RestorePoint> capture_restore_point(std::string_view id) override {
    calls.push_back("restore " + std::string(id));
    // Runs before the body is looked up, so the restore point holds the text the hook left behind,
    // and an overwrite based on the earlier text is then refused.
    if (on_restore) on_restore();
    if (refuse_restore) return kelo::err(*refuse_restore);
    const auto it = source_.bodies.find(std::string(id));
    // A note without a body gives a default restore point and leaves no entry in restore_points.
    if (it == source_.bodies.end()) return tools::RestorePoint{};
    restore_points[it->first].push_back(it->second);
    // Numbered per note from 1: the second capture of one note is "snap-2", while another note
    // starts again at "snap-1".
    return tools::RestorePoint{"snap-" + std::to_string(restore_points[it->first].size())};
  }
  tools::WriterResult<std::string> create_note(std::string_view folder, std::string_view title,
                                               std::string_view body) override {
    calls.push_back("create " + std::string(folder) + "|" + std::string(title) + "|" + std::string(body));
    return created_id;
  }
  tools::WriterResult<void> overwrite_note(std::string_view id, std::string_view text,
                                           std::string_view base) override {
    calls.push_back("overwrite " + std::string(id));
    // Throws for an id without a body instead of returning an error, so the note must be in the
    // source first.
    auto& stored = source_.bodies.at(std::string(id));
    // The base is the hash of the text the caller read. If the stored text has changed since, the
    // hashes differ and the body is left alone.
    if (base != tools::base_hash_hex(stored))
      return kelo::err(McpToolError::with_text(McpToolErrorCode::note_changed, std::string(id)));
    stored = std::string(text);
    return {};
  }
  tools::WriterResult<void> check_set_field(std::string_view id, std::string_view view,
                                            std::string_view field) override {
    calls.push_back("check " + std::string(id) + "|" + std::string(view) + "|" + std::string(field));
    if (refuse_check) return kelo::err(*refuse_check);
    return {};
  }
  tools::WriterResult<void> set_field(std::string_view id, std::string_view view, std::string_view field,
                                      std::optional<std::string_view> expected, std::string_view value) override {
    // Only records the request, with "-" for no expected value; the body does not change.
    calls.push_back("set " + std::string(id) + "|" + std::string(view) + "|" + std::string(field) + "|" +
                    (expected ? std::string(*expected) : "-") + "|" + std::string(value));
    return {};
  }

 private:
  FakeSource& source_;
};

}  // namespace mcp_fakes
