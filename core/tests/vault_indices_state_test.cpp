/*
 * Checks the in-memory index state of a vault and the JSON that goes in and out of it. The push
 * tests send one base message through read_apply_args, changed in one respect at a time, and look
 * at what is accepted and which defaults are filled in. The state tests cover the writers, the
 * wipe of note texts and the failed mark. The query tests fill small states through apply and
 * compare the answers with expected rows, mainly at the edges: folder bounds, empty tag pieces,
 * self links and limits.
 */
#include "kelo_core/vault_indices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>


namespace vault_indices_state_test {
namespace {

namespace vi = kelo_core::plugins::vault_indices;
namespace cmd = kelo_core::plugins::vault_indices::commands;
using nlohmann::json;
using vi::NoteRecord;
using vi::TagEntry;
using vi::VaultIndicesState;
using vi::WikilinkEdge;

// Sits at the upper limits: byteEnd is the largest unsigned 32-bit value and level the largest
// 8-bit one, so the rows with 4294967296 and 256 step just outside. The task leaves out
// "oversized", so the unchanged message also tests that this key is optional.
json base_push() {
  return json::parse(R"({
    "noteId": "n1", "title": "T", "folder": "f", "titleKey": "t",
    "wikilinks": [{"target": "B", "targetKind": "note", "titleKey": "b", "embed": false,
                   "byteStart": 1, "byteEnd": 4294967295}],
    "tags": [{"folded": "a/b", "display": "A/B"}],
    "properties": [{"key": "k", "type": "text", "value": "v",
                    "elements": [{"type": "text", "value": "x"}]}],
    "blockAnchors": [{"blockId": "b1", "preview": "p"}],
    "tasks": [{"lineIndex": 3, "rawLine": "- [ ] x", "completed": false}],
    "headings": [{"text": "H", "level": 255}],
    "live": true, "grantable": false, "template": false,
    "flags": {"kind": "event", "updated": -5, "conflict": true}
  })");
}

TEST(VaultIndicesPush, AcceptanceTable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"the full push", [](json&) {}, true},
      {"optional lists and flags null", [](json& j) {
         // Null and absent count the same for these four keys. The required lists are stricter, as
         // the rows with null wikilinks and no tags show.
         j["blockAnchors"] = nullptr; j["tasks"] = nullptr; j["headings"] = nullptr; j["flags"] = nullptr; }, true},
      {"optional lists and flags absent", [](json& j) {
         j.erase("blockAnchors"); j.erase("tasks"); j.erase("headings"); j.erase("flags"); }, true},
      {"unknown keys ignored", [](json& j) { j["extra"] = 1; j["tags"][0]["more"] = "x"; }, true},
      {"task without oversized", [](json&) {}, true},
      {"updated at the 64-bit limits", [](json& j) { j["flags"]["updated"] = INT64_MIN; }, true},
      {"updated a fraction", [](json& j) { j["flags"]["updated"] = 1.5; }, false},
      {"updated past 64 bits", [](json& j) { j["flags"]["updated"] = UINT64_MAX; }, false},
      {"conflict null", [](json& j) { j["flags"]["conflict"] = nullptr; }, false},
      {"flags not an object", [](json& j) { j["flags"] = 3; }, false},
      {"task without completed", [](json& j) { j["tasks"][0].erase("completed"); }, false},
      {"heading level 256", [](json& j) { j["headings"][0]["level"] = 256; }, false},
      {"heading level negative", [](json& j) { j["headings"][0]["level"] = -1; }, false},
      {"byteEnd 2^32", [](json& j) { j["wikilinks"][0]["byteEnd"] = 4294967296ULL; }, false},
      {"wikilinks null", [](json& j) { j["wikilinks"] = nullptr; }, false},
      {"tags missing", [](json& j) { j.erase("tags"); }, false},
      {"live missing", [](json& j) { j.erase("live"); }, false},
      {"template a string", [](json& j) { j["template"] = "no"; }, false},
      {"title a number", [](json& j) { j["title"] = 1; }, false},
      {"element without value", [](json& j) { j["properties"][0]["elements"][0].erase("value"); }, false},
      {"noteId missing", [](json& j) { j.erase("noteId"); }, false},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh message, so a refusal comes from that row's change alone.
    json j = base_push();
    c.change(j);
    EXPECT_EQ(cmd::read_apply_args(j).has_value(), c.accepted) << c.name;
  }
}

