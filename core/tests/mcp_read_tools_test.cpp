// The reading MCP tools over a stand-in vault: what each answers and
// charges, and that a note outside the scope or hidden from the note list is
// never read, counted or hinted at. Also the note facts and the search
// excerpt they are built from.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "plugins/mcp/hits.hpp"
#include "plugins/mcp/read_tools.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"
#include "mcp_fakes.hpp"

namespace mcp_read_tools_test {

namespace {

namespace tools = kelo_core::plugins::mcp::tools;
namespace scope = kelo_core::plugins::mcp::scope;
namespace hide = kelo_core::plugins::notes::hide;
using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::vault_indices::NoteRecord;
using tools::SourceResult;
using Json = nlohmann::json;

using mcp_fakes::FakeSource;
using mcp_fakes::unavailable;

// Builds a scope that shows everything but the given folders. The keys are in normalized form,
// lower case with a closing slash, as in "private/".
scope::ConnectionScope exclude(std::set<std::string> keys, std::vector<std::string> disabled = {}) {
  scope::ConnectionScope s;
  s.model = scope::McpScopeModel::Exclude;
  s.exclusions = std::move(keys);
  s.disabled_verbs = std::move(disabled);
  return s;
}

// Every hit gets the same term and the same number, so hits differ only by id. The term also
// occurs in the generated note bodies, where the excerpt can find it.
tools::SearchHit hit(std::string id) { return {std::move(id), {"alpha"}, 1.0f}; }

// Keeps the order of the page, so comparing the result checks the ranking as well as the members.
std::vector<std::string> ids_of(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["noteId"]);
  return out;
}

// Only for a result already known to have failed; the callers assert that first.
McpToolErrorCode code_of(const tools::ToolResult& r) { return r.error().code(); }

}  // namespace

// ---------------------------------------------------------------------------
// Note facts and hiding markers

