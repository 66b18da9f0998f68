// The writing MCP tools over a stand-in vault: where each write goes (the
// vault, the review queue or a refusal), that a restore point of the text as
// it was precedes every change, that a change never lands over text the tool
// did not read, and that no write moves or hides a note by the way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_fakes.hpp"
#include "plugins/mcp/intent.hpp"

namespace mcp_write_tools_test {

namespace {

namespace tools = kelo_core::plugins::mcp::tools;
namespace scope = kelo_core::plugins::mcp::scope;
namespace ws = kelo_core::plugins::mcp::write_scope;
using kelo_core::plugins::mcp::McpQueuedWrite;
using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using mcp_fakes::FakeSource;
using mcp_fakes::FakeWriter;
using C = McpToolErrorCode;

// The fixture stores notes under the first four ids. kAbsent is never stored, so it stands for an
// id the vault does not know.
constexpr const char* kWork = "0190f3a0-0000-7000-8000-000000000001";
constexpr const char* kShared = "0190f3a0-0000-7000-8000-000000000002";
constexpr const char* kPrivate = "0190f3a0-0000-7000-8000-000000000003";
constexpr const char* kBin = "0190f3a0-0000-7000-8000-000000000004";
constexpr const char* kAbsent = "0190f3a0-0000-7000-8000-0000000000aa";

// Reads everything but private/, writes only into work/.
class McpWriteTools : public ::testing::Test {
 protected:
  McpWriteTools() : writer(source) {
    read.model = scope::McpScopeModel::Exclude;
    read.exclusions = {"private/"};
    writes.connection = "Claude";
    writes.model = scope::McpScopeModel::Exclude;
    // Folder keys are lower case and end in a slash. shared/ is in neither list, which makes it
    // readable but not writable, so writes there are expected to queue. archive/ gives the move
    // test a second folder it may write to directly.
    writes.write_folders = {"work/", "archive/"};
    writes.exclusions = {"private/"};
    source.note(kWork, "Work", true, "---\nfolder: Work\n---\n# Plan\nalpha beta\n");
    source.note(kShared, "Shared", true, "---\nfolder: Shared\n---\n# Shared\nalpha\n");
    source.note(kPrivate, "Private", true, "---\nfolder: Private\n---\n# Diary\nalpha\n");
    // This note lies in a write folder, so when a tool refuses it the cause is the trashed marker
    // and not the scope.
    source.note(kBin, "Work", true, "---\nfolder: Work\ntrashed: 2024-01-01T00:00:00Z\n---\n# Old\n");
  }

  // A refusal or a queued write comes back inside the WriteOutcome. Only a failure of the call
  // itself leaves out empty; that fails the test, and the placeholder error lets the remaining
  // checks run.
  tools::WriteOutcome run(const tools::Parsed& args) {
    const tools::ReadCall call{read, source, std::nullopt, &writes, {}, "1.0"};
    auto out = tools::run_write_tool({call, writes, writer}, args);
    EXPECT_TRUE(out);
    return out ? std::move(*out) : tools::WriteOutcome{McpToolError::plain(C::vault_unavailable)};
  }

  // The refusal's code and text, "queued <key> <verb> <summary>", or the
  // answer's JSON.
  std::string describe(const tools::WriteOutcome& out) {
    // The space is added even when the text is empty, which is why expected values such as
    // "empty_title " end in one.
    if (const auto* e = std::get_if<McpToolError>(&out)) return std::string(e->reason()) + " " + e->text();
    if (const auto* q = std::get_if<McpQueuedWrite>(&out)) return "queued " + q->folder_key + " " + q->verb + " " + q->summary;
    return std::get<tools::ToolOutput>(out).value.dump();
  }

