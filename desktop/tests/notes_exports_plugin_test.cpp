// The notes plugin's own bodies as the page calls them: the snapshot on
// demand and the exports of one note as markdown, HTML or an image, with the
// destination guard over the application's own directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "app_folder_destinations.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "unlocked_app.hpp"

namespace notes_exports_plugin_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using unlocked_app::kind;

// Sends commands to the notes plugin as JSON text and checks both the answer and what is left on
// disk. The fixture's rig holds the state a test shares between its steps: the temporary
// directory, the unlocked vault and the shell's recorded events. A vault has to be opened before a
// note can be created in it. Locking comes last in the tests that do it, because the exports
// answer VaultNotUnlocked from then on.
std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seconds since the epoch of an RFC 3339 time, by date(1).
std::optional<long long> date_seconds(const std::string& when) {
  // The -d option belongs to GNU date. Where the command fails, the result is empty and the caller
  // leaves out its time check.
  FILE* p = popen(("date -d '" + when + "' +%s").c_str(), "r");
  if (!p) return std::nullopt;
  char buf[64] = {};
  const bool got = fgets(buf, sizeof buf, p) != nullptr;
  // pclose stands first in the condition so that the child is reaped even when nothing was read.
  if (pclose(p) != 0 || !got) return std::nullopt;
  // stoll stops at the newline that date prints; 2024-03-01T10:20:30Z gives 1709288430.
  return std::stoll(buf);
}

class NotesExports : public ::testing::Test {
 protected:
  // The arguments must already be JSON text. Commands of other plugins, such as the lock, go
  // through rig_ directly.
  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return rig_.call_text("notes", std::move(command), std::move(args));
  }

  // A new vault, created and unlocked; its id.
  std::string open_vault() { return rig_.create_and_unlock(); }

  // These paths are spelled out here, so they have to stay in step with where the rig puts the
  // application's directories.
  fs::path data_dir() const { return rig_.tmp / "share/app"; }
  fs::path config_dir() const { return rig_.tmp / "config/app"; }
  fs::path vault_root(const std::string& id) const { return data_dir() / "vaults" / id; }
  // The names of the snapshot files in the vault's snapshots directory.
  std::set<std::string> snapshot_files(const std::string& vault) const {
    std::set<std::string> names;
    // With the error code, a missing snapshots directory yields an empty set instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vault_root(vault) / "snapshots", ec)) {
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    }
    return names;
  }
  std::string create_note(const std::string& text) {
    // The answer is a JSON string, so parsing it strips the quotes from the id. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto created = call("note_create", json{{"plaintext", text}}.dump());
    EXPECT_TRUE(created.ok) << created.json;
    return json::parse(created.json).get<std::string>();
  }

  unlocked_app::UnlockedApp rig_;
};

}  // namespace

TEST_F(NotesExports, SnapshotFlush) {
  const std::string vault = open_vault();
  const std::string note = create_note("# Harbour\n");
  std::string upper = note;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = note;
  std::erase(bare, '-');
  // All three are spellings of an id that exists, so the error shows that ids are neither
  // case-folded, completed with hyphens nor trimmed.
  for (const std::string& bad : {upper, bare, " " + note}) {
    EXPECT_EQ(kind(call("note_snapshot_flush", json{{"noteId", bad}}.dump())), "InvalidNoteId") << bad;
  }
  // A well-formed id of no note: nothing flushed, nothing reported.
  const std::string missing = "0190f3a0-0000-7000-8000-0000000000ff";
  // Drops the events of the set-up. They are not cleared again, so the final check also proves
  // that the successful flushes reported no write failure.
  rig_.shell.clear_events();
  const auto kept = snapshot_files(vault);
  const auto none = call("note_snapshot_flush", json{{"noteId", missing}}.dump());
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "null");
  EXPECT_EQ(snapshot_files(vault), kept);

  // Forced: each of two flushes in a row writes a new snapshot file
  // (retention may thin the older ones out).
  for (int i = 0; i < 2; ++i) {
    const auto before = snapshot_files(vault);
    ASSERT_TRUE(call("note_snapshot_flush", json{{"noteId", note}}.dump()).ok);
    const auto after = snapshot_files(vault);
    // Looks for a name not seen before instead of a larger count: if retention turns {a, b} into
    // {b, c}, the size stays at two but c is new.
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto& n) { return !before.contains(n); })) << i;
  }

  // The snapshot store cannot write: the call still succeeds, and one event
  // carries the id as sent.
  const fs::path snapshots = vault_root(vault) / "snapshots";
  // A regular file takes the directory's place, so nothing can be created below it. Unlike removed
  // permissions, this also stops a test run as root.
  if (fs::exists(snapshots)) fs::rename(snapshots, vault_root(vault) / "snapshots.away");
  std::ofstream(snapshots) << "in the way";
  const auto failed = call("note_snapshot_flush", json{{"noteId", note}}.dump());
  EXPECT_TRUE(failed.ok) << failed.json;
  std::vector<std::string> payloads;
  for (const auto& e : rig_.shell.events()) {
    if (e.event == "snapshot://write-failed") payloads.push_back(e.payload_json);
  }
  // The payload is JSON text, hence the dump, which adds the quotes. Comparing the whole vector
  // requires exactly one such event.
  EXPECT_EQ(payloads, std::vector<std::string>{json(note).dump()});
}