TEST(McpNoteFacts, TheTwoFolderReadersMustAgree) {
  struct Case {
    const char* name;
    std::string text;
    bool has_facts;
    std::optional<std::string> folder;
  };
  // No facts at all means the folder could not be settled, and that differs from facts without a
  // folder, which a note with no folder line gets. Treating the first as the second would place a
  // note of unclear folder at the top level, outside the reach of a folder exclusion.
  const std::vector<Case> cases = {
      {"both agree", "---\nfolder: Projects\n---\nx", true, "Projects"},
      // A block scalar: the strict reader takes no value, the display one
      // keeps nothing either, but the key is there.
      {"key present, unreadable by both", "---\nfolder: |\n  a\n---\nx", false, std::nullopt},
      // Indented: only the line reader of the note store sees it.
      {"indented key", "---\n folder: Projects\n---\nx", false, std::nullopt},
      // An unclosed quote: the display reader keeps it, the strict one refuses.
      {"display reader only", "---\nfolder: \"Projects\n---\nx", false, std::nullopt},
      {"values differ", "---\nfolder: \"A\\\"B\"\n---\nx", false, std::nullopt},
      {"no frontmatter", "# Title\nbody", true, std::nullopt},
      {"frontmatter without folder", "---\ntitle: t\n---\nx", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto facts = tools::note_facts_from_body(c.text);
    EXPECT_EQ(facts.has_value(), c.has_facts) << c.name;
    if (facts && c.has_facts) {
      EXPECT_EQ(facts->folder, c.folder) << c.name;
    }
  }
  const auto facts = tools::note_facts_from_body("---\nfolder: Projects\ntitle: Plan\n---\nx");
  ASSERT_TRUE(facts);
  // The key is the folder in lower case with a closing slash, the form that exclusions are written
  // in, while the folder itself keeps its spelling.
  EXPECT_EQ(facts->folder_key(), "projects/");
  EXPECT_EQ(facts->title, "Plan");
  EXPECT_TRUE(facts->visible);
}

TEST(McpNoteFacts, EachHidingMarkerHidesAndOnlyItsStrictForm) {
  struct Case {
    const char* line;
    hide::HidingMarkers expected;
  };
  // The three dated markers count only with a readable time and the other two only with "true".
  // Keys are case-sensitive, so "Trashed" hides nothing.
  const std::vector<Case> cases = {
      {"trashed: 2024-05-01T10:00:00Z", {.trashed = true}},
      {"deleted: 2024-05-01T10:00:00Z", {.deleted = true}},
      {"archived: 2024-05-01T10:00:00Z", {.archived = true}},
      {"template: true", {.template_ = true}},
      {"conflict: true", {.conflict = true}},
      {"Trashed: 2024-05-01T10:00:00Z", {}},
      {"template: yes", {}},
      {"trashed: soon", {}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("---\n") + c.line + "\n---\nbody";
    EXPECT_EQ(hide::markers(text), c.expected) << c.line;
    const auto facts = tools::note_facts_from_body(text);
    ASSERT_TRUE(facts) << c.line;
    // Visibility must follow from the markers: one of them is enough to hide the note.
    EXPECT_EQ(facts->visible, !c.expected.any()) << c.line;
  }
  // The line is a valid marker, but outside a frontmatter block it is plain text.
  EXPECT_FALSE(hide::markers("trashed: 2024-05-01T10:00:00Z\nno frontmatter").any());
  // Case, doubled slashes and the closing slash are evened out, so "A//B/" becomes "a/b/". A text
  // without frontmatter gives an empty string.
  EXPECT_EQ(kelo_core::plugins::notes::frontmatter::folder_of("---\nfolder: A//B/\n---\n"), "a/b/");
  EXPECT_EQ(kelo_core::plugins::notes::frontmatter::folder_of("no frontmatter"), "");
}

// ---------------------------------------------------------------------------
// Excerpts

TEST(McpExcerpt, StaysWithinItsBytesAndValidOverRandomTexts) {
  // A fixed seed gives the same texts on every run, so the index printed on a failure is enough to
  // reproduce it.
  std::mt19937 rng(7);
  // The last two pieces are broken UTF-8, a byte that is never valid and a lead byte without its
  // follower. The input is therefore often invalid, while the excerpt must still be valid. The
  // ellipsis is among the pieces too, as ordinary text.
  const std::vector<std::string> pieces = {"a", "word ", "\n", "\t", "---\n", "ş", "İ", "é", "\xF0\x9F\x98\x80",
                                           "\r\n", "alpha", "\x7F", "\xC2\x85", "\xE2\x80\xA6", "\xFF", "\xC3"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 400);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    const auto out = tools::excerpt(text, {"alpha", "ş"});
    ASSERT_LE(out.size(), tools::kExcerptBytes) << i;
    ASSERT_TRUE(kelo::utf8::is_valid(out)) << i;
    ASSERT_TRUE(out.find('\n') == std::string::npos && !out.starts_with(" ")) << i;
  }
}

TEST(McpExcerpt, PlacesTheMatchAndMarksWhatWasLeftOut) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
    std::string expected;
  };
  // A match in the body is shown after an ellipsis that marks the skipped frontmatter. A match
  // found only in the frontmatter shows that line instead, and with no words the text starts at
  // the body without a mark. Folding works both ways between query and text. In the last row
  // U+0085 collapses as a control character, while the no-break space stays.
  const std::vector<Case> cases = {
      {"match right after the frontmatter", "---\ntitle: t\n---\nfirst line has target\n", {"target"},
       ellipsis + "first line has target"},
      {"crlf frontmatter", "---\r\ntitle: t\r\n---\r\nbody target\r\n", {"target"}, ellipsis + "body target"},
      {"only in the frontmatter", "---\ntags:   [alpha, beta]  \n---\nbody text\n", {"beta"}, "tags: [alpha, beta]"},
      {"no words", "---\ntitle: t\n---\n\n  start\tof\n\nbody", {}, "start of body"},
      {"unclosed frontmatter is text", "---\ntitle: target", {"target"}, "--- title: target"},
      {"folded text word", "bir şirket var", {"sirket"}, "bir şirket var"},
      {"folded query word", "bir sirket var", {"şirket"}, "bir sirket var"},
      {"prefix and accent", "Café au lait", {"caf"}, "Café au lait"},
      {"controls collapse", "a\x01\x02 \x7F b\xC2\x85\xC2\xA0" "c", {}, "a b \xC2\xA0" "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::excerpt(c.text, c.words), c.expected) << c.name;

  // 1,000 bytes of words, the first match at 500: lead of 80 bytes.
  std::string text;
  while (text.size() < 500) text += "abcd ";
  // The filler before it is 100 groups of five bytes, so the match starts at byte 500 exactly. The
  // filler after it brings the text to 1,000.
  text += "match";
  while (text.size() < 1000) text += " abcd";
  const auto out = tools::excerpt(text, {"match"});
  // The window starts 80 bytes before the match, at 420, and runs 314 bytes to 734. With a
  // three-byte ellipsis at each end that makes 320. The cut falls inside an "abcd", so there is no
  // trailing space to trim here, and a word may end up split.
  const auto flat = text.substr(420, 314);
  std::string expected = ellipsis + std::string(flat.substr(0, flat.find_last_not_of(' ') + 1)) + ellipsis;
  EXPECT_EQ(out, expected);
  EXPECT_LE(out.size(), tools::kExcerptBytes);
}

// ---------------------------------------------------------------------------
// note_search

struct SearchRig {
  FakeSource src;
  scope::ConnectionScope sc = exclude({"private/"});
  // Left empty, no budget limits the answer. A number caps the rows a call may return.
  std::optional<std::uint32_t> budget;
  // Builds a new call from the rig's current fields, so a scope or budget changed between two
  // calls applies to the next one. The call works on the rig's own source, and what it reads shows
  // up in the rig's counters.
  tools::ReadCall call() { return {sc, src, budget, nullptr, {}, {}}; }
};

TEST(McpNoteSearch, PagesTheHitsTheScopeLetsThrough) {
  SearchRig rig;
  for (int i = 0; i < 10; ++i) {
    rig.src.note("n" + std::to_string(i), "Work");
    rig.src.exact.push_back(hit("n" + std::to_string(i)));
  }
  const auto r = tools::note_search(rig.call(), {"alpha", std::nullopt, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(r->value), (std::vector<std::string>{"n0", "n1", "n2"}));
  // The total counts every hit the scope lets through, not the page, so the caller learns that
  // seven more exist. The charge covers only the three rows handed out.
  EXPECT_EQ(r->value["totalCount"], 10);
  EXPECT_EQ(r->value["truncated"], true);
  EXPECT_EQ(r->charge, 3u);
  EXPECT_EQ(r->value["items"][0]["folder"], "Work");
  // Text was left out in front: the frontmatter.
  EXPECT_EQ(r->value["items"][0]["excerpt"], "\xE2\x80\xA6" "body of n0 alpha");
  // Only the rows of the page are read.
  EXPECT_EQ(rig.src.bodies_read.size(), 3u);

  // The budget is lower than the limit of 5 and wins. The total stays 10, so the shorter page does
  // not look like a smaller result.
  rig.budget = 2;
  const auto trimmed = tools::note_search(rig.call(), {"alpha", std::nullopt, 5});
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->value["items"].size(), 2u);
  EXPECT_EQ(trimmed->value["totalCount"], 10);
  EXPECT_EQ(trimmed->value["truncated"], true);
  EXPECT_EQ(trimmed->charge, 2u);
}

TEST(McpNoteSearch, HiddenUnknownAndOutOfScopeHitsLeaveNoTrace) {
  SearchRig rig;
  rig.src.note("shown", std::nullopt);
  rig.src.note("trashed", std::nullopt, false);
  rig.src.note("secret", "Private");
  rig.src.note("vanished", std::nullopt);
  // The note is still in the index but its text is gone, as when a note is deleted between the two
  // reads. Its hit has to drop out without failing the search.
  rig.src.bodies.erase("vanished");
  // Not in the index: its text names the excluded folder.
  rig.src.bodies["unindexed"] = "---\nfolder: private/x\n---\nalpha";
  // The one note that may be shown comes last, so each hit before it must be skipped without
  // ending the search. "ghost" has neither a record nor a text.
  for (const auto* id : {"trashed", "secret", "ghost", "unindexed", "vanished", "shown"})
    rig.src.exact.push_back(hit(id));
  const auto r = tools::note_search(rig.call(), {"alpha", std::nullopt, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(r->value), (std::vector<std::string>{"shown"}));
  EXPECT_EQ(r->value["totalCount"], 1);
  EXPECT_EQ(r->value["truncated"], false);
  EXPECT_EQ(r->value["items"][0]["folder"], nullptr);
  EXPECT_EQ(rig.src.folded_runs, 0);
  // The index record is enough to rule this note out, so its text must not even be opened.
  for (const auto& id : rig.src.bodies_read) EXPECT_NE(id, "secret");
}

TEST(McpNoteSearch, FoldedPassOnlyWhenTheExactOneKeptNothing) {
  SearchRig rig;
  rig.src.note("secret", "private");
  rig.src.note("open", "Work");
  // The exact pass does find something here, but the scope removes it. What decides on the folded
  // pass is what is left after filtering, not the raw number of hits.
  rig.src.exact = {hit("secret")};
  rig.src.folded = {hit("open")};
  auto r = tools::note_search(rig.call(), {"alpha", std::nullopt, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(r->value), (std::vector<std::string>{"open"}));
  EXPECT_EQ(rig.src.folded_runs, 1);
  rig.src.exact = {hit("open")};
  rig.src.folded = {hit("secret"), hit("open")};
  r = tools::note_search(rig.call(), {"alpha", std::nullopt, std::nullopt});
  ASSERT_TRUE(r);
  // The counter still stands at 1 from the first search: with an exact hit kept, the folded list
  // was not asked for.
  EXPECT_EQ(rig.src.folded_runs, 1);
}

TEST(McpNoteSearch, FolderFilterMatchesThatFolderOnly) {
  SearchRig rig;
  rig.src.note("top", std::nullopt);
  rig.src.note("proj", "Projects");
  rig.src.note("old", "Projects/Old");
  for (const auto* id : {"top", "proj", "old"}) rig.src.exact.push_back(hit(id));
  struct Case {
    std::string folder;
    std::vector<std::string> ids;
  };
  // The filter takes one folder without its subfolders, so "Projects/Old" is missing from the
  // first row. An empty filter and one of bare slashes both mean notes without a folder, which is
  // not the same as leaving the filter out.
  for (const auto& c : std::vector<Case>{{"projects/", {"proj"}}, {"", {"top"}}, {"//", {"top"}}}) {
    const auto r = tools::note_search(rig.call(), {"alpha", c.folder, std::nullopt});
    ASSERT_TRUE(r) << c.folder;
    EXPECT_EQ(ids_of(r->value), c.ids) << c.folder;
  }
  // The folder is normalized before it is compared with the exclusions, so spaces, capitals and
  // the subfolder do not get it past "private/". The refusal repeats the argument as it was typed.
  const auto refused = tools::note_search(rig.call(), {"alpha", " Private/Deep ", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), McpToolError::with_text(McpToolErrorCode::out_of_scope_folder, " Private/Deep "));
  const auto empty = tools::note_search(rig.call(), {" \n\t", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty);
  EXPECT_EQ(code_of(empty), McpToolErrorCode::empty_query);
  // The nine operations belong to the three answered searches, three for each.
  EXPECT_EQ(rig.src.ops, 9u);  // the two refusals asked the source nothing
}

// ---------------------------------------------------------------------------
// note_read, vault_list, vault_state

TEST(McpNoteRead, RefusesHiddenAndOutOfScopeNotes) {
  SearchRig rig;
  rig.src.note("ok", "Work");
  rig.src.note("gone", std::nullopt, false);
  rig.src.note("secret", "Private");
  // The index places this note in Work while its text names an excluded folder. The folder has to
  // be checked again on the text that was read, or a stale index would let the note out.
  rig.src.note("moved", "Work", true, "---\nfolder: Private/Inner\n---\nalpha");
  const auto ok = tools::note_read(rig.call(), {"ok", std::nullopt});
  ASSERT_TRUE(ok);
  // The 38 bytes are the whole file, frontmatter included: 4 for the opening line, 13 for the
  // folder line, 4 for the closing line and 17 for the body. A null next offset says that nothing
  // is left to read.
  EXPECT_EQ(ok->value, Json({{"body", "---\nfolder: Work\n---\nbody of ok alpha\n"},
                             {"nextOffset", nullptr},
                             {"noteId", "ok"},
                             {"offset", 0},
                             {"totalBytes", 38}}));
  EXPECT_EQ(ok->charge, 1u);
  struct Case {
    const char* id;
    McpToolErrorCode code;
  };
  // A hidden note gets the same answer as one that does not exist, so the refusal does not reveal
  // it. An excluded note has its own code, whether the index or the text puts it there.
  for (const auto& c : std::vector<Case>{{"gone", McpToolErrorCode::unknown_note},
                                         {"missing", McpToolErrorCode::unknown_note},
                                         {"secret", McpToolErrorCode::out_of_scope},
                                         {"moved", McpToolErrorCode::out_of_scope}}) {
    const auto r = tools::note_read(rig.call(), {c.id, std::nullopt});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), McpToolError::with_text(c.code, c.id)) << c.id;
  }
}

// A note longer than one answer holds is read in parts: each at most the
// part size and cut between characters, each answer's text ending in a line
// that says where to go on, and the parts together are the note.
TEST(McpNoteRead, ALongNoteIsReadInPartsThatMakeItWhole) {
  SearchRig rig;
  std::string text = "---\nfolder: Work\n---\n";
  // Four-byte characters across every part boundary.
  while (text.size() < 2 * tools::kNoteReadPartBytes + 1000) text += "okapi \xF0\x9F\xA6\x92 ";
  rig.src.note("long", "Work", true, text);
  std::string whole;
  std::optional<std::uint64_t> offset;
  std::vector<std::uint64_t> starts;
  // Five rounds are more than the three needed. The bound ends the test if the next offset never
  // becomes null, and the count of starts then fails.
  for (int part = 0; part < 5; ++part) {
    const auto r = tools::note_read(rig.call(), {"long", offset});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->charge, 1u);
    EXPECT_EQ(r->value["totalBytes"], text.size());
    starts.push_back(r->value["offset"].get<std::uint64_t>());
    const Json answer = tools::call_tool_result(kelo_core::plugins::mcp::ToolName::note_read, r->value);
    const std::string shown = answer["content"][0]["text"];
    const std::string body = r->value["body"];
    EXPECT_LE(body.size(), tools::kNoteReadPartBytes);
    EXPECT_TRUE(kelo::utf8::is_valid(body));
    // The shown text is the body first and the reading hint after it. The hint is not in the body
    // field, so joining the bodies gives back the note unchanged.
    EXPECT_EQ(shown.substr(0, body.size()), body);
    whole += body;
    if (r->value["nextOffset"].is_null()) {
      EXPECT_EQ(shown, body);
      break;
    }
    offset = r->value["nextOffset"].get<std::uint64_t>();
    // The next part starts where this body really ended, not at a multiple of the part size. A cut
    // made a few bytes early would otherwise lose those bytes.
    EXPECT_EQ(*offset, starts.back() + body.size());
    EXPECT_NE(shown.find("Call note_read with offset " + std::to_string(*offset) + " to read on."),
              std::string::npos);
  }
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(whole, text);
  // An offset inside a character starts at that character; one past the
  // end reads nothing.
  const auto inside = tools::note_read(rig.call(), {"long", text.find("\xF0") + 2});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->value["offset"], text.find("\xF0"));
  const auto past = tools::note_read(rig.call(), {"long", text.size() + 9});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->value["body"], "");
  EXPECT_TRUE(past->value["nextOffset"].is_null());
}