  scope::ConnectionScope read;
  ws::WriteScope writes;
  // Must stay declared before writer: members are built in declaration order, and the constructor
  // hands this object to writer.
  FakeSource source;
  FakeWriter writer;
};

}  // namespace

TEST_F(McpWriteTools, CreateGoesToAWriteFolderWaitsForAReadableOneAndIsRefusedElsewhere) {
  struct Case {
    std::string folder, title, want;
  };
  // Folder names are trimmed and matched without regard to case. A refusal names the lower-case
  // key, while a successful create answers with the folder as spelled, "Work/". A title of blanks
  // counts as empty.
  const std::vector<Case> cases = {
      {" Work ", "Plan", R"({"folder":"Work/","noteId":"0190f3a0-0000-7000-8000-0000000000c1"})"},
      {"Shared", "", "queued shared/ note_create "},
      {"Private", "Plan", "out_of_scope_folder private/"},
      {"private/Sub", "Plan", "out_of_scope_folder private/sub/"},
      {"Work", " \t ", "empty_title "},
  };
  for (const auto& c : cases) {
    writer.calls.clear();
    EXPECT_EQ(describe(run(tools::NoteCreateRequest{c.folder, c.title, "body"})), c.want) << c.folder;
    // An expected value that starts with a brace is a JSON answer, so the write went through.
    // Every other row must leave the writer untouched, and the calls are cleared per row so that
    // an earlier create cannot hide a stray one.
    if (c.want.starts_with("{")) {
      EXPECT_EQ(writer.calls, std::vector<std::string>{"create Work/|" + c.title + "|body"});
    } else {
      EXPECT_TRUE(writer.calls.empty()) << c.folder;
    }
  }
  // The root is a write folder only when the grant says so.
  writes.write_folders.insert("");
  EXPECT_EQ(describe(run(tools::NoteCreateRequest{"", "Top", "b"})),
            R"({"folder":"","noteId":"0190f3a0-0000-7000-8000-0000000000c1"})");
}

TEST_F(McpWriteTools, AppendKeepsARestorePointAndIsGuardedByWhatItRead) {
  const auto before = source.bodies[kWork];
  // The five bytes of "gamma" gain a newline on each side, hence 7. The body already ended in a
  // newline, so the added text is set off by a blank line.
  EXPECT_EQ(describe(run(tools::NoteAppendRequest{kWork, "gamma"})),
            R"({"appendedBytes":7,"folder":"work/","noteId":")" + std::string(kWork) + "\"}");
  EXPECT_EQ(source.bodies[kWork], before + "\ngamma\n");
  EXPECT_EQ(writer.restore_points[kWork], std::vector<std::string>{before});
  // The order matters as much as the content: the restore point has to exist before the overwrite
  // destroys the old text.
  EXPECT_EQ(writer.calls, (std::vector<std::string>{"restore " + std::string(kWork), "overwrite " + std::string(kWork)}));

  struct Case {
    std::string id, markdown, want;
  };
  // A trashed note gets the same answer as an absent one, so the reply does not reveal that it
  // exists. Markdown made up only of newlines counts as nothing to append.
  const std::vector<Case> cases = {
      {kShared, "gamma", "queued shared/ note_append gamma"},
      {kPrivate, "gamma", "out_of_scope " + std::string(kPrivate)},
      {kBin, "gamma", "unknown_note " + std::string(kBin)},
      {kAbsent, "gamma", "unknown_note " + std::string(kAbsent)},
      {kWork, "\n\n", "empty_append "},
  };
  for (const auto& c : cases) {
    writer.calls.clear();
    EXPECT_EQ(describe(run(tools::NoteAppendRequest{c.id, c.markdown})), c.want) << c.id;
    EXPECT_TRUE(writer.calls.empty()) << c.id;
  }

  // The user saves in the editor between the tool's read and its write.
  const auto saved = source.bodies[kWork] + "typed\n";
  // The hook fires in the restore step, which lies between the tool's read and its overwrite. The
  // append must then give up with note_changed and leave the typed line in place.
  writer.on_restore = [&] { source.bodies[kWork] = saved; };
  EXPECT_EQ(describe(run(tools::NoteAppendRequest{kWork, "late"})), "note_changed " + std::string(kWork));
  EXPECT_EQ(source.bodies[kWork], saved);
}

TEST_F(McpWriteTools, AnEditReplacesOnePassageAndNeverMovesOrHidesTheNote) {
  struct Case {
    std::string source_text, replacement, want;
  };
  const std::string work = kWork;
  // Replacing the 10 bytes of "alpha beta" with 1 byte shrinks the note, and addedBytes is then 0,
  // not negative. The third row starts at the closing fence, so its replacement would put the
  // trashed marker inside the front matter.
  const std::vector<Case> cases = {
      {"alpha beta", "a", R"({"addedBytes":0,"folder":"work/","noteId":")" + work + "\"}"},
      {"folder: Work", "folder: Shared", "edit_would_move "},
      {"---\n# Plan", "trashed: 2024-02-02T00:00:00Z\n---\n# Plan", "edit_would_hide "},
      {"template", "x", "anchor_not_found "},
      {"", "x", "empty_source "},
  };
  for (const auto& c : cases) {
    // The first row really changes the note, so each row starts again from the same text.
    source.bodies[kWork] = "---\nfolder: Work\n---\n# Plan\nalpha beta\n";
    const auto before = source.bodies[kWork];
    writer.calls.clear();
    EXPECT_EQ(describe(run(tools::NoteEditRequest{kWork, c.source_text, c.replacement})), c.want) << c.source_text;
    if (c.want.starts_with("{")) {
      EXPECT_EQ(writer.restore_points[kWork].back(), before);
    } else {
      EXPECT_EQ(source.bodies[kWork], before) << c.source_text;
      EXPECT_TRUE(writer.calls.empty()) << c.source_text;
    }
  }
  // "aa" occurs in "aaa" at offsets 0 and 1. The matches overlap, so a search that resumed after
  // the first match would find one and wrongly call it unique.
  source.bodies[kWork] = "---\nfolder: Work\n---\naaa\n";
  EXPECT_EQ(describe(run(tools::NoteEditRequest{kWork, "aa", "b"})), "anchor_not_unique ");
  EXPECT_EQ(describe(run(tools::NoteEditRequest{kShared, "alpha", "omega"})), "queued shared/ note_edit omega");
}