TEST(VaultIndicesPush, DefaultsAndValues) {
  json j = base_push();
  j["blockAnchors"] = nullptr;
  j["tasks"] = nullptr;
  j["headings"] = nullptr;
  j["flags"] = nullptr;
  auto bare = cmd::read_apply_args(j);
  ASSERT_TRUE(bare.has_value());
  const NoteRecord& r = bare->second;
  EXPECT_TRUE(r.block_anchors.empty() && r.tasks.empty() && r.headings.empty());
  // The optional fields are tested for presence, not value: an updated of 0 would fail here too.
  EXPECT_FALSE(r.trashed || r.deleted || r.archived || r.conflict_of || r.kind || r.done || r.updated);
  EXPECT_FALSE(r.folder_index || r.conflict || r.has_source);

  auto full = cmd::read_apply_args(base_push());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->first, "n1");
  // The offset comes through whole, so it may not pass through a signed 32-bit type on the way.
  EXPECT_EQ(full->second.wikilinks.at(0).byte_end, 4294967295u);
  EXPECT_EQ(full->second.tasks.at(0).oversized, false);
  EXPECT_EQ(full->second.headings.at(0).level, 255);
  EXPECT_EQ(full->second.updated, -5);
  EXPECT_EQ(full->second.kind, "event");
  EXPECT_TRUE(full->second.conflict);
}

vi::TaskRecord task(std::uint32_t line, std::string raw, bool completed) {
  vi::TaskRecord t;
  t.line_index = line;
  t.raw_line = std::move(raw);
  t.completed = completed;
  return t;
}

NoteRecord tagged(std::vector<TagEntry> tags, std::optional<std::string> folder = std::nullopt) {
  NoteRecord r;
  r.tags = std::move(tags);
  r.folder = std::move(folder);
  return r;
}

TEST(VaultIndicesState, WritersReplaceRemoveAndClear) {
  VaultIndicesState s;
  NoteRecord first;
  first.title = "first";
  s.apply("n", std::move(first));
  NoteRecord second;
  second.title = "second";
  s.apply("n", std::move(second));
  s.apply("N", NoteRecord{});  // letter case makes another note
  auto snap = s.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("n").title, "second");
  EXPECT_EQ(snap.begin()->first, "N");  // byte order

  // Removing an id that is not there changes nothing and raises no error.
  s.remove("absent");
  EXPECT_EQ(s.snapshot().size(), 2u);
  s.remove("N");
  EXPECT_EQ(s.note_ids(), std::vector<std::string>{"n"});

  // An empty map is a valid replacement and leaves no notes.
  s.bulk_replace({});
  EXPECT_TRUE(s.snapshot().empty());

  s.apply("a", tagged({{"x", "x"}}));
  s.clear();
  EXPECT_TRUE(s.note_ids().empty());
  // Queries are asked as well as the ids, so tags or summaries left behind by the wipe would show.
  EXPECT_TRUE(s.tag_tree(std::nullopt).empty());
  EXPECT_TRUE(s.note_summaries().empty());
}

