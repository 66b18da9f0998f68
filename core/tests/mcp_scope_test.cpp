// What an MCP connection may see and write: the scope of a grant with the
// quiet folders, the folders that exist, the write route, the row filters of
// the tools and the settings' views, which must show the same numbers the
// tools let through.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "plugins/mcp/scope.hpp"
#include "plugins/mcp/view.hpp"
#include "plugins/mcp/write_scope.hpp"
#include "plugins/prefs/mcp_grants.hpp"
#include "plugins/vault_indices/calendar.hpp"
#include "prefs_vault_fixture.hpp"
#include "testkit/oracle.hpp"

namespace mcp_scope_test {

namespace {

namespace scope = kelo_core::plugins::mcp::scope;
namespace view = kelo_core::plugins::mcp::view;
namespace ws = kelo_core::plugins::mcp::write_scope;
namespace tools = kelo_core::plugins::mcp::tools;
namespace grants = kelo_core::plugins::prefs::mcp_grants;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::vault_indices::NoteRecord;
using kelo_core::plugins::vault_indices::RecordMap;
using protocol::prefs::McpConnectionGrant;
using protocol::prefs::McpWriteRequest;
using protocol::prefs::PrefsView;
using protocol::prefs::mcp::McpConnections;
using protocol::prefs::mcp::McpRequestKind;
using protocol::prefs::mcp::McpScopeModel;
using Strings = std::vector<std::string>;
using Keys = std::set<std::string>;

// The states a test note can be in. Visible is the only one that counts towards what a connection
// may read.
enum Marker { Visible, Trashed, Deleted, Archived, Template, Conflict };

// Keeps the flags of a record consistent with its marker. Trashed and deleted notes are not live;
// archived, template and conflict notes stay live but are not grantable. Without a folder the note
// lies at the root.
NoteRecord rec(std::optional<std::string> folder, Marker marker = Visible) {
  NoteRecord r;
  r.folder = std::move(folder);
  r.live = marker != Trashed && marker != Deleted;
  if (marker == Trashed) r.trashed = "2024-01-01";
  if (marker == Deleted) r.deleted = "2024-01-01";
  if (marker == Archived) r.archived = "2024-01-01";
  r.template_ = marker == Template;
  r.conflict = marker == Conflict;
  r.grantable = marker == Visible;
  return r;
}

// Records under made-up ids in the given order.
RecordMap records(std::vector<NoteRecord> list) {
  RecordMap out;
  int i = 0;
  // Numbering from 10 gives all ids the same width, so up to ninety of them sort as text in the
  // order of the list. Tests that name an id, such as n11 for the second record, rely on this.
  for (auto& r : list) out.emplace("n" + std::to_string(10 + i++), std::move(r));
  return out;
}

// The folder lists go in as given, with no normalising, so callers pass finished keys such as
// "work/": lower case with a closing slash.
McpConnectionGrant exclude_grant(Strings excluded, Strings writes = {}, Strings disabled = {}) {
  McpConnectionGrant g;
  g.model = McpScopeModel::Exclude;
  g.excluded_folders = std::move(excluded);
  g.write_folders = std::move(writes);
  g.disabled_verbs = std::move(disabled);
  g.approved_at = 1700000000;
  return g;
}

McpConnectionGrant folders_grant(Strings folders) {
  McpConnectionGrant g;
  g.model = McpScopeModel::Folders;
  g.folders = std::move(folders);
  // Differs from the time in exclude_grant, so a view that mixed up two connections would show the
  // wrong approval time.
  g.approved_at = 1600000000;
  return g;
}

// Skips the grant and the quiet folders and sets the exclusions directly. The keys must already be
// canonical, with "" for the root.
scope::ConnectionScope exclude_scope(Keys exclusions) {
  scope::ConnectionScope s;
  s.model = McpScopeModel::Exclude;
  s.exclusions = std::move(exclusions);
  return s;
}

}  // namespace

// ---- the scope of a grant ---------------------------------------------------

TEST(McpScope, ResolvedFromTheGrantAndTheQuietFolders) {
  // The composed é, one code point in two bytes. The lookup below with a plain e and a combining
  // accent looks the same on screen but has other bytes, and must not find this connection.
  const std::string cafe_nfc = "Caf\xC3\xA9";
  const McpConnections map = {{"Claude", exclude_grant({"work/"}, {}, {"note_edit", "vault_state"})},
                              {cafe_nfc, exclude_grant({})},
                              {"Old", folders_grant({"notes/", "work/"})}};
  // Another letter case or normalisation is another name.
  EXPECT_FALSE(scope::resolve_scope_with_quiet(map, "claude", {}));
  EXPECT_FALSE(scope::resolve_scope_with_quiet(map, "Cafe\xCC\x81", {}));
  EXPECT_FALSE(scope::resolve_scope_with_quiet(map, " Claude", {}));

  // The older model reads nothing, whatever folders it lists.
  const auto old = scope::resolve_scope_with_quiet(map, "Old", {"Private"});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->model, McpScopeModel::Folders);
  EXPECT_TRUE(old->exclusions.empty());
  for (std::string_view key : {"", "notes/", "work/"}) EXPECT_FALSE(old->covers_key(key)) << key;
  const auto some = records({rec("notes"), rec("work")});
  // Both notes lie in folders the old grant lists, and still none of them counts.
  EXPECT_EQ(old->note_count(some), 0u);
  EXPECT_TRUE(old->folder_counts(some).empty());
  EXPECT_EQ(old->readable_folder_count({"notes/", "work/"}), 0u);