TEST(McpVaultTools, ListCountsAndStateReportWhatTheScopeShows) {
  SearchRig rig;
  // No note lives in "gone/", so it is reported as a stale exclusion and only "private/" counts as
  // an excluded folder. The state lists the disabled verbs sorted and without vault_state.
  rig.sc = exclude({"private/", "gone/"}, {"vault_state", "note_edit", "attachment_read"});
  rig.src.note("a", std::nullopt);
  rig.src.note("b", "Work");
  rig.src.note("c", "work/");
  rig.src.note("d", "Work/Sub");
  rig.src.note("e", "Private");
  rig.src.note("f", "Work", false);
  const auto list = tools::vault_list(rig.call());
  ASSERT_TRUE(list);
  // "Work" and "work/" have one key and are counted together as 2. The excluded note and the
  // hidden one appear in no count. Notes without a folder form a row of their own with a null
  // folder.
  EXPECT_EQ(list->value, Json::parse(R"([{"count":1,"folder":null},{"count":2,"folder":"work/"},
                                         {"count":1,"folder":"work/sub/"}])"));
  EXPECT_EQ(list->charge, 0u);

  kelo_core::plugins::mcp::write_scope::WriteScope ws;
  ws.model = scope::McpScopeModel::Exclude;
  // One of the two write folders is excluded from reading, so the state counts only "work/" as
  // writable.
  ws.write_folders = {"work/", "private/"};
  auto call = rig.call();
  // The call keeps a pointer, so the write scope has to live until the call has been answered.
  call.write_scope = &ws;
  call.app_version = "9.8.7";
  const auto state = tools::vault_state(call);
  ASSERT_TRUE(state);
  // The four notes are a, b, c and d, and the three folders include the row for notes without one,
  // in agreement with the list above.
  EXPECT_EQ(state->value, Json::parse(R"({"appVersion":"9.8.7","disabledVerbs":["attachment_read","note_edit"],
      "excludedFolderCount":1,"externalAccess":true,"folderCount":3,"noteCount":4,"readOnly":false,
      "staleExclusionCount":1,"unlocked":true,"writeFolderCount":1})"));
  EXPECT_EQ(state->charge, 0u);
}