// The record's own texts keep their buffers after the wipe, so the bytes
// can be checked; the lists are emptied and numbers stay.
TEST(VaultIndicesState, ZeroizeOverwritesContentTexts) {
  const std::string secret(64, 's');  // past the short-string buffer
  NoteRecord r;
  // Each optional gets its own copy of the text, and so its own buffer to overwrite.
  r.title = r.folder = r.title_key = r.trashed = r.deleted = r.archived = r.conflict_of = r.kind = r.done = secret;
  r.tags = {{secret, secret}};
  r.tasks = {task(1, secret, false)};
  r.updated = 9;
  r.live = true;
  r.zeroize_in_place();
  for (const std::optional<std::string>* t : {&r.title, &r.folder, &r.title_key, &r.trashed, &r.deleted, &r.archived,
                                              &r.conflict_of, &r.kind, &r.done}) {
    // The optional stays set and only its text becomes empty, so presence cannot be used to tell
    // whether a record was wiped.
    ASSERT_TRUE(t->has_value());
    EXPECT_TRUE((*t)->empty());
    // A capacity of at least 64 shows that the text still has its large buffer, so the bytes
    // looked at next are the ones that held it.
    EXPECT_GE((*t)->capacity(), 64u);
    EXPECT_TRUE(std::all_of((*t)->data(), (*t)->data() + 64, [](char c) { return c == 0; }));
  }
  EXPECT_TRUE(r.tags.empty() && r.tasks.empty());
  EXPECT_EQ(r.updated, 9);
  EXPECT_TRUE(r.live);
}

TEST(VaultIndicesQueries, TagTree) {
  VaultIndicesState s;
  s.apply("n1", tagged({{"a/b", "a/b"}}));
  // n2 carries two tags below "a" but counts once there, so the subtree count is 2 notes, not 3
  // tags. No tag is just "a", hence its own count of 0. The three numbers in a row are depth, own
  // count and subtree count.
  s.apply("n2", tagged({{"a/b/c", "a/b/c"}, {"a/b", "A/B"}}));
  EXPECT_EQ(s.tag_tree(std::nullopt), (std::vector<vi::TagTreeNode>{
                                          {"a", "A", 1, 0, 2}, {"a/b", "B", 2, 2, 2}, {"a/b/c", "c", 3, 1, 1}}));

  VaultIndicesState d;
  // Two spellings of one folded tag in a single note give one row for each level. The capitals are
  // shown, here from the first tag and above from the last one, so the order of arrival does not
  // decide.
  d.apply("n", tagged({{"work/plans", "Work/Plans"}, {"work/plans", "work/plans"}}));
  const auto rows = d.tag_tree(std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display, "Work");
  EXPECT_EQ(rows[1].display, "Plans");

  VaultIndicesState order;
  // Keys sort by byte: '-' is 0x2D, '/' is 0x2F and 'b' is 0x62. So "a-b" lands between "a" and
  // its child "a/b", and the row after a parent need not be its child.
  order.apply("n", tagged({{"ab", "ab"}, {"a/b", "a/b"}, {"a-b", "a-b"}}));
  std::vector<std::string> keys;
  for (const auto& r : order.tag_tree(std::nullopt)) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a-b", "a/b", "ab"}));

  VaultIndicesState empty_pieces;
  // The tree skips empty pieces, so this tag makes the rows "a" and "a/b". by_tag goes by the
  // folded text as stored: it begins with "a/", but it neither equals "a/b" nor begins with
  // "a/b/", so only the query for "a" finds the note.
  empty_pieces.apply("n", tagged({{"a//b/", "a//b/"}}));
  keys.clear();
  for (const auto& r : empty_pieces.tag_tree(std::nullopt)) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(empty_pieces.by_tag("a/b").empty());
  EXPECT_EQ(empty_pieces.by_tag("a"), std::vector<std::string>{"n"});
}

TEST(VaultIndicesQueries, TagTreeFolderFilter) {
  VaultIndicesState s;
  s.apply("root", tagged({{"t", "t"}}));
  s.apply("slashes", tagged({{"t", "t"}}, "//"));
  s.apply("notes", tagged({{"t", "t"}}, "notes"));
  s.apply("deep", tagged({{"t", "t"}}, "/notes/sub/"));
  s.apply("double", tagged({{"t", "t"}}, "a//b"));
  s.apply("other", tagged({{"t", "t"}}, "notesx"));
  // The notes share the single tag t, so the first row's subtree count is the number of notes the
  // folder filter let through. No rows means none.
  const auto count = [&](std::optional<std::string_view> folder) {
    const auto rows = s.tag_tree(folder);
    return rows.empty() ? 0u : rows[0].subtree_count;
  };
  // Without a filter all six notes count, unlike the empty folder below, which asks for the top
  // level only.
  EXPECT_EQ(count(std::nullopt), 6u);
  // Outer slashes are ignored on both sides, and a match ends at a whole path piece: notes and
  // notes/sub count, notesx does not.
  EXPECT_EQ(count("/notes/"), 2u);
  EXPECT_EQ(count("notes"), 2u);
  EXPECT_EQ(count(""), 2u);  // no folder, or only slashes
  EXPECT_EQ(count("a"), 1u);
  // Slashes inside a path are not merged: a//b lies under a, but it is not the folder a/b.
  EXPECT_EQ(count("a/b"), 0u);
}