TEST_F(NotesExports, MarkdownAndHtmlExports) {
  const std::string vault = open_vault();
  const std::string text = "---\nupdated: 2024-03-01T10:20:30Z\n---\n# Harbour\n\nfog horn\n";
  const std::string note = create_note(text);
  fs::create_directories(rig_.tmp / "out");
  const fs::path md = rig_.tmp / "out" / "harbour.md";
  const auto args = [&](const fs::path& target, bool overwrite) {
    return json{{"noteId", note}, {"targetPath", target}, {"overwrite", overwrite}}.dump();
  };
  const auto exported = call("note_export_as_markdown", args(md, false));
  ASSERT_TRUE(exported.ok) << exported.json;
  // The front matter is exported along with the body, byte for byte.
  EXPECT_EQ(read_text(md), text);
  if (const auto when = date_seconds("2024-03-01T10:20:30Z")) {
    struct stat st {};
    ASSERT_EQ(::stat(md.c_str(), &st), 0);
    // The file's modification time comes from the note's "updated" field, not from the moment of
    // the export.
    EXPECT_EQ(st.st_mtime, *when);
  }
  EXPECT_EQ(kind(call("note_export_as_markdown", args(md, false))), "TargetAlreadyExists");

  const std::string meta = read_text(vault_root(vault) / "vault.meta");
  // Overwrite is true in both calls, so an existing file cannot be the reason for a refusal; the
  // destination itself must be.
  for (const auto& [name, target] : app_folder_destinations::refused_destinations(
           {data_dir(), *rig_.dirs.log, config_dir(), rig_.tmp / "out", vault_root(vault)}, "harbour.md")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind(call("note_export_as_markdown", args(target, true))), "InvalidDestination");
    EXPECT_EQ(kind(call("note_export_html",
                        json{{"html", "<p>x</p>"}, {"targetPath", target}, {"overwrite", true}}.dump())),
              "InvalidDestination");
  }
  EXPECT_EQ(read_text(vault_root(vault) / "vault.meta"), meta);
  // The target is one that was accepted before and may be overwritten, which leaves the unknown
  // note as the only thing to refuse.
  EXPECT_EQ(kind(call("note_export_as_markdown", json{{"noteId", "0190f3a0-0000-7000-8000-0000000000ff"},
                                                      {"targetPath", md},
                                                      {"overwrite", true}}
                                                     .dump())),
            "NoteNotFound");

  const fs::path html = rig_.tmp / "out" / "harbour.html";
  ASSERT_TRUE(
      call("note_export_html", json{{"html", "<h1>Harbour</h1>"}, {"targetPath", html}, {"overwrite", false}}.dump()).ok);
  EXPECT_EQ(read_text(html), "<h1>Harbour</h1>");

  ASSERT_TRUE(rig_.call_text("vault-unlock", "lock", "{}").ok);
  // This export takes its content from the page and names no note, yet it still needs an unlocked
  // vault.
  EXPECT_EQ(kind(call("note_export_html", json{{"html", "x"}, {"targetPath", html}, {"overwrite", true}}.dump())),
            "VaultNotUnlocked");
  EXPECT_EQ(kind(call("note_export_as_markdown", args(md, true))), "VaultNotUnlocked");
}