  // A quiet folder hides itself and what lies below it for every
  // connection, even one whose grant excludes nothing.
  const auto cafe = scope::resolve_scope_with_quiet(map, cafe_nfc, {"Private", " Shared/Inbox "});
  ASSERT_TRUE(cafe);
  // The closing slash keeps siblings apart: "private/" is a prefix of "private/x/" but not of
  // "privateer/". Hiding shared/inbox/ leaves its parent shared/ readable.
  struct Case {
    std::string_view key;
    bool covered;
  } cases[] = {{"private/", false}, {"private/x/", false}, {"privateer/", true}, {"shared/", true},
               {"shared/inbox/", false}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(cafe->covers_key(c.key), c.covered) << c.key;

  const auto claude = scope::resolve_scope_with_quiet(map, "Claude", {});
  ASSERT_TRUE(claude);
  EXPECT_FALSE(claude->covers_key("work/"));
  // covers_folder takes a folder as typed and normalises it first, here to work/plans/, which lies
  // under the excluded work/. covers_key expects a finished key.
  EXPECT_FALSE(claude->covers_folder(" Work/Plans "));
  EXPECT_TRUE(claude->covers_key("workshop/"));
  EXPECT_TRUE(claude->is_verb_disabled("note_edit"));
  // The grant does list vault_state as disabled, but that entry has no effect, since this tool
  // cannot be switched off.
  EXPECT_FALSE(claude->is_verb_disabled("vault_state"));
  EXPECT_FALSE(claude->is_verb_disabled("Note_Edit"));

  // An excluded root key hides the notes at the root only.
  const auto root_out = exclude_scope({""});
  // The empty key is a prefix of every other key, so the root has to be matched by equality. A
  // plain prefix test would hide the whole vault.
  EXPECT_FALSE(root_out.covers_key(""));
  EXPECT_TRUE(root_out.covers_key("a/"));
  // A note without a folder and a note with an empty folder are both at the root, so only the one
  // in a/ is left.
  EXPECT_EQ(root_out.note_count(records({rec(std::nullopt), rec(""), rec("a")})), 1u);
}

// ---- folder arithmetic --------------------------------------------------------

TEST(McpFolders, CountsAndExistingFolders) {
  // Four of these ten notes stay countable once a/b/c/ is excluded: two in a/b/ under different
  // spellings, one in a/ and one at the root. The others are excluded, trashed, deleted, archived,
  // a template or a conflict.
  const auto recs = records({rec("A/B"), rec("a/b"), rec("a"), rec(std::nullopt), rec("a", Trashed), rec("c", Deleted),
                             rec("d", Archived), rec("e", Template), rec("f", Conflict), rec("a/b/c")});
  // Each note counts under its own folder only; hidden notes not at all.
  const auto counts = exclude_scope({"a/b/c/"}).folder_counts(recs);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& c : counts) got.emplace_back(c.folder, c.count);
  // The folders come out sorted by key, and A/B and a/b have merged into one entry. The note in
  // a/b/ does not add to the count of a/.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"", 1}, {"a/", 1}, {"a/b/", 2}}));
  EXPECT_EQ(exclude_scope({"a/b/c/"}).note_count(recs), 4u);
  // Excluding a/ takes a/b/ and a/b/c/ with it, so only the root note remains.
  EXPECT_EQ(exclude_scope({"a/"}).note_count(recs), 1u);

