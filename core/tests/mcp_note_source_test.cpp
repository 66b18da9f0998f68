// The MCP tools' reads over a real vault on disk: each operation looks at
// the vault afresh, maps the stores' failures to the refusals an assistant
// sees, and reads the calendar window's dates in their order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "kelo_core/attachments.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_indices.hpp"
#include "plugins/mcp/host_adapters.hpp"
#include "prefs_vault_fixture.hpp"

namespace mcp_note_source_test {

namespace {

namespace tools = kelo_core::plugins::mcp::tools;
using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::mcp::host_adapters::VaultNoteSource;

// A well-formed id that no test here gives a note, so a refusal for it comes from the lookup and
// not from the id's shape.
constexpr const char* kAbsentNote = "0190f3a0-0000-7000-8000-0000000000aa";

// The vault starts locked, and a test that needs its contents calls unlock() first. The
// constructor supplies the indices and the attachment references; the search index is put in by
// the one test that searches an open vault.
class McpNoteSource : public prefs_vault_fixture::PrefsVault {
 protected:
  McpNoteSource() {
    states.vault_indices = std::make_shared<kelo_core::plugins::vault_indices::VaultIndicesState>();
    states.attachment_refs = std::make_shared<kelo_core::plugins::attachments::AttachmentRefsState>();
    std::filesystem::create_directories(root() / "notes");
  }
  // The environment holds a pointer to the fixture's states, so it must not outlive the fixture.
  // Through that pointer, what a test changes in a store after this call is still seen by a source
  // built earlier.
  kelo_core::CommandEnv full_env() {
    auto e = env();
    e.states = &states;
    return e;
  }
  kelo_core::CoreStates states;
};

// Takes a result expected to have failed. If it succeeded, the check is recorded as failed and
// no_grant is returned, a code no test here expects, so error() is not called on a result that
// holds a value.
template <class R>
McpToolErrorCode code(const R& r) {
  EXPECT_FALSE(r.has_value());
  return r ? McpToolErrorCode::no_grant : r.error().code();
}

}  // namespace

// The ids, dates and limits passed here are well formed, so the lock alone accounts for the
// refusals.
TEST_F(McpNoteSource, EveryOperationOfALockedVaultIsUnavailable) {
  const auto e = full_env();
  VaultNoteSource src(e);
  constexpr auto U = McpToolErrorCode::vault_unavailable;
  EXPECT_EQ(code(src.records()), U);
  EXPECT_EQ(code(src.read_body(kAbsentNote)), U);
  EXPECT_EQ(code(src.search_exact("a", 5)), U);
  EXPECT_EQ(code(src.search_folded("a", 5)), U);
  EXPECT_EQ(code(src.files()), U);
  EXPECT_EQ(code(src.file_text(std::string(64, 'a'))), U);
  EXPECT_EQ(code(src.file_references(std::string(64, 'a'))), U);
  EXPECT_EQ(code(src.calendar("2024-01-01", "2024-01-02", std::nullopt)), U);
  EXPECT_EQ(code(src.views()), U);
  EXPECT_EQ(code(src.derived_note(kAbsentNote)), U);
}

TEST_F(McpNoteSource, MissingThingsAreAbsentNotErrors) {
  unlock();
  const auto e = full_env();
  VaultNoteSource src(e);
  const auto body = src.read_body(kAbsentNote);
  ASSERT_FALSE(body);
  // The whole error is compared, not just its code: the refusal must also carry the id that was
  // asked for.
  EXPECT_EQ(body.error(), McpToolError::with_text(McpToolErrorCode::unknown_note, kAbsentNote));
  EXPECT_EQ(code(src.read_body("not an id")), McpToolErrorCode::unknown_note);
  // Unlike read_body, a missing note is a success here that holds an empty value. The outer check
  // is for failure, the inner one for absence.
  const auto facts = src.derived_note(kAbsentNote);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(*facts);
  const auto files = src.files();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  const auto text = src.file_text(std::string(64, 'A'));
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  const auto records = src.records();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());

  // The reference is entered straight into the shared store, and its note has no file on disk. The
  // answer is still that id, so it comes from the store and not from the notes directory.
  states.attachment_refs->apply(kAbsentNote, {std::string(64, 'a')});
  const auto refs = src.file_references(std::string(64, 'a'));
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, std::vector<std::string>{kAbsentNote});
  // Without the references the file's readers cannot be checked.
  auto bare = env();
  EXPECT_EQ(code(VaultNoteSource(bare).file_references(std::string(64, 'a'))), McpToolErrorCode::vault_unavailable);
}