TEST(VaultIndicesQueries, TagTreeLeavesOutTrashedAndDeletedNotes) {
  VaultIndicesState s;
  s.apply("kept", tagged({{"t", "t"}}));
  // Shares t with the kept note and has a second tag that the kept note lacks. So t must count 1,
  // and "gone" must have no row at all rather than a row of zeros.
  NoteRecord trashed = tagged({{"t", "t"}, {"gone", "gone"}});
  trashed.trashed = "2024-05-01T10:00:00Z";
  s.apply("trashed", trashed);
  NoteRecord deleted = tagged({{"t", "t"}, {"gone", "gone"}});
  deleted.deleted = "2024-05-01T10:00:00Z";
  s.apply("deleted", deleted);
  EXPECT_EQ(s.tag_tree(std::nullopt), (std::vector<vi::TagTreeNode>{{"t", "t", 1, 1, 1}}));
}

TEST(VaultIndicesQueries, ByTagLinksAndOrphans) {
  VaultIndicesState s;
  s.apply("p1", tagged({{"proj", "proj"}}));
  s.apply("p2", tagged({{"proj/x", "proj/x"}}));
  s.apply("p3", tagged({{"project", "project"}}));
  // A tag matches itself and whatever continues it after a slash; "project" only shares its first
  // letters.
  EXPECT_EQ(s.by_tag("proj"), (std::vector<std::string>{"p1", "p2"}));

  VaultIndicesState links;
  const auto link_to = [](std::string key) {
    return WikilinkEdge{"x", "note", std::move(key), std::nullopt, std::nullopt, std::nullopt, false, 0, 1};
  };
  NoteRecord linker;  // links out, nothing links to it
  linker.title_key = "linker";
  linker.wikilinks = {link_to("target"), link_to("linker")};
  NoteRecord target;  // no links, but linked to
  target.title_key = "target";
  NoteRecord lonely;  // no links, its key nowhere
  lonely.title_key = "lonely";
  links.apply("linker", linker);
  links.apply("target", target);
  links.apply("lonely", lonely);
  links.apply("keyless", NoteRecord{});
  // An orphan has no links out and no link to its title key. The linker is ruled out by its own
  // links and the target by the link to it; a note without a title key cannot be linked to, so
  // "keyless" counts.
  auto orphans = links.orphans();
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::string>{"keyless", "lonely"}));
  const auto back = links.backlink_candidates("linker");
  ASSERT_EQ(back.size(), 1u);  // the self link is a candidate
  EXPECT_EQ(back[0].source, "linker");
  EXPECT_EQ(links.forward("linker").size(), 2u);
  // An unknown note gives an empty list, not an error.
  EXPECT_TRUE(links.forward("nobody").empty());
}