  // Each case feeds existing_folders with notes, with folders that exist without notes, and with
  // archived folders. Archiving X removes x/ and x/y/ but not xa/, again because of the slash.
  // Archiving x/y leaves x/, which is there as an ancestor of x/y/z. An archived root removes
  // nothing, although its empty key is a prefix of all the others.
  struct Case {
    const char* name;
    RecordMap records;
    Strings deliberate;
    Strings archived;
    Keys expected;
  } cases[] = {
      {"a note adds its folder and every ancestor", records({rec("A/B/C")}), {}, {}, {"a/", "a/b/", "a/b/c/"}},
      {"a root note adds only the root", records({rec(std::nullopt)}), {}, {}, {""}},
      {"hidden notes add nothing", records({rec("t", Trashed), rec("x", Template), rec("y", Conflict)}), {}, {}, {}},
      {"a deliberate folder with no notes", {}, {"x/y"}, {}, {"x/", "x/y/"}},
      {"an archived folder removes itself and below", {}, {"x/y", "xa"}, {"X"}, {"xa/"}},
      {"an archived subfolder keeps its parent", records({rec("x/y/z")}), {}, {"x/y"}, {"x/"}},
      {"an archived root removes nothing", records({rec("x"), rec(std::nullopt)}), {}, {""}, {"", "x/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope::existing_folders(c.records, c.deliberate, c.archived), c.expected) << c.name;
}

TEST(McpFolders, ExclusionHitsAndStaleness) {
  const Keys folders = {"a/", "a/b/", "ab/"};
  // An exclusion hits when some folder of the set is the exclusion itself or lies below it. So
  // a/b/c/ misses although its parent a/b/ is there, and the empty key misses because this set has
  // no root entry.
  struct Case {
    std::string_view exclusion;
    bool hits;
  } cases[] = {{"a/", true}, {"a/b/", true}, {"a/c/", false}, {"ab/", true}, {"b/", false}, {"", false}, {"a/b/c/", false}};
  for (const auto& c : cases) EXPECT_EQ(scope::exclusion_hits(folders, c.exclusion), c.hits) << c.exclusion;
  // A folder inside the exclusion is a hit even when the exclusion itself
  // is no folder of the set.
  EXPECT_TRUE(scope::exclusion_hits({"x/y/"}, "x/"));

  // The root exclusion is live only with a note at the root.
  const auto root_out = exclude_scope({"", "gone/", "a/"});
  const Keys no_root = scope::existing_folders(records({rec("a")}), {}, {});
  const Keys with_root = scope::existing_folders(records({rec("a"), rec(std::nullopt)}), {}, {});
  // Without a root note the set is just a/, so of the three exclusions only a/ is live. With one
  // it also holds the empty key, which makes two; gone/ hits in neither.
  EXPECT_EQ(root_out.live_exclusion_count(no_root), 1u);
  EXPECT_EQ(root_out.live_exclusion_count(with_root), 2u);
  // Both folders of the set, the root and a/, are excluded, so nothing is left to read.
  EXPECT_EQ(root_out.readable_folder_count(with_root), 0u);
  EXPECT_EQ(exclude_scope({"a/b/"}).covered_folders(folders), (Strings{"a/", "ab/"}));

  // hit_keys takes typed names and normalises them: " A/ " becomes a/ and "AB" becomes ab/. "Gone"
  // and the root drop out because the set has no such folder.
  EXPECT_EQ(scope::hit_keys({" A/ ", "Gone", "", "AB"}, folders), (Strings{"a/", "ab/"}));
  // keys_without_hits returns the misses in the order they were given, not sorted, so q/ stays
  // behind the empty key.
  EXPECT_EQ(scope::keys_without_hits({"zz/", "a/", "", "q/"}, folders), (Strings{"zz/", "", "q/"}));
}

// Folder keys against JavaScript's own Unicode normalisation and lower
// casing: a grant typed in one spelling hides notes filed under another.
TEST(McpFolders, KeysMatchAnIndependentUnicodeOracle) {
  const Strings typed = {"\xC4\xB0stanbul",            // İ, which lowers to i and a combining dot
                         "Cafe\xCC\x81/Me\xCC\x81nu",  // decomposed accents
                         "  Work//Plans///  ",         // doubled slashes, spaces around
                         "\xC3\x85land/\xC3\x96l",     // composed capitals
                         "/", "Stra\xC3\x9F" "e"};
  // Where the oracles cannot run the test fails instead of being skipped, so the comparison cannot
  // drop out unnoticed.
  ASSERT_TRUE(testkit::oracles_available());
  const auto run = testkit::run_oracle("folder_keys.mjs", nlohmann::json{{"folders", typed}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Strings oracle;
  // The oracle prints one line per key, written in hex so that bytes outside ASCII arrive
  // unchanged. An empty key would be an empty line.
  for (std::size_t pos = 0; pos < run.out.size();) {
    const std::size_t nl = run.out.find('\n', pos);
    const std::string hex = run.out.substr(pos, nl - pos);
    std::string key;
    // Two hex digits make one byte: "61" gives the letter a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    oracle.push_back(key);
    pos = nl + 1;
  }
  // Fatal, because the loop and the checks further down index oracle by the position in typed.
  ASSERT_EQ(oracle.size(), typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(kelo_core::folder_key::canonical_input_folder(typed[i]), oracle[i]) << typed[i];
  }
  // Notes filed under the composed or upper-case spellings.
  const auto recs = records({rec("\xC4\xB0STANBUL"), rec("Caf\xC3\xA9/M\xC3\xA9nu/Lunch"), rec("work/plans"),
                             rec("\xC3\x85LAND/\xC3\x96L"), rec("Keep")});
  Strings excluded;
  // Only the first four typed folders are excluded. Each has a note filed under another spelling
  // of it or of a folder below it, so of the five notes only the one in Keep stays readable.
  for (std::size_t i : {0, 1, 2, 3}) excluded.push_back(kelo_core::folder_key::canonical_input_folder(typed[i]));
  const McpConnections map = {{"c", exclude_grant(excluded)}};
  const auto s = scope::resolve_scope_with_quiet(map, "c", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->note_count(recs), 1u);
  // Excluding café/ménu/, work/plans/ and åland/öl/ leaves their parents readable, while the key
  // for İstanbul has no parent to leave. The order is by bytes, which puts åland/ after work/
  // because its first byte is 0xC3.
  EXPECT_EQ(s->covered_folders(scope::existing_folders(recs, {}, {})),
            (Strings{oracle[1].substr(0, oracle[1].find('/') + 1), "keep/", "work/", "\xC3\xA5land/"}));
}

// ---- the write route ------------------------------------------------------------

TEST(McpWriteScope, RoutesAfterTheReadScopeOfTheSameCall) {
  const McpConnections map = {{"w", exclude_grant({"projects/secret/"}, {"projects/", "inbox/"})},
                              {"old", folders_grant({"projects/"})}};
  const auto read = *scope::resolve_scope_with_quiet(map, "w", {});
  const auto write = ws::resolve_write_scope(map, "w");
  // A write folder covers itself only: projects/ is in the grant, yet projects/2024/ below it is
  // not covered. This is unlike an exclusion, which reaches down to everything below it.
  EXPECT_TRUE(write.covers_key("projects/"));
  EXPECT_FALSE(write.covers_key("projects/2024/"));
  EXPECT_FALSE(write.covers_key("projects/secret/"));

  using Route = ws::WriteRoute;
  // The read scope is asked first: what it hides is refused, even below the write folder
  // projects/. A readable folder is written directly if it is itself a write folder, and is queued
  // otherwise. The root follows the same rule and is queued here because the grant does not list
  // it.
  struct Case {
    std::string_view folder;
    std::optional<Route> route;  // none: refused out_of_scope_folder with `key`
    std::string_view key;
  } cases[] = {{"Projects", Route::Direct, ""},          {"projects/2024", Route::Queue, ""},
               {"Projects/Secret", std::nullopt, "projects/secret/"}, {"projects/secret/x", std::nullopt, "projects/secret/x/"},
               {"elsewhere", Route::Queue, ""},          {"", Route::Queue, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto got = write.route(read, c.folder);
    if (c.route) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.route);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), McpToolErrorCode::out_of_scope_folder);
      // The refusal carries the canonical key and not the typed folder: "Projects/Secret" comes
      // back as projects/secret/.
      EXPECT_EQ(got.error().text(), c.key);
    }
  }

  // A write folder made quiet after the grant: refused, never queued.
  const auto quiet_read = *scope::resolve_scope_with_quiet(map, "w", {"Inbox"});
  // The same write scope gives two answers for inbox, depending on the read scope passed in. It
  // knows nothing of quiet folders itself, so callers must resolve the read scope afresh for the
  // call.
  EXPECT_TRUE(write.route(read, "inbox").has_value());
  const auto refused = write.route(quiet_read, "inbox");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), McpToolErrorCode::out_of_scope_folder);
  EXPECT_EQ(refused.error().text(), "inbox/");

