// What a run may read: a grant in the user's terms read from the window,
// resolved against the note records and the AI-excluded folders, and the run
// table operations that start, preview and widen runs with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/scope.hpp"
#include "protocol/json/json_tree.hpp"

namespace agent_scope_test {

namespace {

using namespace kelo_core::plugins::agent;
using Strings = std::vector<std::string>;
using Ids = std::set<std::string>;

// The text has to be well-formed JSON, because the result is dereferenced straight away. Repeated
// members must survive in the tree: the rows with two `kind` or two `value` members expect
// read_scope_grant itself to report the duplicate.
protocol::json_tree::JsonValue parse(std::string_view text) {
  protocol::json_tree::JsonParser p(text, 128);
  return *p.parse_value();
}

// The defaults describe a plain note that may be granted. A folder of nullopt puts the note in the
// vault's root.
NoteRecord rec(std::optional<std::string> folder, bool grantable = true, bool template_ = false) {
  NoteRecord r;
  r.folder = std::move(folder);
  r.grantable = grantable;
  r.template_ = template_;
  return r;
}

// A small vault: Work with a subfolder and a private part, its lookalike
// Workshop, a root note, a hidden (not grantable) note and two templates.
RecordMap vault() {
  // The counts expected further down are sums over these records, so a note added here shifts
  // them. Work and its subfolders hold six grantable notes, three of them (n03, n04, n09) under
  // Work/Private. The whole vault has ten, which is all but n07 and n10.
  RecordMap m;
  m["n01"] = rec("Work");
  m["n02"] = rec("Work/Sub");
  m["n03"] = rec("Work/Private");
  m["n04"] = rec("Work/Private/Deep");
  m["n05"] = rec("Workshop");
  m["n06"] = rec(std::nullopt);
  m["n07"] = rec("Work", false);
  m["n08"] = rec("Templates", true, true);
  m["n09"] = rec("Work/Private", true, true);
  m["n10"] = rec("Templates", false, true);
  m["n11"] = rec("work//sub/");  // another spelling of Work/Sub
  m["n12"] = rec("Caf\xC3\xA9");  // composed
  return m;
}

TEST(AgentScopeGrant, ReadsBothFormsAndWordsItsErrors) {
  struct Row {
    std::string json;
    std::optional<ScopeGrant> want;
    std::string error;  // exact, when the read fails
  };
  // A grant is an object with its members in either order, or an array of exactly kind and value.
  // The vault kind accepts a missing value or null and refuses a string, while a folder without a
  // value is an error. List elements are checked one by one, other members are ignored, and kind
  // names are case-sensitive.
  const Row rows[] = {
      {R"({"kind":"notes","value":["a","b"]})", scope_grant::Notes{{"a", "b"}}, ""},
      {R"({"value":"Work","kind":"folder"})", scope_grant::Folder{"Work"}, ""},
      {R"({"kind":"vault"})", scope_grant::Vault{}, ""},
      {R"({"kind":"vault","value":null,"extra":1})", scope_grant::Vault{}, ""},
      {R"({"kind":"templates","value":[]})", scope_grant::Templates{{}}, ""},
      {R"({"kind":"allTemplates"})", scope_grant::AllTemplates{}, ""},
      {R"(["folder","Work/Sub"])", scope_grant::Folder{"Work/Sub"}, ""},
      {R"(["notes",["x"]])", scope_grant::Notes{{"x"}}, ""},
      {R"(["allTemplates",null])", scope_grant::AllTemplates{}, ""},
      {R"({"kind":"everything"})", std::nullopt,
       "unknown variant `everything`, expected one of `notes`, `folder`, `vault`, `templates`, `allTemplates`"},
      {R"({"kind":"Notes","value":[]})", std::nullopt,
       "unknown variant `Notes`, expected one of `notes`, `folder`, `vault`, `templates`, `allTemplates`"},
      {R"({"value":"Work"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"folder"})", std::nullopt, "missing field `value`"},
      {R"({"kind":"notes","kind":"vault"})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"folder","value":"a","value":"b"})", std::nullopt, "duplicate field `value`"},
      {R"({"kind":3})", std::nullopt, "invalid type: integer, expected variant identifier"},
      {R"("vault")", std::nullopt, "invalid type: string \"vault\", expected adjacently tagged enum ScopeGrant"},
      {R"(["vault"])", std::nullopt, "invalid length 1, expected adjacently tagged enum ScopeGrant"},
      {R"({"kind":"folder","value":["Work"]})", std::nullopt, "invalid type: sequence, expected a string"},
      {R"({"kind":"notes","value":"a"})", std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"notes","value":["a",1]})", std::nullopt, "invalid type: integer, expected a string"},
      {R"({"kind":"vault","value":"x"})", std::nullopt, "invalid type: string \"x\", expected unit variant"},
  };
  for (const auto& r : rows) {
    const auto got = read_scope_grant(parse(r.json));
    // Stops the test on a mismatch, since the branch below reads either the value or the error and
    // only one of them exists.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.json;
    if (r.want)
      EXPECT_EQ(*got, *r.want) << r.json;
    else
      EXPECT_EQ(got.error(), r.error) << r.json;
  }
}

// The answer comes from the grant alone, without records. A folder made up of nothing but slashes
// is the root, and an empty list names no note. A single space is an ordinary folder name, and the
// whole vault is a grant in its own right.
TEST(AgentScopeGrant, RootGrantsNameNothing) {
  struct Row {
    ScopeGrant grant;
    bool root;
  };
  const Row rows[] = {
      {scope_grant::Folder{""}, true},       {scope_grant::Folder{"/"}, true},
      {scope_grant::Folder{"///"}, true},    {scope_grant::Notes{{}}, true},
      {scope_grant::Templates{{}}, true},    {scope_grant::Vault{}, false},
      {scope_grant::AllTemplates{}, false},  {scope_grant::Folder{"Work"}, false},
      {scope_grant::Folder{" "}, false},     {scope_grant::Notes{{"n01"}}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_root_grant(r.grant), r.root) << r.grant.index();
}

TEST(AgentScopeGrant, ResolvesAgainstRecordsAndExclusions) {
  struct Row {
    const char* name;
    ScopeGrant grant;
    Strings excluded;
    Ids notes;
    // Grantable notes that the grant reaches but an exclusion holds back. The vault less Work
    // gives 6, although the hidden n07 lies in Work too.
    std::uint64_t excluded_count;
    // Listed ids that have no record. In the list n01, zz, n07, n03, n01 that is zz alone: n07 is
    // hidden and dropped uncounted, n03 goes to the excluded count, and the repeated n01 appears
    // once because the result is a set.
    std::uint64_t unknown;
  };
  // Worked through for Work less Work/Private: six grantable notes match the grant, n03, n04 and
  // n09 fall under the exclusion, and n01, n02 and n11 remain with an excluded count of 3.
  // Exclusions get the same leeway for case and surplus slashes as the granted folder does.
  const Row rows[] = {
      {"folder covers its subfolders, not its lookalike", scope_grant::Folder{"Work"}, {},
       {"n01", "n02", "n03", "n04", "n09", "n11"}, 0, 0},
      {"doubled slashes and case name the same folder", scope_grant::Folder{"//WORK/sub//"}, {}, {"n02", "n11"}, 0, 0},
      {"decomposed accent finds the composed folder", scope_grant::Folder{"Cafe\xCC\x81"}, {}, {"n12"}, 0, 0},
      {"excluded subfolder inside the granted folder", scope_grant::Folder{"Work"}, {"Work/Private"},
       {"n01", "n02", "n11"}, 3, 0},
      {"exclusion spelled differently", scope_grant::Folder{"Work"}, {"/work/PRIVATE/"}, {"n01", "n02", "n11"}, 3, 0},
      {"root folder grant resolves to nothing", scope_grant::Folder{"/"}, {"Work"}, {}, 0, 0},
      {"a root exclusion excludes nothing", scope_grant::Vault{},
       {"/", ""},
       {"n01", "n02", "n03", "n04", "n05", "n06", "n08", "n09", "n11", "n12"}, 0, 0},
      {"vault less an exclusion; the root note stays", scope_grant::Vault{}, {"Work"},
       {"n05", "n06", "n08", "n12"}, 6, 0},
      {"all templates: grantable ones outside exclusions", scope_grant::AllTemplates{}, {"Work/Private"}, {"n08"}, 1,
       0},
      {"all templates without exclusions", scope_grant::AllTemplates{}, {}, {"n08", "n09"}, 0, 0},
      {"notes: unknown, hidden and excluded", scope_grant::Notes{{"n01", "zz", "n07", "n03", "n01"}}, {"Work/Private"},
       {"n01"}, 1, 1},
      {"notes: root note, no exclusion covers it", scope_grant::Notes{{"n06"}}, {"Work"}, {"n06"}, 0, 0},
      {"templates: a plain note is skipped uncounted", scope_grant::Templates{{"n08", "n01", "n10", "n09", "no"}},
       {"Work/Private"}, {"n08"}, 1, 1},
  };
  const auto records = vault();
  for (const auto& r : rows) {
    const auto got = resolve_grant(r.grant, records, r.excluded);
    EXPECT_EQ(got.notes, r.notes) << r.name;
    EXPECT_EQ(got.excluded, r.excluded_count) << r.name;
    EXPECT_EQ(got.unknown, r.unknown) << r.name;
  }
  // Without records every listed id is unknown, each occurrence counted.
  const auto none = resolve_grant(scope_grant::Notes{{"a", "a", "b"}}, {}, {});
  // Two ids in three places give 3, so the count follows the list and not the distinct ids.
  EXPECT_EQ(none, (ResolvedGrant{{}, 0, 3}));
}

TEST(AgentScopeGrant, KnownFoldersAndFolderCoverage) {
  RecordMap m;
  m["a"] = rec("Work/Sub");
  m["b"] = rec(std::nullopt);
  m["c"] = rec("work");
  // Folder keys are lower-cased, with single slashes and a closing one; the root is the empty key.
  // The closing slash matters when keys are compared as prefixes: `workshop/` does not begin with
  // `work/`, though `workshop` begins with `work`. Parents are not filled in: `Empty//Dir` adds
  // `empty/dir/` but no `empty/`.
  EXPECT_EQ(known_folders(m, Strings{"Empty//Dir", "/"}), (Ids{"", "empty/dir/", "work/", "work/sub/"}));

  struct Row {
    ScopeGrant grant;
    std::string folder;
    Strings excluded;
    bool covered;
  };
  // Coverage is about the folder itself, not the notes now in it, so no records are passed. Vault
  // and folder grants can cover a folder; note lists and template grants do not, even for the
  // root. An exclusion on the folder or on a parent wins over the grant.
  const Row rows[] = {
      {scope_grant::Vault{}, "Library/Scans", {}, true},
      {scope_grant::Vault{}, "", {}, true},
      {scope_grant::Vault{}, "Library/Scans", {"library"}, false},
      {scope_grant::Folder{"Library"}, "library/scans/", {}, true},
      {scope_grant::Folder{"Library"}, "Library", {}, true},
      {scope_grant::Folder{"Library"}, "Libraryx", {}, false},
      {scope_grant::Folder{"Library"}, "", {}, false},
      {scope_grant::Folder{"Library"}, "Library/Private", {"Library/Private"}, false},
      {scope_grant::Folder{"/"}, "", {}, false},
      {scope_grant::Notes{{"a"}}, "Work/Sub", {}, false},
      {scope_grant::Templates{{"a"}}, "", {}, false},
      {scope_grant::AllTemplates{}, "", {}, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(grant_covers_folder(r.grant, r.folder, r.excluded), r.covered) << r.grant.index() << " " << r.folder;
}

// Scripted sources: the records and exclusions as given, and one failure.
class FakeScope : public ScopeSource {
 public:
  RecordMap recs;
  Strings excluded;
  bool fail_excluded = false;
  int record_reads = 0;

  RecordMap records() override {
    ++record_reads;
    return recs;
  }
  AgentResult<std::vector<std::string>> excluded_folders() override {
    if (fail_excluded) return agent_err(AgentErrorKind::ReadFailed);
    return excluded;
  }
};

AgentErrorKind kind_of(const AgentError& e) { return e.which; }

// One run table serves the whole test, so the steps build on each other: r1 starts with two notes,
// the previews must leave it unchanged, the widenings take it to three, and the cancel comes last
// because r1 accepts no grant after it.
TEST(AgentScopeRuns, StartPreviewAndWiden) {
  FakeScope src;
  src.recs = vault();
  src.excluded = {"Work/Private"};
  AgentRunState runs;

  // Refusals create no run.
  auto root = start_run(scope_grant::Folder{"/"}, src, runs, "r1");
  ASSERT_FALSE(root);
  EXPECT_EQ(kind_of(root.error()), AgentErrorKind::RootGrant);
  // The root check comes before the source is asked, so this refusal costs no read of the records.
  EXPECT_EQ(src.record_reads, 0);
  auto empty = start_run(scope_grant::Folder{"Nowhere"}, src, runs, "r1");
  ASSERT_FALSE(empty);
  // A run cannot start with nothing to read, yet the same grant is accepted below when it widens
  // an existing run.
  EXPECT_EQ(kind_of(empty.error()), AgentErrorKind::EmptyGrant);
  EXPECT_TRUE(runs.live_ids().empty());

  ASSERT_TRUE(start_run(scope_grant::Folder{"Work/Sub"}, src, runs, "r1"));
  EXPECT_EQ(*runs.scope("r1"), (Ids{"n02", "n11"}));

  // Previews: without a run, against the run, of what the run already has.
  auto p = preview_grant(scope_grant::Folder{"Work"}, src, runs, std::nullopt);
  ASSERT_TRUE(p);
  // In order: notes granted, notes held back, unknown ids, and the total the run would have. With
  // no run, the total is the grant's own three notes.
  EXPECT_EQ(*p, (GrantPreview{3, 3, 0, 3}));
  EXPECT_EQ(to_json_value(*p).dump(), R"({"noteCount":3,"excludedCount":3,"unknownCount":0,"newTotal":3})");
  p = preview_grant(scope_grant::Folder{"Work"}, src, runs, "r1");
  ASSERT_TRUE(p);
  // The total is a union: r1 has n02 and n11, the grant brings n01, n02 and n11, which makes 3 and
  // not 5.
  EXPECT_EQ(p->new_total, 3u);
  p = preview_grant(scope_grant::Notes{{"n02", "n11", "gone"}}, src, runs, "r1");
  ASSERT_TRUE(p);
  // Notes the run already has still count as granted, so 2 are reported although the total stays
  // at 2. `gone` has no record and is the one unknown.
  EXPECT_EQ(*p, (GrantPreview{2, 0, 1, 2}));
  p = preview_grant(scope_grant::Vault{}, src, runs, "nope");
  ASSERT_FALSE(p);
  EXPECT_EQ(kind_of(p.error()), AgentErrorKind::NoSuchRun);
  p = preview_grant(scope_grant::Notes{{}}, src, runs, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(kind_of(p.error()), AgentErrorKind::RootGrant);

  // Widening: a grant resolving to nothing keeps the scope and still counts.
  auto n = expand_run(scope_grant::Folder{"Nowhere"}, src, runs, "r1", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The last argument of expand_run picks the counter: true adds to model_grants, false to
  // user_grants.
  EXPECT_EQ(runs.view("r1")->model_grants, 1u);
  n = expand_run(scope_grant::AllTemplates{}, src, runs, "r1", false);
  ASSERT_TRUE(n);
  // n08 is the one template added, as n09 is excluded and n10 hidden: 2 + 1 = 3.
  EXPECT_EQ(*n, 3u);
  // Two, because starting the run counted as the first user grant.
  EXPECT_EQ(runs.view("r1")->user_grants, 2u);
  n = expand_run(scope_grant::Folder{""}, src, runs, "r1", false);
  ASSERT_FALSE(n);
  EXPECT_EQ(kind_of(n.error()), AgentErrorKind::RootGrant);
  n = expand_run(scope_grant::Vault{}, src, runs, "nope", false);
  ASSERT_FALSE(n);
  EXPECT_EQ(kind_of(n.error()), AgentErrorKind::NoSuchRun);
  runs.cancel("r1");
  n = expand_run(scope_grant::Vault{}, src, runs, "r1", false);
  ASSERT_FALSE(n);
  EXPECT_EQ(kind_of(n.error()), AgentErrorKind::Cancelled);

  // A source that cannot read the exclusions ends every operation, no run made.
  src.fail_excluded = true;
  // An unreadable exclusion list has to end in an error: taken for an empty list, it would open
  // the excluded folders to the run.
  auto failed = start_run(scope_grant::Vault{}, src, runs, "r2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(kind_of(failed.error()), AgentErrorKind::ReadFailed);
  EXPECT_FALSE(runs.live_ids().contains("r2"));
  EXPECT_EQ(kind_of(preview_grant(scope_grant::Vault{}, src, runs, std::nullopt).error()),
            AgentErrorKind::ReadFailed);
}

}  // namespace

}  // namespace agent_scope_test