// ---------------------------------------------------------------------------
// Attachments, calendar and views

struct FileRig : SearchRig {
  const std::string pdf = std::string(64, 'a');
  const std::string scan = std::string(64, 'b');
  const std::string loose = std::string(64, 'c');
  const std::string mixed = std::string(64, 'd');
  const std::string filed = std::string(64, 'e');
  FileRig() {
    src.note("open", "Work");
    src.note("hidden", "Private");
    // Each row is an id, a file name and a folder. Together with the references below they cover a
    // file in a visible note, one in an excluded note, one in no note, one in both kinds, and one
    // that itself lies in an excluded folder.
    src.file_rows = {{pdf, "Report.pdf", std::nullopt},
                     {scan, "scan.png", std::nullopt},
                     {loose, std::nullopt, std::nullopt},
                     {mixed, "Mixed.PDF", "Docs"},
                     {filed, "inner.pdf", "Private"}};
    src.refs[pdf] = {"open"};
    src.refs[scan] = {"hidden"};
    src.refs[mixed] = {"open", "hidden"};
    src.texts[pdf] = "report text";
  }
};

TEST(McpAttachmentTools, ListKeepsOnlyFilesEveryReaderMaySee) {
  FileRig rig;
  auto ids = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["attachmentId"]);
    return out;
  };
  const auto all = tools::attachment_list(rig.call(), {});
  ASSERT_TRUE(all);
  // A single excluded note that embeds the file is enough to drop it, so the mixed file is missing
  // although a visible note has it too. The file in no note at all stays.
  EXPECT_EQ(ids(all->value), (std::vector<std::string>{rig.pdf, rig.loose}));
  EXPECT_EQ(all->value["totalCount"], 2);
  EXPECT_EQ(all->value["items"][1], Json({{"attachmentId", rig.loose}, {"filename", nullptr}, {"folder", nullptr}}));
  // The name filter is trimmed and ignores case. The file without a name cannot match it and drops
  // out.
  const auto named = tools::attachment_list(rig.call(), {std::nullopt, "  PDF ", std::nullopt});
  ASSERT_TRUE(named);
  EXPECT_EQ(ids(named->value), (std::vector<std::string>{rig.pdf}));
  // A filter of spaces counts as no filter, and a limit of 0 still gives one row. Two files
  // qualify, so the page is marked as truncated.
  const auto blank = tools::attachment_list(rig.call(), {std::nullopt, "   ", 0});
  ASSERT_TRUE(blank);
  EXPECT_EQ(ids(blank->value), (std::vector<std::string>{rig.pdf}));
  EXPECT_EQ(blank->value["truncated"], true);
  const auto refused = tools::attachment_list(rig.call(), {"Private", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), McpToolError::with_text(McpToolErrorCode::out_of_scope_folder, "Private"));
}