  // The older model must be approved again; no grant is no grant.
  const auto old_read = *scope::resolve_scope_with_quiet(map, "old", {});
  // old_read covers no folder at all, so a refusal for scope would also have been possible.
  // Getting reapproval_required shows that the grant's model is checked before the read scope.
  EXPECT_EQ(ws::resolve_write_scope(map, "old").route(old_read, "projects").error().code(),
            McpToolErrorCode::reapproval_required);
  EXPECT_FALSE(ws::resolve_write_scope(map, "old").covers_key("projects/"));
  // The name differs from "w" only in case, so there is no grant behind it and the model stays
  // empty.
  const auto none = ws::resolve_write_scope(map, "W");
  EXPECT_FALSE(none.model);
  EXPECT_EQ(none.route(read, "projects").error().code(), McpToolErrorCode::no_grant);
}

// ---- the tools' row filters ---------------------------------------------------

TEST(McpRowFilters, CalendarAndFileRowsStayInScope) {
  using kelo_core::plugins::vault_indices::calendar::CalendarRow;
  const auto recs = records({rec("a"), rec("hidden"), rec("a/b", Trashed)});  // ids n10, n11, n12
  const auto s = exclude_scope({"hidden/"});
  // Rows are judged by the folder of the note they point to. n11 goes because hidden/ is excluded,
  // and "gone" goes because no record has that id. The rest keep the order they came in.
  std::vector<CalendarRow> cal(4);
  cal[0].note_id = "n12";  // trashed: visibility is not asked here
  cal[1].note_id = "n11";
  cal[2].note_id = "gone";
  cal[3].note_id = "n10";
  Strings kept;
  for (const auto& row : scope::filter_calendar_rows(s, recs, cal)) kept.push_back(row.note_id);
  EXPECT_EQ(kept, (Strings{"n12", "n10"}));

  // The fields are id, name and folder. Row 4 is in the excluded folder and must not appear in any
  // result. Row 3 has no folder and counts as the root, and row 5 has no name.
  const std::vector<tools::FileRow> files = {{"1", "Report.PDF", "A"},         {"2", "report-old.txt", "a/b"},
                                             {"3", "Scan.png", std::nullopt}, {"4", "report.pdf", "hidden"},
                                             {"5", std::nullopt, "a"},         {"6", "\xC3\x9C" "BER-report", "a"}};
  const auto ids = [&](const std::optional<std::string>& folder, const std::optional<std::string>& name) {
    Strings out;
    for (const auto& row : scope::filter_file_rows(s, files, folder, name)) out.push_back(row.attachment_id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (Strings{"1", "2", "3", "5", "6"}));
  // The folder filter takes one folder without those below it: row 1 in "A" matches, row 2 in a/b
  // does not.
  EXPECT_EQ(ids("a/", std::nullopt), (Strings{"1", "5", "6"}));
  // An empty folder asks for the root, whereas no folder at all means no filter.
  EXPECT_EQ(ids("", std::nullopt), (Strings{"3"}));
  // The name filter finds its text anywhere in the name, in any letter case. Row 5 has no name and
  // so never matches a name filter.
  EXPECT_EQ(ids(std::nullopt, "report"), (Strings{"1", "2", "6"}));
  // Case is ignored outside ASCII too: ü finds Ü. The literal is split because b is a hex digit
  // and would otherwise be read as part of the escape before it.
  EXPECT_EQ(ids(std::nullopt, "\xC3\xBC" "ber"), (Strings{"6"}));
  // With both filters set a row must pass both, so the nameless row 5 and row 6 drop out.
  EXPECT_EQ(ids("a/", "pdf"), (Strings{"1"}));
}

// ---- the settings' views --------------------------------------------------------

TEST(McpViews, PreviewKeepsOnlyExclusionsThatHit) {
  PrefsView prefs;
  prefs.archived_folders = {"Old"};
  prefs.deliberate_folders = {"Empty/Sub"};
  prefs.ai_excluded_folders = {"Diary", "NoSuchQuiet"};
  const auto recs = records({rec("Work"), rec("work/plans"), rec("Old"), rec("Diary"), rec(std::nullopt),
                             rec("gone", Trashed)});
  // The first two entries are one key and are listed once. "Nowhere" has no folder and "gone"
  // holds only a trashed note, so neither is reported. old/ is reported although Old is archived,
  // since a visible note lies in it. Of the five visible notes, those in work/plans/, old/ and
  // diary/ are hidden, which leaves two.
  const auto preview = view::grant_preview(prefs, recs, {" WORK/Plans ", "work/plans", "Nowhere", "old", "gone"});
  EXPECT_EQ(view::to_json(preview).dump(),
            R"({"noteCount":2,"folderCount":4,"excludedCount":3,"excludedFolders":["diary/","old/","work/plans/"],)"
            R"("folders":["","empty/","empty/sub/","work/"]})");

  // Nothing typed, nothing quiet: every live folder, every visible note.
  const auto open = view::grant_preview(PrefsView{}, recs, {});
  EXPECT_EQ(view::to_json(open).dump(),
            R"({"noteCount":5,"folderCount":5,"excludedCount":0,"excludedFolders":[],)"
            R"("folders":["","diary/","old/","work/","work/plans/"]})");
  // A blank entry names the root: it hides the root notes only.
  const auto blank = view::grant_preview(PrefsView{}, recs, {"  "});
  EXPECT_EQ(blank.excluded_folders, (Strings{""}));
  EXPECT_EQ(blank.note_count, 4u);
  EXPECT_EQ(blank.folder_count, 4u);
}

TEST(McpViews, ExternalAccessInDeclaredOrder) {
  PrefsView prefs;
  prefs.archived_folders = {"Old"};
  prefs.cli_excluded_folders = {"Diary"};
  // Two of the three write folders must not be shown: diary/ is quiet through the preferences, and
  // work/plans/ is excluded by the grant itself a few lines further down.
  auto current = exclude_grant({"old/", "someday/"}, {"work/", "diary/", "work/plans/"}, {"note_edit", "vault_state"});
  current.last_used_at = 1700000500;
  current.excluded_folders.push_back("work/plans/");
  prefs.mcp_connections = {{"Claude", current}, {"Legacy", folders_grant({"notes/", "work/"})}};
  // Dropped are the write requests into the quiet diary/ and below work/plans/, the request of the
  // unknown connection Gone, and that of Legacy with its older model. Read requests for the
  // excluded old/ and someday/ stay, since an exclusion does not settle them.
  prefs.mcp_write_requests = {
      {"Claude", "work/", 200, "add a line", "note_append", McpRequestKind::Write},
      {"Claude", "diary/", 300, "quiet now", "note_create", McpRequestKind::Write},
      {"Claude", "old/", 200, "", "note_search", McpRequestKind::Read},
      {"Claude", "someday/", 200, "", "note_read", McpRequestKind::Read},
      {"Claude", "work/plans/x/", 250, "under an exclusion", "note_edit", McpRequestKind::Write},
      {"Gone", "work/", 400, "revoked", "note_create", McpRequestKind::Write},
      {"Legacy", "work/", 400, "", "note_search", McpRequestKind::Read},
      {"Claude", "work/", 200, "", "note_create", McpRequestKind::Write},
      {"Claude", "", 100, "at the root", "note_create", McpRequestKind::Write},
  };
  const auto recs = records({rec("Work"), rec("Work/Plans"), rec("Old"), rec("Diary"), rec(std::nullopt),
                             rec("x", Template)});
  const auto got = view::to_json(view::external_access_view(prefs, recs));

  // Builds the rows expected for a connection with these tools switched off. The order is that of
  // TOOL_CATALOG, and vault_state gets no row because it cannot be switched.
  const auto tool_rows = [](Strings off) {
    auto rows = nlohmann::ordered_json::array();
    for (std::string_view verb : view::TOOL_CATALOG) {
      if (verb == "vault_state") continue;
      // The write tools are spelled out here and not taken from is_write_tool, so the test does
      // not repeat a mistake made there.
      const bool write = verb == "note_create" || verb == "note_append" || verb == "note_set_field" ||
                         verb == "note_move" || verb == "note_edit";
      const bool on = std::find(off.begin(), off.end(), verb) == off.end();
      nlohmann::ordered_json row;
      row["verb"] = std::string(verb);
      row["enabled"] = on;
      row["availableInBuild"] = true;
      row["isWrite"] = write;
      rows.push_back(std::move(row));
    }
    return rows;
  };
  // ordered_json keeps keys in the order written, where plain json would sort them; that is how
  // the declared order gets checked. Requests run from newest to oldest, and those of equal time
  // by folder: at 200 come old/, someday/ and then work/. The archived old/ is missing from the
  // vault's folders, though its note is among the five counted.
  const auto expected = nlohmann::ordered_json::parse(R"({
    "connections": [
      {"name": "Claude", "legacy": false, "legacyFolders": [],
       "excludedFolders": ["diary/", "old/", "someday/", "work/plans/"],
       "staleExcludedFolders": ["someday/"],
       "writeFolders": ["work/"],
       "approvedAt": 1700000000, "lastUsedAt": 1700000500,
       "noteCount": 2, "folderCount": 2, "tools": "rows-claude"},
      {"name": "Legacy", "legacy": true, "legacyFolders": ["notes/", "work/"],
       "excludedFolders": [], "staleExcludedFolders": [], "writeFolders": [],
       "approvedAt": 1600000000, "lastUsedAt": null,
       "noteCount": 0, "folderCount": 0, "tools": "rows-all"}
    ],
    "folders": ["", "diary/", "work/", "work/plans/"],
    "noteCount": 5,
    "writeRequests": [
      {"connection": "Claude", "folder": "old/", "requestedAt": 200, "summary": "", "verb": "note_search", "kind": "read"},
      {"connection": "Claude", "folder": "someday/", "requestedAt": 200, "summary": "", "verb": "note_read", "kind": "read"},
      {"connection": "Claude", "folder": "work/", "requestedAt": 200, "summary": "add a line", "verb": "note_append", "kind": "write"},
      {"connection": "Claude", "folder": "work/", "requestedAt": 200, "summary": "", "verb": "note_create", "kind": "write"},
      {"connection": "Claude", "folder": "", "requestedAt": 100, "summary": "at the root", "verb": "note_create", "kind": "write"}
    ],
    "readBudget": {"notesPerWindow": 300, "windowSeconds": 900},
    "toolCatalog": "rows-all"
  })");
  auto want = expected;
  // The grant disables note_edit and vault_state, but only note_edit can show as off, because
  // vault_state has no row.
  want["connections"][0]["tools"] = tool_rows({"note_edit"});
  want["connections"][1]["tools"] = tool_rows({});
  want["toolCatalog"] = tool_rows({});
  EXPECT_EQ(got.dump(), want.dump());
  // Thirteen tools have a wire name; without vault_state twelve are left. The number is fixed here
  // because tool_rows follows the catalogue and would shrink along with it.
  EXPECT_EQ(got["toolCatalog"].size(), 12u);

  // No connections: the vault's folders, notes and catalogue still show.
  const auto empty = view::to_json(view::external_access_view(PrefsView{}, recs));
  EXPECT_EQ(empty["connections"], nlohmann::ordered_json::array());
  // With empty preferences nothing is archived, so old/ joins the four folders listed above. The
  // template note adds neither a folder nor a count.
  EXPECT_EQ(empty["folders"].size(), 5u);
  EXPECT_EQ(empty["noteCount"], 5);
  EXPECT_EQ(empty["toolCatalog"], tool_rows({}));
}

