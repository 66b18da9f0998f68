// The MCP tools' note writer over a real vault on disk: a new note's
// frontmatter, the restore point equal to the sealed file it keeps, the
// guard against text changed since it was read, the refusals an assistant
// sees for each note-store failure, and what a crash on either side of the
// note's replacement leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "crashing_io.hpp"
#include "kelo_core/notes.hpp"
#include "plugins/mcp/host_adapters.hpp"
#include "plugins/mcp/intent.hpp"
#include "prefs_vault_fixture.hpp"

namespace mcp_note_writer_test {

namespace {

namespace fs = std::filesystem;
namespace tools = kelo_core::plugins::mcp::tools;
using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::mcp::host_adapters::VaultNoteWriter;
using C = McpToolErrorCode;

// Reads the raw file, still sealed, without newline translation. A file that cannot be opened
// gives an empty string and no error.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class McpNoteWriter : public prefs_vault_fixture::PrefsVault {
 protected:
  McpNoteWriter() { fs::create_directories(root() / "notes"); }

  // Reads through the note store, so it returns the opened text where bytes_of returns the sealed
  // bytes. A failed read gives a marker, which makes the comparison fail and show why.
  std::string text(const std::string& id) {
    auto read = kelo_core::plugins::notes::commands::note_read(env(), id);
    return read ? std::string(read->view()) : "<unreadable>";
  }
  fs::path note_file(const std::string& id) const { return root() / "notes" / (id + ".kln"); }
  // Snapshots are found by name: the note's id followed by two underscores. The directory is
  // checked first because iterating a missing one throws. The order of the result is unspecified,
  // so callers count the paths or compare each of them.
  std::vector<fs::path> snapshots(const std::string& id) const {
    std::vector<fs::path> out;
    if (!fs::exists(root() / "snapshots")) return out;
    for (const auto& e : fs::directory_iterator(root() / "snapshots"))
      if (e.path().filename().string().starts_with(id + "__")) out.push_back(e.path());
    return out;
  }
  // Creates a note and returns its id. A refusal is recorded as a failure with its reason and
  // gives an empty id, so the test goes on to its next check.
  std::string created(std::string_view folder, std::string_view title, std::string_view body) {
    const auto e = env();
    auto id = VaultNoteWriter(e).create_note(folder, title, body);
    EXPECT_TRUE(id) << (id ? "" : std::string(id.error().reason()));
    return id ? *id : "";
  }
};

// Turns a result into one comparable string: "ok", or the reason followed by the error's text if
// it has any, as in "event_write_refused start-missing".
template <class R>
std::string code(const R& r) {
  return r ? "ok" : std::string(r.error().reason()) + (r.error().text().empty() ? "" : " " + r.error().text());
}

}  // namespace

TEST_F(McpNoteWriter, ANewNoteGetsItsTitleAndFolderLinesOrNothingIsWritten) {
  unlock();
  EXPECT_EQ(text(created("Work/", "Plan", "alpha\n")), "---\ntitle: Plan\nfolder: Work/\n---\n\nalpha\n");
  // A title made of digits is quoted, since bare it would read as a YAML number. An empty folder
  // still gets its line, with an empty quoted value.
  EXPECT_EQ(text(created("", "2024", "x")), "---\ntitle: \"2024\"\nfolder: \"\"\n---\n\nx");
  const auto e = env();
  VaultNoteWriter writer(e);
  struct Case {
    std::string folder, title, body, want;
  };
  // The first row's fault is in the folder, yet it is refused with the same reason as a bad title.
  // The last row has a writable title and folder; its body is refused because the event's end
  // cannot be read.
  const std::vector<Case> cases = {
      {"A\"B", "t", "x", "unwritable_title"},
      {"Work/", "two\nlines", "x", "unwritable_title"},
      {"Work/", " lead", "x", "unwritable_title"},
      {"Work/", "Meet", "---\nkind: event\nstart: 2024-05-01\nend: later\n---\n", "event_write_refused end-unreadable"},
  };
  // Counts the directory entries before and after the refused calls, so a leftover file of any
  // name would show, not just a finished note.
  const auto before = std::distance(fs::directory_iterator(root() / "notes"), fs::directory_iterator());
  for (const auto& c : cases) EXPECT_EQ(code(writer.create_note(c.folder, c.title, c.body)), c.want) << c.title;
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "notes"), fs::directory_iterator()), before);
}