TEST_F(McpWriteTools, AFieldWriteRefusesTheFolderAndEveryHidingMarker) {
  struct Case {
    std::string field, want;
  };
  // Names are compared trimmed and without regard to case, but the refusal echoes the field as it
  // was given. That is why " deleted " follows two spaces.
  const std::vector<Case> cases = {
      {"folder", "edit_would_move "},
      {" folder ", "edit_would_move "},
      {"trashed", "field_reserved trashed"},
      {" deleted ", "field_reserved  deleted "},
      {"Template", "field_reserved Template"},
      {"CONFLICT", "field_reserved CONFLICT"},
      {"Archived", "field_reserved Archived"},
  };
  for (const auto& c : cases) {
    writer.calls.clear();
    // The folder is refused before the note is looked up.
    EXPECT_EQ(describe(run(tools::NoteSetFieldRequest{kAbsent, "v", c.field, "x", std::nullopt})), c.want) << c.field;
    EXPECT_TRUE(writer.calls.empty()) << c.field;
  }
  const std::string work = kWork;
  EXPECT_EQ(describe(run(tools::NoteSetFieldRequest{kWork, "v", "status", "done", "open"})),
            R"({"field":"status","folder":"work/","noteId":")" + work + "\"}");
  // The value the caller expects to find, "open", travels to the writer ahead of the new one. The
  // view check comes first, so a refused field costs no restore point.
  EXPECT_EQ(writer.calls, (std::vector<std::string>{"check " + work + "|v|status", "restore " + work,
                                                    "set " + work + "|v|status|open|done"}));
  writer.calls.clear();
  writer.refuse_check = McpToolError::with_text(C::view_not_approved, "v");
  EXPECT_EQ(describe(run(tools::NoteSetFieldRequest{kWork, "v", "status", "done", std::nullopt})), "view_not_approved v");
  // The one call is the check itself; neither a restore point nor a set followed it.
  EXPECT_EQ(writer.calls.size(), 1u);
  // refuse_check is still set here, so the queued answer shows that a write bound for review is
  // not stopped by it.
  EXPECT_EQ(describe(run(tools::NoteSetFieldRequest{kShared, "v", "status", "done", std::nullopt})),
            "queued shared/ note_set_field status: done");
}

TEST_F(McpWriteTools, AMoveAsksForTheFolderItLeavesFirst) {
  struct Case {
    std::string id, folder, want;
  };
  const std::string work = kWork;
  // The first row queues under shared/ although its target is writable, because the note leaves a
  // folder that is not. The successful move has to stay last, since it takes kWork out of work/
  // and the rows above rely on it being there.
  const std::vector<Case> cases = {
      {kShared, "Work", "queued shared/ note_move move to Work"},
      {kWork, "Private", "out_of_scope_folder private/"},
      {kWork, "Shared", "queued shared/ note_move move to Shared"},
      {kWork, " work/ ", "unwritable_title "},
      {kWork, "WORK", "move_to_same_folder "},
      {kWork, "Archive", R"({"from":"work/","noteId":")" + work + R"(","to":"archive/"})"},
  };
  for (const auto& c : cases) {
    writer.calls.clear();
    EXPECT_EQ(describe(run(tools::NoteMoveRequest{c.id, c.folder})), c.want) << c.folder;
  }
  // Only the folder line changes, and it keeps the spelling the caller gave, while the answer
  // reports the key archive/.
  EXPECT_EQ(source.bodies[kWork], "---\nfolder: Archive\n---\n# Plan\nalpha beta\n");
  EXPECT_EQ(writer.restore_points[kWork].back(), "---\nfolder: Work\n---\n# Plan\nalpha beta\n");
}

TEST_F(McpWriteTools, ARestorePointThatCannotBeKeptStopsTheWrite) {
  const auto before = source.bodies[kWork];
  writer.refuse_restore = McpToolError::plain(C::restore_point_failed);
  // The vector's type is spelled out because a braced list of four different request types has no
  // common type to deduce.
  for (const tools::Parsed& args : std::vector<tools::Parsed>{
           tools::NoteAppendRequest{kWork, "x"}, tools::NoteEditRequest{kWork, "alpha", "omega"},
           tools::NoteMoveRequest{kWork, "Archive"}, tools::NoteSetFieldRequest{kWork, "v", "s", "x", std::nullopt}}) {
    EXPECT_EQ(describe(run(args)), "restore_point_failed ");
    EXPECT_EQ(source.bodies[kWork], before);
  }
  // A note whose file is gone has nothing to restore: it is unknown.
  writer.refuse_restore.reset();
  // The refusal was cleared just above, so unknown_note can only come from the missing body.
  source.bodies.erase(kWork);
  source.bodies_read.clear();
  EXPECT_TRUE(tools::take_restore_point(kWork, writer).error() == McpToolError::with_text(C::unknown_note, kWork));
}

TEST(McpWriteIntent, TheBaseIsTheLowerCaseSha256OfTheText) {
  EXPECT_EQ(tools::base_hash_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tools::base_hash_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash takes the text byte for byte: a change in the final newline alone gives a different
  // base.
  EXPECT_NE(tools::base_hash_hex("a\n"), tools::base_hash_hex("a"));
}

}  // namespace mcp_write_tools_test