// ---- a typed exclusion outlives the preview ------------------------------------

class McpTypedExclusion : public prefs_vault_fixture::PrefsVault {
 protected:
  // Runs before each test, so the test body starts with the vault already unlocked.
  void SetUp() override { unlock(); }
};

// The preview leaves out a typed folder that does not exist yet, but the
// grant keeps it: once the folder appears, the tools and both views hide it.
TEST_F(McpTypedExclusion, AFolderCreatedAfterTheGrantIsHidden) {
  const auto before = records({rec("Work")});
  const Strings typed = {" Later/Secrets ", "work"};
  // Only work/ hits, because no note and no deliberate folder makes later/secrets/ exist yet.
  EXPECT_EQ(view::grant_preview(read(), before, typed).excluded_folders, (Strings{"work/"}));
  ASSERT_TRUE(grants::set_mcp_connection_grant_with_dir(env(), root(), {"Claude", typed, {}, {}}));
  // Read back from the vault, so the checks below work on the keys the grant really stored and not
  // on the typed spellings.
  const PrefsView stored = read();
  ASSERT_TRUE(stored.mcp_connections.contains("Claude"));
  // The typed names were stored as canonical keys in sorted order, including the one the preview
  // left out.
  EXPECT_EQ(stored.mcp_connections.at("Claude").excluded_folders, (Strings{"later/secrets/", "work/"}));

  // Against the old records later/secrets/ hits nothing, so the settings list it as stale while it
  // stays in force.
  auto basis = view::folder_basis(stored, before);
  EXPECT_EQ(view::connection_view("Claude", stored.mcp_connections.at("Claude"), stored.mcp_connections, basis)
                .stale_excluded_folders,
            (Strings{"later/secrets/"}));

  // The new note lies one level below the typed folder, so later/secrets/ exists only as an
  // ancestor, and the exclusion must still catch it.
  const auto after = records({rec("Work"), rec("Later/Secrets/Plans"), rec("Later")});
  const auto scope_now = scope::resolve_scope_with_quiet(stored.mcp_connections, "Claude", scope::quiet_folders(stored));
  ASSERT_TRUE(scope_now);
  EXPECT_FALSE(scope_now->covers_folder("later/secrets/plans"));
  // Work and Later/Secrets/Plans are hidden, which leaves the note in Later. The preview and the
  // settings view below must arrive at the same count of one.
  EXPECT_EQ(scope_now->note_count(after), 1u);
  const auto preview = view::grant_preview(stored, after, typed);
  EXPECT_EQ(preview.folders, (Strings{"later/"}));
  EXPECT_EQ(preview.note_count, 1u);
  const auto access = view::external_access_view(stored, after);
  ASSERT_EQ(access.connections.size(), 1u);
  // The stored grant has not changed; later/secrets/ is no longer stale only because the new
  // records contain a folder it hits.
  EXPECT_TRUE(access.connections[0].stale_excluded_folders.empty());
  EXPECT_EQ(access.connections[0].note_count, 1u);
}

}  // namespace mcp_scope_test