TEST(McpAttachmentTools, ReadMatchesIdsExactlyAndRefusesHiddenEmbeddings) {
  FileRig rig;
  const auto text = tools::attachment_read(rig.call(), {rig.pdf});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value, "report text");
  EXPECT_EQ(text->charge, 1u);
  // A file without extracted text is answered with null and not refused, and the read is charged
  // all the same.
  const auto none = tools::attachment_read(rig.call(), {rig.loose});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->value, nullptr);
  EXPECT_EQ(none->charge, 1u);
  struct Case {
    std::string id;
    McpToolErrorCode code;
  };
  // The first id differs from the report's only in case and is still unknown. The other three
  // exist but are refused: by an excluded note, by one excluded note among two, and by the file's
  // own folder.
  for (const auto& c : std::vector<Case>{{std::string(64, 'A'), McpToolErrorCode::unknown_file},
                                         {rig.scan, McpToolErrorCode::out_of_scope_file},
                                         {rig.mixed, McpToolErrorCode::out_of_scope_file},
                                         {rig.filed, McpToolErrorCode::out_of_scope_file}}) {
    const auto r = tools::attachment_read(rig.call(), {c.id});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), McpToolError::with_text(c.code, c.id));
  }
}

TEST(McpCalendarRead, DropsRowsOfUnseenNotesAndChargesDistinctNotes) {
  SearchRig rig;
  rig.src.note("weekly", "Work");
  rig.src.note("once", std::nullopt);
  rig.src.note("secret", "Private");
  auto row = [](std::string id, std::string start) {
    tools::CalendarRow r;
    r.note_id = std::move(id);
    r.start = std::move(start);
    return r;
  };
  for (int i = 1; i <= 5; ++i) rig.src.rows.push_back(row("weekly", "2024-01-0" + std::to_string(i)));
  // The two inserted rows land between the first and second "weekly" rows, so filtering has to
  // take them out of the middle. One note is excluded, the other has no index record.
  rig.src.rows.insert(rig.src.rows.begin() + 1, row("secret", "2024-01-01"));
  rig.src.rows.insert(rig.src.rows.begin() + 2, row("unindexed", "2024-01-01"));
  rig.src.rows.push_back(row("once", "2024-01-09"));
  auto r = tools::calendar_read(rig.call(), {"2024-01-01", "2024-01-31", std::nullopt, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["items"].size(), 6u);
  EXPECT_EQ(r->value["totalCount"], 6);
  // Six rows come from two notes. The charge counts notes, so an event that repeats daily costs as
  // much as a single one.
  EXPECT_EQ(r->charge, 2u);
  // The budget cuts the rows at three, all of them "weekly", which comes to a charge of 1. The
  // total still reports all six.
  rig.budget = 3;
  r = tools::calendar_read(rig.call(), {"2024-01-01", "2024-01-31", std::nullopt, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["items"].size(), 3u);
  EXPECT_EQ(r->value["truncated"], true);
  EXPECT_EQ(r->value["totalCount"], 6);
  EXPECT_EQ(r->charge, 1u);
  for (const auto& item : r->value["items"]) EXPECT_EQ(item["noteId"], "weekly");
}

TEST(McpCalendarRead, ReadsFromBeforeToBeforeAskingTheVault) {
  SearchRig rig;
  // The source would refuse its very first operation, so getting invalid_date back shows that the
  // dates are checked before the vault is asked.
  rig.src.lock_after = 0;
  struct Case {
    const char* from;
    const char* to;
    const char* which;
  };
  for (const auto& c : std::vector<Case>{{"2024-02-30", "word", "from"}, {"2024-01-01", "word", "to"}}) {
    const auto r = tools::calendar_read(rig.call(), {c.from, c.to, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), McpToolError::with_text(McpToolErrorCode::invalid_date, c.which));
  }
  EXPECT_EQ(rig.src.ops, 0u);
}

TEST(McpViewList, ListsEveryViewUnscopedAndUncharged) {
  SearchRig rig;
  rig.sc = exclude({""});
  rig.src.view_rows = {{"v1", "Tasks", "board", false, {"status"}}, {"v2", "All", "table", true, {}}};
  const auto r = tools::view_list(rig.call());
  ASSERT_TRUE(r);
  // The rows keep the source's order, and a view that is not approved is listed as well, marked as
  // such.
  EXPECT_EQ(r->value, Json::parse(R"([{"approved":false,"name":"Tasks","viewId":"v1","viewType":"board",
      "writeFields":["status"]},{"approved":true,"name":"All","viewId":"v2","viewType":"table","writeFields":[]}])"));
  EXPECT_EQ(r->charge, 0u);
}

TEST(McpReadTools, ALockBetweenOperationsFailsTheNextOne) {
  FileRig rig;
  for (int i = 0; i < 3; ++i) rig.src.exact.push_back(hit("open"));
  struct Case {
    const char* name;
    std::function<tools::ToolResult(const tools::ReadCall&)> run;
  };
  const std::vector<Case> cases = {
      {"note_search", [](const auto& c) { return tools::note_search(c, {"alpha", std::nullopt, std::nullopt}); }},
      {"note_read", [](const auto& c) { return tools::note_read(c, {"open", std::nullopt}); }},
      {"attachment_read", [&](const auto& c) { return tools::attachment_read(c, {rig.pdf}); }},
      {"attachment_list", [](const auto& c) { return tools::attachment_list(c, {}); }},
      {"calendar_read", [](const auto& c) { return tools::calendar_read(c, {"2024-01-01", "2024-01-02", {}, {}}); }},
  };
  for (const auto& c : cases) {
    rig.src.ops = 0;
    // The first operation succeeds and the second finds the vault locked. Each tool in the table
    // therefore has to pass that failure on and not answer from what it has read so far, which
    // also means that only tools with at least two operations fit here.
    rig.src.lock_after = 1;
    const auto r = c.run(rig.call());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(code_of(r), McpToolErrorCode::vault_unavailable) << c.name;
  }
  // A grant of the older model is refused before anything is read.
  rig.sc.model = scope::McpScopeModel::Folders;
  // The last round of the loop left this counter above zero, so it is cleared before the check
  // that nothing is read.
  rig.src.ops = 0;
  const auto old = tools::vault_list(rig.call());
  ASSERT_FALSE(old);
  EXPECT_EQ(code_of(old), McpToolErrorCode::reapproval_required);
  EXPECT_EQ(rig.src.ops, 0u);
}

}  // namespace mcp_read_tools_test