TEST_F(McpNoteSource, CalendarWindowIsReadFromFirstAndBounded) {
  unlock();
  const auto e = full_env();
  VaultNoteSource src(e);
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string_view> zone;
    McpToolError expected;
  };
  // The first row has two bad dates and names only "from", which fixes the order of the checks. In
  // the fourth, 2024 is a leap year, so 2025-01-02 lies 367 days after the start, one over the
  // limit of 366. A reversed window and an unknown zone have refusals of their own, apart from
  // invalid_date.
  const std::vector<Case> cases = {
      {"2024-02-30", "word", std::nullopt, McpToolError::with_text(McpToolErrorCode::invalid_date, "from")},
      {"2024-13-01", "2024-13-02", std::nullopt, McpToolError::with_text(McpToolErrorCode::invalid_date, "from")},
      {"2024-01-01", "word", std::nullopt, McpToolError::with_text(McpToolErrorCode::invalid_date, "to")},
      {"2024-01-01", "2025-01-02", std::nullopt, McpToolError::calendar_window_too_wide(366)},
      {"2024-01-02", "2024-01-01", std::nullopt, McpToolError::plain(McpToolErrorCode::calendar_window_unreadable)},
      {"2024-01-01", "2024-01-02", "Mars/Olympus", McpToolError::plain(McpToolErrorCode::calendar_zone_unreadable)},
  };
  for (const auto& c : cases) {
    const auto r = src.calendar(c.from, c.to, c.zone);
    ASSERT_FALSE(r) << c.from << " " << c.to;
    EXPECT_EQ(r.error(), c.expected) << c.from << " " << c.to;
  }
  // The widest window allowed: exactly 366 days lie between these two dates. With no events in the
  // vault the answer is an empty list, not a refusal.
  const auto year = src.calendar("2024-01-01", "2025-01-01", "Europe/Istanbul");
  ASSERT_TRUE(year);
  EXPECT_TRUE(year->empty());
}

TEST_F(McpNoteSource, ANoteWithSeveralMatchingDocumentsIsOneHit) {
  unlock();
  states.search = std::make_shared<kelo_core::search::SearchIndexState>();
  auto& index = *states.search;
  index.upsert("n1", "zebra", "zebra zebra zebra");
  index.set_note_attachments("n1", {{std::string(64, 'a'), "a.pdf", "zebra"}, {std::string(64, 'b'), "b.pdf", "zebra"}});
  index.upsert("n2", "", "a zebra");
  // This text holds only the longer word "zebras", and the exact search for "zebra" still has to
  // return it.
  index.upsert("n3", "", "zebras");
  const auto e = full_env();
  VaultNoteSource src(e);
  const auto hits = src.search_exact("zebra", 200);
  ASSERT_TRUE(hits);
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h.note_id);
  // Three documents of n1 match; it keeps one row.
  EXPECT_EQ(ids.size(), 3u);
  // The count and the set are both needed: the set alone would hide a repeated n1, and the count
  // alone would not tell which notes came back.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"n1", "n2", "n3"}));
  for (const auto& h : *hits) EXPECT_FALSE(h.terms.empty()) << h.note_id;
  // Three notes match, and the limit cuts the answer to one row.
  const auto one = src.search_exact("zebra", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(McpNoteSource, ViewsCarryThisDevicesApprovalOfTheirVersion) {
  unlock();
  write([](protocol::prefs::PrefsView& p) {
    protocol::saved_view::SavedView plain, approved, changed;
    plain.id = "plain";
    plain.name = "Plain";
    approved.id = "approved";
    approved.name = "Board";
    approved.view_type = protocol::saved_view::ViewType::Board;
    approved.version = 3;
    approved.write_fields = {"status", "due"};
    changed.id = "changed";
    changed.name = "Changed";
    changed.version = 4;
    p.saved_views = {plain, approved, changed};
    // An approval names the version it was given for. Version 3 of "approved" matches its entry,
    // while "changed" has moved on to 4 and its approval for 3 no longer counts. "plain" has no
    // entry and no write fields, and is reported as approved.
    p.view_approvals = {{"approved", 3}, {"changed", 3}};
  });
  const auto e = full_env();
  // In the record's order, which the store keeps by id.
  const auto rows = VaultNoteSource(e).views();
  ASSERT_TRUE(rows);
  // Parsed JSON objects compare without regard to key order, but arrays compare in order, so this
  // also fixes the order of the rows and of the write fields.
  EXPECT_EQ(tools::to_value(*rows), nlohmann::json::parse(R"([
      {"approved":true,"name":"Board","viewId":"approved","viewType":"board","writeFields":["status","due"]},
      {"approved":false,"name":"Changed","viewId":"changed","viewType":"table","writeFields":[]},
      {"approved":true,"name":"Plain","viewId":"plain","viewType":"table","writeFields":[]}])"));
}

}  // namespace mcp_note_source_test