TEST_F(McpNoteWriter, AnOverwriteKeepsTheSealedFileAndNeedsTheBaseItWasMadeFrom) {
  unlock();
  const auto id = created("Work/", "Plan", "alpha\n");
  const auto e = env();
  VaultNoteWriter writer(e);
  const auto old_text = text(id);
  // Taken before any restore point, these bytes are the reference for the snapshots and for the
  // refused overwrites below.
  const auto sealed = bytes_of(note_file(id));
  ASSERT_TRUE(tools::take_restore_point(id, writer));
  ASSERT_TRUE(tools::take_restore_point(id, writer));
  // Forced: two points within a second are two snapshots, both the file.
  const auto snaps = snapshots(id);
  ASSERT_EQ(snaps.size(), 2u);
  for (const auto& s : snaps) EXPECT_EQ(bytes_of(s), sealed);

  // The hash is of a text the note never had, which is what a writer holds after someone else has
  // changed the note.
  EXPECT_EQ(code(writer.overwrite_note(id, "changed", tools::base_hash_hex(old_text + "x"))), "note_changed " + id);
  EXPECT_EQ(bytes_of(note_file(id)), sealed);
  // The base is right this time, so the refusal comes from the new text: it declares an event
  // without a start.
  EXPECT_EQ(code(writer.overwrite_note(id, "---\nkind: event\n---\n", tools::base_hash_hex(old_text))),
            "event_write_refused start-missing");
  // The same base still holds, because neither refused attempt changed the note.
  ASSERT_EQ(code(writer.overwrite_note(id, "new text", tools::base_hash_hex(old_text))), "ok");
  EXPECT_EQ(text(id), "new text");

  const std::string absent = "0190f3a0-0000-7000-8000-0000000000aa";
  EXPECT_EQ(code(tools::take_restore_point(absent, writer)), "unknown_note " + absent);
  // A missing note is reported as unknown, not as changed, even though a base hash was given.
  EXPECT_EQ(code(writer.overwrite_note(absent, "x", tools::base_hash_hex(""))), "unknown_note " + absent);
  // Without the preference store a field write cannot ask for the view.
  EXPECT_EQ(code(writer.check_set_field(id, "v", "status")), "vault_unavailable");
}

TEST_F(McpNoteWriter, ALockedVaultIsUnavailableAndTheRefusalIsLoggedWithoutText) {
  const auto e = env();
  VaultNoteWriter writer(e);
  // The capture has to exist before the refused calls, or their lines would be missed.
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(code(writer.create_note("Work/", "Secret title", "secret body")), "vault_unavailable");
  EXPECT_EQ(code(tools::take_restore_point("0190f3a0-0000-7000-8000-0000000000aa", writer)), "vault_unavailable");
  std::vector<std::string> refused;
  for (const auto& l : *log.lines)
    if (l.find("mcp_create_refused") != std::string::npos) refused.push_back(l);
  // Two calls were refused, but only the create logs under this name, so exactly one line is
  // expected.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("VaultNotUnlocked"), std::string::npos) << refused[0];
  // The title has the capital and the body the small letter, so the two searches cover one each.
  EXPECT_EQ(prefs_vault_fixture::lines_with(log, "Secret"), 0u);
  EXPECT_EQ(prefs_vault_fixture::lines_with(log, "secret"), 0u);
}

// A process killed just before the note file is replaced leaves the old
// note and its restore point; killed after, the new note and the point. In
// no case a new text without the snapshot of the old.
TEST_F(McpNoteWriter, ACrashOnEitherSideOfTheReplacementKeepsTheRestorePoint) {
  unlock();
  for (const bool before : {true, false}) {
    const auto id = created("Work/", before ? "Before" : "After", "alpha\n");
    const auto old_text = text(id);
    const auto sealed = bytes_of(note_file(id));
    // Only the calling thread survives a fork in the child. The child therefore builds its own
    // runtime and disk access below, and takes the unlocked state from the copied memory.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      kelo::runtime::Runtime crt{kelo::runtime::Runtime::Sizes{1, 2}};
      kelo_format::StdVaultIo disk{crt};
      bool replaced = false;
      // Returning true ends the process at that operation. Operations before the note's own write
      // pass, the snapshot's among them, as its file name differs. With before set, the write
      // itself is stopped. Otherwise it goes through, and the next operation of any kind is the
      // one that stops.
      crashing_io::CrashingIo io(disk, [&](crashing_io::CrashingIo::Op op, const fs::path& p) {
        if (replaced) return true;
        if (op != crashing_io::CrashingIo::Op::Write || p.filename() != note_file(id).filename()) return false;
        replaced = true;
        return before;
      });
      const kelo_core::CommandEnv e{crt, state, host, io, hooks};
      VaultNoteWriter writer(e);
      // _exit skips destructors and exit handlers, so the child does not tear down the fixture the
      // parent is still using. Codes 2 and 3 tell a failed restore point from a failed overwrite.
      if (!tools::take_restore_point(id, writer)) ::_exit(2);
      const bool wrote = writer.overwrite_note(id, "new text", tools::base_hash_hex(old_text)).has_value();
      ::_exit(wrote ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << before;
    const int exit_code = WEXITSTATUS(status);
    // If no disk operation follows the replacement there is nothing left to stop at, and the child
    // ends normally with 0. That is why the later crash point accepts two codes and the earlier
    // one only the crash status.
    EXPECT_TRUE(before ? exit_code == crashing_io::kCrashStatus : (exit_code == 0 || exit_code == crashing_io::kCrashStatus))
        << before << " " << exit_code;
    EXPECT_EQ(text(id), before ? old_text : "new text") << before;
    const auto snaps = snapshots(id);
    // One snapshot, byte for byte the old sealed file, must be there in both runs, including the
    // one whose note was never replaced.
    ASSERT_EQ(snaps.size(), 1u) << before;
    EXPECT_EQ(bytes_of(snaps[0]), sealed) << before;
  }
}

}  // namespace mcp_note_writer_test