// A page-supplied path inside the data directory must not let the image
// export replace a vault file with bytes that merely start like a JPEG.
TEST_F(NotesExports, TheImageExportNeverReplacesTheApplicationsFiles) {
  const std::string vault = open_vault();
  const fs::path meta = vault_root(vault) / "vault.meta";
  const std::string sealed = read_text(meta);
  const json jpeg = json::array({0xFF, 0xD8, 0xFF, 0x00});
  EXPECT_EQ(kind(call("note_image_export", json{{"imageBytes", jpeg}, {"targetPath", meta}, {"overwrite", true}}.dump())),
            "InvalidDestination");
  // The error alone would not show that the file was left untouched, so its bytes are compared as
  // well.
  EXPECT_EQ(read_text(meta), sealed);

  fs::create_directories(rig_.tmp / "out");
  const fs::path image = rig_.tmp / "out" / "note.jpg";
  // The same four bytes are accepted at an ordinary path, which shows that the refusal above was
  // about the destination and not the content.
  ASSERT_TRUE(
      call("note_image_export", json{{"imageBytes", jpeg}, {"targetPath", image}, {"overwrite", false}}.dump()).ok);
  // The explicit length keeps the final zero byte; without it the string would end after three
  // bytes.
  EXPECT_EQ(read_text(image), std::string("\xFF\xD8\xFF\x00", 4));
  EXPECT_EQ(kind(call("note_image_export",
                      json{{"imageBytes", json::array({0x47, 0x49, 0x46})}, {"targetPath", image}, {"overwrite", true}}
                          .dump())),
            "InvalidImage");
  // 256 does not fit in a byte, so the arguments are rejected as such and the answer is not
  // InvalidImage.
  EXPECT_EQ(kind(call("note_image_export",
                      json{{"imageBytes", json::array({256})}, {"targetPath", image}, {"overwrite", true}}.dump())),
            "InvalidArgs");
}

// The exports with attachments as the page calls them: the count written,
// the arguments each needs, and the vault's own folder refused.
TEST_F(NotesExports, ExportsWithAttachments) {
  const std::string vault = open_vault();
  const std::string text = "# Harbour\n\nno attachments\n";
  const std::string note = create_note(text);
  fs::create_directories(rig_.tmp / "out");
  // Returns the JSON object rather than its text, so that a test can add or erase a key before
  // dumping it.
  const auto args = [&](const fs::path& dir, const std::string& name) {
    return json{{"noteId", note}, {"targetDir", dir}, {"noteFilename", name}, {"overwrite", false}};
  };
  const auto md = call("note_export_attachments", args(rig_.tmp / "out", "harbour.md").dump());
  ASSERT_TRUE(md.ok) << md.json;
  // The answer counts attachments only: the note file was written, and the count is still 0.
  EXPECT_EQ(md.json, "0");
  EXPECT_EQ(read_text(rig_.tmp / "out" / "harbour.md"), text);

  auto html_args = args(rig_.tmp / "out", "harbour.html");
  html_args["html"] = "<h1>Harbour</h1>";
  const auto html = call("note_export_html_attachments", html_args.dump());
  ASSERT_TRUE(html.ok) << html.json;
  EXPECT_EQ(html.json, "0");
  EXPECT_EQ(read_text(rig_.tmp / "out" / "harbour.html"), "<h1>Harbour</h1>");

  EXPECT_EQ(kind(call("note_export_attachments", args(rig_.tmp / "out", "harbour.md").dump())), "TargetAlreadyExists");
  // A separator in the name is an error and is not followed into a subfolder.
  EXPECT_EQ(kind(call("note_export_attachments", args(rig_.tmp / "out", "a/b.md").dump())), "InvalidNoteFilename");
  // Overwrite is false here, and the vault's own folder already holds a vault.meta. The answer is
  // still InvalidDestination, so the folder is judged before the existing file.
  for (const fs::path& dir : {vault_root(vault), config_dir(), data_dir()}) {
    EXPECT_EQ(kind(call("note_export_attachments", args(dir, "vault.meta").dump())), "InvalidDestination") << dir;
  }
  // The HTML variant needs its html; the markdown one does without.
  EXPECT_EQ(kind(call("note_export_html_attachments", args(rig_.tmp / "out", "x.html").dump())), "InvalidArgs");
  auto no_dir = args(rig_.tmp / "out", "x.md");
  no_dir.erase("targetDir");
  EXPECT_EQ(kind(call("note_export_attachments", no_dir.dump())), "InvalidArgs");

  ASSERT_TRUE(rig_.call_text("vault-unlock", "lock", "{}").ok);
  EXPECT_EQ(kind(call("note_export_attachments", args(rig_.tmp / "out", "y.md").dump())), "VaultNotUnlocked");
  // These arguments name harbour.html, which exists by now, with overwrite false. The lock is
  // reported ahead of the existing target.
  EXPECT_EQ(kind(call("note_export_html_attachments", html_args.dump())), "VaultNotUnlocked");
}

}  // namespace notes_exports_plugin_test