TEST(VaultIndicesQueries, Limits) {
  VaultIndicesState s;
  NoteRecord two, five;
  for (int i = 0; i < 2; ++i) two.wikilinks.push_back({"a", "n", "k", {}, {}, {}, false, 0, 0});
  for (int i = 0; i < 5; ++i) five.wikilinks.push_back({"b", "n", "k", {}, {}, {}, false, 0, 0});
  for (int i = 0; i < 3; ++i) five.tasks.push_back(task(static_cast<std::uint32_t>(i), "- [ ]", false));
  two.tasks.push_back(task(9, "- [x]", true));
  s.apply("two", two);
  s.apply("five", five);
  s.apply("none", NoteRecord{});

  // Map order decides which links come back; the limit and the stop
  // before each note hold in every order.
  const auto edges = s.all_edges(3);
  std::size_t total = 0;
  for (const auto& [id, l] : edges) {
    // Checked before this note's links are added, so not even an entry with an empty list may
    // follow once three links are out.
    EXPECT_LT(total, 3u) << id << " listed after the limit was reached";
    total += l.size();
  }
  EXPECT_EQ(total, 3u);
  EXPECT_TRUE(s.all_edges(0).empty());
  // This size counts notes, not links, and the note without links has an entry too.
  EXPECT_EQ(s.all_edges(100).size(), 3u);
  // Tasks come back as one flat list, so the size counts tasks: 3 from "five" and 1 from "two"
  // make the 4 below, the completed one included.
  EXPECT_EQ(s.all_tasks(2).size(), 2u);
  EXPECT_TRUE(s.all_tasks(0).empty());
  EXPECT_EQ(s.all_tasks(100).size(), 4u);
}

TEST(VaultIndicesQueries, PropertiesAndSummaries) {
  VaultIndicesState s;
  NoteRecord a;
  a.properties = {{"Status", "text", "x", std::nullopt}, {"status", "text", "y", std::nullopt},
                  {"status", "text", std::nullopt, std::nullopt}};
  a.tags = {{"t", "T"}};
  a.title = "A";
  a.updated = 7;
  s.apply("b", a);
  s.apply("a", NoteRecord{});
  // Keys that differ in letter case stay apart, and the repeated "status" is listed once.
  EXPECT_EQ(s.property_keys(), (std::vector<std::string>{"Status", "status"}));
  // Two of the three properties match the key exactly, and the one without a value counts as well.
  EXPECT_EQ(s.property_values("status").size(), 2u);
  // Compared as exact text, so the order of the keys is fixed too, and unset fields are written as
  // null rather than left out. Note "a" comes first although "b" was stored before it.
  EXPECT_EQ(cmd::note_summaries_json(s.note_summaries()),
            R"([{"noteId":"a","title":null,"folder":null,"live":false,"trashed":null,"deleted":null,)"
            R"("archived":null,"template":false,"folderIndex":false,"conflict":false,"conflictOf":null,)"
            R"("hasSource":false,"kind":null,"done":null,"updated":null,"tags":[]},)"
            R"({"noteId":"b","title":"A","folder":null,"live":false,"trashed":null,"deleted":null,)"
            R"("archived":null,"template":false,"folderIndex":false,"conflict":false,"conflictOf":null,)"
            R"("hasSource":false,"kind":null,"done":null,"updated":7,"tags":[{"folded":"t","display":"T"}]}])");
  EXPECT_EQ(cmd::property_values_json(s.property_values("Status")),
            R"([["b",{"key":"Status","type":"text","value":"x","elements":null}]])");
}

// A writer that fails half-way leaves the state failed: nothing is answered
// or stored any more, and clear still empties it.
TEST(VaultIndicesState, FailedWriterMarksTheStateFailed) {
  VaultIndicesState s;
  s.apply("kept", tagged({{"t", "t"}}));
  s.set_fault_hook_for_testing([] { throw std::bad_alloc(); });
  EXPECT_THROW(s.apply("new", NoteRecord{}), std::bad_alloc);
  // Taken off before the checks, so that what follows is due to the failed mark and not to a
  // second throw.
  s.set_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(s.failed());
  // Even the note stored before the failure is no longer given out.
  EXPECT_TRUE(s.snapshot().empty());
  EXPECT_TRUE(s.note_ids().empty());
  EXPECT_TRUE(s.by_tag("t").empty());
  // Writes to a failed state, single or bulk, are dropped without an exception.
  s.apply("later", NoteRecord{});
  s.bulk_replace({{"x", NoteRecord{}}});
  EXPECT_TRUE(s.note_summaries().empty());
  s.clear();
  // Clearing does not lift the failed mark, so the same state object cannot be put back to use
  // this way.
  EXPECT_TRUE(s.failed());
}

}  // namespace
}  // namespace vault_indices_state_test
