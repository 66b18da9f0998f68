// The markdown export end to end over a real fixture vault on disk: the walk,
// publishing and the export command, checked against listings of the
// published tree taken with find(1).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "plugins/export/export_naming.hpp"
#include "plugins/export/export_walk.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/blob.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace markdown_export_test {

namespace {
namespace fs = std::filesystem;
using namespace kelo_core::plugins::export_;
using export_walk::ExportHooks;
using Kind = VaultExportError::Kind;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;

// Built on first use and shared from then on, so the vault files written by the fixture and the
// keys handed to the export come from one key set.
const unlock_fixtures::Vault& keys() {
  static const unlock_fixtures::Vault v;
  return v;
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kAttId = std::string(62, 'c') + "01";
const std::string kLogo = "\x89PNG fake logo bytes";

// The number is zero-padded to 12 digits, so ids sort in the order of n. The result has 36
// characters, which fits buf with its terminator.
std::string note_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01900000-0000-7000-8000-%012d", n);
  return buf;
}

struct Note {
  int id;
  std::string text;
};

// Fixture vault notes, in an order that is not their id order.
std::vector<Note> fixture_notes() {
  // Note 2 stands after note 5 here but has the lower id, so it gets the plain Plan name. Note 4
  // is trashed by a real date and left out, while the value in note 6 is no date and the note
  // counts as kept. The embed appears in two notes but refers to one attachment.
  const std::string embed = "![[att:" + kAttId + "|w=300|h=200|alt=Logo]]";
  return {
      {5, "---\ntitle: plan\nfolder: Work/Projects\n---\nsecond plan\n"},
      {2, "---\ntitle: Plan\nfolder: /Work//Projects/\nupdated: 2024-02-29T10:00:00Z\n---\nfirst " + embed +
              "\n"},
      {3, "no frontmatter " + embed + "\n"},
      {4, "---\ntitle: Old\ntrashed: 2024-01-01T00:00:00Z\n---\ngone\n"},
      {6, "---\ntitle: \"Q: why? . \"\nfolder: Work\ntrashed: not a date\n---\nkept\n"},
  };
}

// Missing parent directories are made first, and an existing file is replaced. The temporary
// stream closes at the end of the statement, so the next reader finds the bytes already written
// out.
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Runs a command and gives its standard output.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

// "<type> <relative path>" per entry, sorted, as find(1) sees the tree.
std::string find_listing(const fs::path& root) {
  // The path comes first for the sort, then awk puts the type in front. LC_ALL=C sorts by bytes:
  // capitals come before small letters, and the tab after a directory's name sorts below a slash,
  // so a directory precedes its contents. Links are listed, not followed. The path is put in
  // single quotes and must hold none.
  return shell("cd '" + root.string() + "' && find . -mindepth 1 -printf '%P\\t%y\\n' | LC_ALL=C sort | awk -F'\\t' '{print $2\" \"$1}'");
}

std::string fixture_text(int n, const std::string& title) {
  return "---\ntitle: " + title + "\n---\n" + (n == 20 ? "one" : "two") + "\n";
}

std::int64_t stat_mtime(const fs::path& p) { return std::stoll(shell("stat -c %Y '" + p.string() + "'")); }

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.set_app_data_dir(tmp_.path() / "data");
    // The vault root is derived from the host's data directory, which therefore has to be set
    // first.
    vault_root_ = *kelo_core::paths::vault_root_for_id_from_host(host_, vault_id_);
    const auto& k = keys();
    write_file(vault_root_ / "vault.meta", k.ntv5);
    for (const auto& n : fixture_notes()) put_note(n);
    // This name is no note id, so the file is neither exported nor counted: the progress total
    // stays 5. Of the snapshot files below, the two with the .kln ending count as excluded and
    // c.txt does not.
    write_file(vault_root_ / "notes" / "not-a-note.kln", text_bytes("x"));
    write_file(vault_root_ / "snapshots" / "a.kln", text_bytes("s"));
    write_file(vault_root_ / "snapshots" / "b.kln", text_bytes("s"));
    write_file(vault_root_ / "snapshots" / "c.txt", text_bytes("s"));

    const protocol::types::AccountNumberHash hash{unlock_fixtures::filled<16>(0x40)};
    const kelo_core::SharedSingletonKey sk(kelo_core::SingletonTier::Owner, k.root_key);
    protocol::prefs::PrefsView prefs;
    // These folders have no note directly in them and must still appear in the export. Empty/Sub
    // also brings its parent Empty, and Drafts sits below a folder that notes use.
    prefs.deliberate_folders = {"Empty/Sub", "Work/Projects/Drafts", "Other"};
    const auto prefs_key = sk.derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::PrefsKey);
    write_file(vault_root_ / "vault.prefs",
               *protocol::prefs::codec::encode_prefs_blob_versioned(protocol::prefs::codec::PrefsVersion::V0_2,
                                                                    prefs_key.span(), hash, prefs));
    protocol::attachments_catalog::AttachmentsCatalog catalog;
    catalog[kAttId].filename = "logo?.png";
    catalog[kAttId].content_type = "image/png";
    const auto cat_key = sk.derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
    write_file(vault_root_ / "vault.attachments",
               *protocol::attachments_catalog::encode_attachments_catalog_versioned(protocol::aead::AadVersion::V0_2, cat_key.span(), hash,
                                                                                    catalog));
    const auto att_id = *kelo::hex::decode_lower<32>(kAttId);
    write_file(vault_root_ / "attachments" / kAttId,
               *protocol::attachment_blob::encode_attachment_blob_versioned(
                   protocol::aead::AadVersion::V0_2, k.items_key, k.binding_id, att_id, text_bytes("image/png"), text_bytes(kLogo)));
    // Just the parent is made. The destination itself must not exist yet, or the export is
    // refused.
    fs::create_directories(tmp_.path() / "out");
    dest_ = tmp_.path() / "out" / "Export";
  }

  // The id goes into the file name and into the encoding alike. Writing an id again replaces that
  // note.
  void put_note(const Note& n) {
    const auto id = *kelo_format::NoteId::parse(note_id(n.id));
    write_file(vault_root_ / "notes" / id.file_name(),
               *protocol::blob::encode_new_note(keys().items_key, keys().binding_id, id.bytes(), text_bytes(n.text)));
  }

  // Built anew for each run, because staging takes its parameters by move; a test may change a
  // field first. The data directory and the vault itself are the places an export may not write
  // to.
  export_walk::StageParams params(std::optional<std::string_view> scope = std::nullopt) const {
    return export_walk::StageParams{
        .vault_root = vault_root_,
        .forbidden_roots = {tmp_.path() / "data", vault_root_},
        .destination = dest_,
        .scope = export_walk::normalize_scope(scope),
        .items_key = kelo_core::Key32(keys().items_key),
        .binding_id = keys().binding_id,
        .singleton_key = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, keys().root_key),
        .root_key_version = protocol::aead::AadVersion::V0_2,
    };
  }

  // Both halves of an export in their required order: staging writes a tree beside the
  // destination, finalizing publishes it. A staging error is passed on as it is. The vault root
  // and keys are given again, since p has been moved from by then.
  kelo::Result<export_walk::VaultExportSummary, VaultExportError> run(const kelo_format::VaultIo& io,
                                                                      const ExportHooks& hooks,
                                                                      export_walk::StageParams p) {
    auto staged = export_walk::stage_export_tree(io, std::move(p), hooks);
    if (!staged) return kelo::err(staged.error());
    return export_walk::finalize_export(io, std::move(*staged), vault_root_, kelo_core::Key32(keys().items_key),
                                        keys().binding_id, hooks);
  }

  // Nothing beside the destination but what the test put there.
  std::string out_listing() const { return find_listing(tmp_.path() / "out"); }

  // Members are destroyed in reverse order: std_io_ goes before the runtime it was built on, and
  // the directory goes last, when no other member is left to use its files.
  testkit::TempDir tmp_;
  kelo_core::testing::FakeHost host_;
  kelo_core::VaultId vault_id_ = *kelo_core::VaultId::parse("01900000-0000-7000-8000-0000000000aa");
  fs::path vault_root_;
  fs::path dest_;
  kelo::runtime::Runtime rt_{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo std_io_{rt_};
};

// Records ticks; cancels once `cancel_at` ticks of `phase` have been seen.
class RecordingExportHooks : public ExportHooks {
 public:
  std::string cancel_phase;
  std::uint32_t cancel_at = 0;
  mutable std::vector<std::string> ticks;
  mutable bool cancelled = false;

  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) const override {
    ticks.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
    // Setting the flag stops nothing by itself; the export ends when it next asks check_cancel.
    // done must match cancel_at exactly.
    if (phase == cancel_phase && done == cancel_at) cancelled = true;
  }
  kelo::Result<void, VaultExportError> check_cancel() const override {
    if (cancelled) return kelo::err(VaultExportError::of(Kind::Cancelled));
    return {};
  }
};

TEST_F(Fixture, ExportsTheVaultTree) {
  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  // Five notes less the trashed one give 4. The 6 folders are Empty, Empty/Sub, Other, Work,
  // Work/Projects and Work/Projects/Drafts; the attachments directory is not among them. The
  // attachment embedded twice counts once.
  EXPECT_EQ(export_walk::vault_export_summary_json(*summary),
            R"({"notes":4,"attachments":1,"folders":6,"excluded_trashed":1,"excluded_snapshots":2,)"
            R"("failed":0,"trashed":0,"snapshots":0})");

  // Plan and plan collide without regard to case, and note 2 goes before note 5, so the latter
  // gets the (1). In note 6 the colon and question mark become underscores and the trailing dot
  // and spaces go, leaving Q_ why_.
  EXPECT_EQ(find_listing(dest_),
            "d Empty\n"
            "d Empty/Sub\n"
            "d Other\n"
            "f Untitled.md\n"
            "d Work\n"
            "d Work/Projects\n"
            "d Work/Projects/Drafts\n"
            "f Work/Projects/Plan.md\n"
            "f Work/Projects/plan (1).md\n"
            "f Work/Q_ why_.md\n"
            "d attachments\n"
            "f attachments/logo_.png\n");
  // The id gives way to the exported file name, and w=300 with h=200 becomes 300x200; alt stays.
  // The frontmatter and the rest of the text must come through unchanged.
  const std::string rewritten = "![[logo_.png|300x200|alt=Logo]]";
  EXPECT_EQ(testkit::read_text(dest_ / "Work/Projects/Plan.md"),
            "---\ntitle: Plan\nfolder: /Work//Projects/\nupdated: 2024-02-29T10:00:00Z\n---\nfirst " + rewritten +
                "\n");
  EXPECT_EQ(testkit::read_text(dest_ / "Work/Projects/plan (1).md"), fixture_notes()[0].text);
  EXPECT_EQ(testkit::read_text(dest_ / "Untitled.md"), "no frontmatter " + rewritten + "\n");
  EXPECT_EQ(testkit::read_text(dest_ / "attachments/logo_.png"), kLogo);
  // The "updated:" instant, as date(1) reads it.
  EXPECT_EQ(stat_mtime(dest_ / "Work/Projects/Plan.md"),
            std::stoll(shell("date -u -d 2024-02-29T10:00:00Z +%s")));
  // The published tree holds decrypted notes, so just the owner may enter it.
  EXPECT_EQ(shell("stat -c %a '" + dest_.string() + "'"), "700\n");
  EXPECT_EQ(shell("cd '" + (tmp_.path() / "out").string() + "' && find . -mindepth 1 -maxdepth 1 -printf '%P\\n'"),
            "Export\n");
  // Progress covers the notes looked at, not those written, so the trashed note ticks as well.
  EXPECT_EQ(hooks.ticks, (std::vector<std::string>{"notes 1/5", "notes 2/5", "notes 3/5", "notes 4/5",
                                                   "notes 5/5", "attachments 1/1"}));
}

TEST_F(Fixture, ScopeExportsOneFolder) {
  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params("/Work//Projects/"));
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  // The scoped folder becomes the root of the export: Work/Projects/Drafts turns into Drafts. The
  // extra slashes in the scope make no difference.
  EXPECT_EQ(find_listing(dest_),
            "d Drafts\n"
            "f Plan.md\n"
            "d attachments\n"
            "f attachments/logo_.png\n"
            "f plan (1).md\n");
  EXPECT_EQ(summary->notes, 2u);
  EXPECT_EQ(summary->folders, 1u);
  // The trashed note has no folder, so it is out of scope and not counted as excluded.
  EXPECT_EQ(summary->excluded_trashed, 0u);
  // Notes out of scope are still ticked.
  EXPECT_EQ(hooks.ticks.size(), 6u);
}

TEST_F(Fixture, NameCollisionsFollowNoteIdOrder) {
  // Same folder, names that collide by ASCII case and by Unicode composition;
  // an attachment file name colliding with an earlier one; a title that
  // sanitises to nothing.
  for (const auto& n : fixture_notes()) fs::remove(vault_root_ / "notes" / (note_id(n.id) + ".kln"));
  put_note({10, "---\ntitle: Caf\xc3\xa9\n---\n"});
  put_note({11, "---\ntitle: Cafe\xcc\x81\n---\n"});
  put_note({12, "---\ntitle: caf\xc3\xa9\n---\n"});
  put_note({13, "---\ntitle: ' ? '\n---\n"});
  put_note({14, "---\ntitle: Untitled\n---\n"});
  put_note({15, "---\ntitle: \"   \"\n---\n"});
  put_note({16, "---\ntitle: x\nfolder: \"Attachments\"\n---\n"});
  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  // Notes 10, 11 and 12 share one name once case and composition are set aside, so they get no
  // suffix, (1) and (2) in id order, each in its own spelling. A title of just a question mark
  // becomes _, while the blank title of 15 falls back to Untitled and collides with 14. No note
  // embeds the attachment, so note 16's folder has no rival.
  EXPECT_EQ(find_listing(dest_),
            "d Attachments\n"
            "f Attachments/x.md\n"
            "f Cafe\xcc\x81 (1).md\n"
            "f Caf\xc3\xa9.md\n"
            "d Empty\n"
            "d Empty/Sub\n"
            "d Other\n"
            "f Untitled (1).md\n"
            "f Untitled.md\n"
            "d Work\n"
            "d Work/Projects\n"
            "d Work/Projects/Drafts\n"
            "f _.md\n"
            "f caf\xc3\xa9 (2).md\n");
}

TEST_F(Fixture, NotesAreNamedByTheTitleTheRestOfTheProgramShows) {
  // A frontmatter title, else the first level-one heading: the names the
  // note list shows, so a [[link]] by title finds the exported file.
  for (const auto& n : fixture_notes()) fs::remove(vault_root_ / "notes" / (note_id(n.id) + ".kln"));
  // A heading needs one # and a space, so 34 has none and 35 has an empty one; both become
  // Untitled. In 32 the second-level heading is passed over. The blank title in 33 counts as
  // missing, so its heading is used, trimmed to In Work.
  const std::vector<Note> notes = {
      {30, "# Beta\nsee [[Alpha]]\n"},
      {31, "---\ntitle: Alpha\n---\n# Not the title\nsee [[Beta]]\n"},
      {32, "intro\n## Second level\n# Gamma: the third?\n"},
      {33, "---\ntitle: \"  \"\nfolder: Work\n---\n#   In Work  \n"},
      {34, "#NoSpace\n## Only second level\n"},
      {35, "# \t \n"},
  };
  for (const auto& n : notes) put_note(n);
  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  EXPECT_EQ(find_listing(dest_),
            "f Alpha.md\n"
            "f Beta.md\n"
            "d Empty\n"
            "d Empty/Sub\n"
            "f Gamma_ the third_.md\n"
            "d Other\n"
            "f Untitled (1).md\n"
            "f Untitled.md\n"
            "d Work\n"
            "f Work/In Work.md\n"
            "d Work/Projects\n"
            "d Work/Projects/Drafts\n");
  EXPECT_EQ(testkit::read_text(dest_ / "Beta.md"), notes[0].text);
  EXPECT_EQ(testkit::read_text(dest_ / "Alpha.md"), notes[1].text);
}

TEST_F(Fixture, LongNamesAndFoldersNamedLikeNoteFiles) {
  // Name components past the file system's 255 bytes are shortened on a
  // character boundary before de-duplicating; a folder and a note file never
  // share a name, whichever comes first.
  for (const auto& n : fixture_notes()) fs::remove(vault_root_ / "notes" / (note_id(n.id) + ".kln"));
  const std::string long_ascii(300, 'a');
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\xe6\xbc\xa2";  // 270 bytes
  put_note({20, "---\ntitle: " + long_ascii + "\n---\none\n"});
  put_note({21, "---\ntitle: " + long_ascii + "\n---\ntwo\n"});
  put_note({22, "---\ntitle: " + cjk + "\n---\ncjk\n"});
  put_note({23, "---\ntitle: Plan\n---\nfile first\n"});
  put_note({24, "---\ntitle: x\nfolder: Plan.md\n---\nin the folder\n"});
  put_note({25, "---\ntitle: y\nfolder: notes.MD\n---\nfolder first\n"});
  put_note({26, "---\ntitle: Notes\n---\nfile second\n"});
  put_note({27, "---\ntitle: z\nfolder: " + std::string(300, 'b') + "/" + cjk + "\n---\ndeep\n"});
  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  EXPECT_EQ(summary->notes, 8u);

  std::string cjk84;
  for (int i = 0; i < 84; ++i) cjk84 += "\xe6\xbc\xa2";  // 252 bytes: with ".md", 255
  const std::string a252(252, 'a');
  // The suffix with its ending, a space and then (1).md, takes 7 bytes, and 255 - 7 = 248.
  const std::string a248(248, 'a');
  EXPECT_EQ(testkit::read_text(dest_ / (a252 + ".md")), fixture_text(20, long_ascii));
  EXPECT_EQ(testkit::read_text(dest_ / (a248 + " (1).md")), fixture_text(21, long_ascii));
  EXPECT_EQ(testkit::read_text(dest_ / (cjk84 + ".md")), "---\ntitle: " + cjk + "\n---\ncjk\n");
  // The folder keeps its name even though note 23 comes before the note that needs it; the file is
  // the one to move aside. The match ignores case, so notes.MD also pushes Notes.md to Notes
  // (1).md.
  EXPECT_EQ(testkit::read_text(dest_ / "Plan (1).md"), "---\ntitle: Plan\n---\nfile first\n");
  EXPECT_EQ(testkit::read_text(dest_ / "Plan.md/x.md"), "---\ntitle: x\nfolder: Plan.md\n---\nin the folder\n");
  EXPECT_EQ(testkit::read_text(dest_ / "notes.MD/y.md"), "---\ntitle: y\nfolder: notes.MD\n---\nfolder first\n");
  EXPECT_EQ(testkit::read_text(dest_ / "Notes (1).md"), "---\ntitle: Notes\n---\nfile second\n");
  // A folder has no ending to reserve, so the full 255 bytes go to the name: 85 characters, not
  // 84.
  std::string cjk85;
  for (int i = 0; i < 85; ++i) cjk85 += "\xe6\xbc\xa2";  // 255 bytes
  EXPECT_TRUE(fs::is_regular_file(dest_ / std::string(255, 'b') / cjk85 / "z.md"));
  EXPECT_TRUE(fs::is_directory(dest_ / "Plan.md"));
  EXPECT_FALSE(fs::exists(dest_ / "Notes.md"));
}

TEST_F(Fixture, FoldersAndAttachmentFilesNeverShareAName) {
  // Both orders: a folder named like an attachment file already placed, and
  // an attachment file named like a folder already made.
  const std::string embed = "![[att:" + kAttId + "]]";
  for (const bool attachment_first : {true, false}) {
    SCOPED_TRACE(attachment_first ? "attachment first" : "folder first");
    // Drops the notes written so far and, in the second round, the first round's export, as an
    // existing destination is refused.
    fs::remove_all(vault_root_ / "notes");
    fs::remove_all(dest_);
    // Notes are handled in id order, so swapping 40 and 41 decides whether the attachment or the
    // folder claims the name first.
    put_note({attachment_first ? 40 : 41, "---\ntitle: a\n---\n" + embed + "\n"});
    put_note({attachment_first ? 41 : 40, "---\ntitle: b\nfolder: attachments/LOGO_.png\n---\nin the folder\n"});
    put_note({42, "---\ntitle: c\nfolder: attachments/LOGO_.png/deeper\n---\ndeeper\n"});
    RecordingExportHooks hooks;
    auto summary = run(std_io_, hooks, params());
    ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
    // Here the first to come keeps its name and the later one gets (1) before its ending.
    // logo_.png and LOGO_.png differ in case alone, which is enough to collide.
    const std::string file = attachment_first ? "logo_.png" : "logo_ (1).png";
    const std::string folder = attachment_first ? "LOGO_ (1).png" : "LOGO_.png";
    EXPECT_EQ(testkit::read_text(dest_ / "attachments" / file), kLogo);
    EXPECT_EQ(testkit::read_text(dest_ / "a.md"), "---\ntitle: a\n---\n![[" + file + "]]\n");
    EXPECT_EQ(testkit::read_text(dest_ / "attachments" / folder / "b.md"),
              "---\ntitle: b\nfolder: attachments/LOGO_.png\n---\nin the folder\n");
    // Note 42 spells its folder path with the name as first given, yet must land below the folder
    // as renamed, beside b.md and not in a second LOGO_.png.
    EXPECT_TRUE(fs::is_regular_file(dest_ / "attachments" / folder / "deeper" / "c.md"));
  }
}

TEST(ExportNaming, ShortenComponent) {
  const std::string e3 = "\xe6\xbc\xa2";
  // max counts bytes and includes the ending. With 8, .md leaves 5 bytes, which fit ab and one
  // 3-byte character; with 7 there are 4, so the character goes as a whole and ab.md has 5 bytes.
  // In the last row an ending of 301 bytes exceeds half of 10, so the name is cut plainly.
  struct Case {
    std::string name;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short.md", 255, "short.md"},
      {std::string(300, 'a') + ".md", 255, std::string(252, 'a') + ".md"},
      {"ab" + e3 + e3 + ".md", 8, "ab" + e3 + ".md"},   // never half a character
      {"ab" + e3 + ".md", 7, "ab.md"},
      {"." + std::string(300, 'a'), 10, "." + std::string(9, 'a')},  // a leading dot is no extension
      {"a." + std::string(300, 'x'), 10, "a." + std::string(8, 'x')},  // nor is one longer than half the room
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_naming::shorten_component(c.name, c.max), c.want) << c.name;
  }
  // A cut at 255 bytes alone would leave a space at the end, so trailing spaces and dots must be
  // gone from the final name. In the next check the ? turns into _ and fills byte 255, and the x
  // is cut off.
  EXPECT_EQ(export_naming::sanitize_export_component(std::string(254, 'f') + " . .", "_"), std::string(254, 'f'));
  EXPECT_EQ(export_naming::sanitize_export_component(std::string(254, 'f') + "?x", "_"), std::string(254, 'f') + "_");
  // The suffix of a de-duplicated long name is never cut.
  const std::unordered_set<std::string> taken{std::string(252, 'a') + ".md"};
  EXPECT_EQ(*export_walk::pick_deduped(taken, std::string(300, 'b') + ".md"), std::string(252, 'b') + ".md");
  EXPECT_EQ(*export_walk::pick_deduped(taken, std::string(300, 'a') + ".md"), std::string(248, 'a') + " (1).md");
}

TEST(PickDeduped, GivesUpPastTheCap) {
  // The set holds names in lower case, while the result keeps the spelling asked for. With plan.md
  // and the suffixes 1 to 9998 taken, 9999 is the last one tried; once it is taken too, the call
  // fails instead of searching on.
  std::unordered_set<std::string> taken{"plan.md"};
  for (std::uint32_t n = 1; n <= 9998; ++n) taken.insert("plan (" + std::to_string(n) + ").md");
  EXPECT_EQ(*export_walk::pick_deduped(taken, "Plan.md"), "Plan (9999).md");
  taken.insert("plan (9999).md");
  EXPECT_EQ(export_walk::pick_deduped(taken, "PLAN.md").error(), VaultExportError::io_error(IoFailureKind::Other));
}

TEST(ExportWalkHelpers, ScopeStagingAndFolderChain) {
  EXPECT_EQ(export_walk::normalize_scope(std::nullopt), std::nullopt);
  // A scope without a non-empty component means the whole vault, the same as none given. Spaces
  // within a component stay.
  EXPECT_EQ(export_walk::normalize_scope("///"), std::nullopt);
  EXPECT_EQ(export_walk::normalize_scope(""), std::nullopt);
  EXPECT_EQ(export_walk::normalize_scope("/ a //B/"), (std::vector<std::string>{" a ", "B"}));
  const std::string pid = std::to_string(::getpid());
  // The staging directory lies beside the destination and carries this process's pid. A trailing
  // slash is ignored; a relative path or one that is not UTF-8 has no staging name.
  EXPECT_EQ(export_walk::staging_sibling("/home/u/Export"), fs::path("/home/u/Export.staging-" + pid));
  EXPECT_EQ(export_walk::staging_sibling("/home/u/Export/"), fs::path("/home/u/Export.staging-" + pid));
  EXPECT_EQ(export_walk::staging_sibling("Export"), std::nullopt);
  EXPECT_EQ(export_walk::staging_sibling("/home/u/\xff"), std::nullopt);
  std::set<std::string> folders;
  // Recording a/b/c adds its ancestors a and a/b as well, and returns the joined path. An empty
  // chain adds nothing.
  EXPECT_EQ(export_walk::record_dir_chain(folders, {"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(export_walk::record_dir_chain(folders, {}), "");
  EXPECT_EQ(folders, (std::set<std::string>{"a", "a/b", "a/b/c"}));
}

TEST_F(Fixture, DestinationGuard) {
  // Both links lie in an allowed place but lead into a forbidden one, so the guard must judge the
  // resolved parent, not the spelling of the path. The dangling link occupies its name although
  // its target does not exist.
  fs::create_directory_symlink(vault_root_, tmp_.path() / "out" / "into-vault");
  fs::create_directory_symlink(tmp_.path() / "data", tmp_.path() / "out" / "into-data");
  fs::create_symlink(tmp_.path() / "nowhere", tmp_.path() / "out" / "dangling");
  fs::create_directories(tmp_.path() / "out" / "taken");
  fs::create_directories(vault_root_.parent_path() / (vault_root_.filename().string() + "-exports"));
  struct Case {
    fs::path dest;
    std::optional<Kind> want;
  } cases[] = {
      {tmp_.path() / "out" / "taken", Kind::DestinationAlreadyExists},
      {tmp_.path() / "out" / "dangling", Kind::DestinationAlreadyExists},
      {vault_root_ / "export", Kind::DestinationNotAllowed},
      {vault_root_ / "notes" / "export", Kind::DestinationNotAllowed},
      {tmp_.path() / "data" / "export", Kind::DestinationNotAllowed},
      {tmp_.path() / "out" / "into-vault" / "export", Kind::DestinationNotAllowed},
      {tmp_.path() / "out" / "into-data" / "export", Kind::DestinationNotAllowed},
      {tmp_.path() / "out" / "missing" / "export", Kind::InvalidDestination},
      {"export", Kind::InvalidDestination},
      {tmp_.path() / "out" / "\xff", Kind::InvalidDestination},
      {tmp_.path() / "out" / "fresh", std::nullopt},
  };
  for (const auto& c : cases) {
    // Listing the whole temporary tree, not just out, shows that a refusal adds nothing to the
    // vault or data directory either.
    const std::string before = find_listing(tmp_.path());
    auto p = params();
    p.destination = c.dest;
    RecordingExportHooks hooks;
    auto staged = export_walk::stage_export_tree(std_io_, std::move(p), hooks);
    if (!c.want) {
      ASSERT_TRUE(staged) << c.dest;
      // Nothing finalizes this tree, so its staging directory is removed by hand.
      export_walk::remove_staging(staged->staging_dir);
      continue;
    }
    ASSERT_FALSE(staged) << c.dest;
    EXPECT_EQ(staged.error(), VaultExportError::of(*c.want)) << c.dest;
    EXPECT_EQ(find_listing(tmp_.path()), before) << c.dest;
  }
  // A vault root without a regular vault.meta.
  auto p = params();
  p.vault_root = tmp_.path() / "out";
  RecordingExportHooks hooks;
  EXPECT_EQ(export_walk::stage_export_tree(std_io_, std::move(p), hooks).error(),
            VaultExportError::of(Kind::VaultNotFound));
}

TEST_F(Fixture, FailuresLeaveNothingBesideTheDestination) {
  const fs::path note2 = vault_root_ / "notes" / (note_id(2) + ".kln");
  const fs::path note3 = vault_root_ / "notes" / (note_id(3) + ".kln");
  // arrange sets up one fault or cancel point before the run. A missing catalog or blob is
  // reported as AttachmentMissing, because notes 2 and 3 embed the attachment; other read failures
  // keep their own I/O kind. For the cancel at attachment 1, the last tick sets the flag, so the
  // export has to check once more after it.
  struct Case {
    const char* name;
    std::function<void(FaultyVaultIo&, RecordingExportHooks&)> arrange;
    VaultExportError want;
  } cases[] = {
      {"note read refused", [&](auto& io, auto&) { io.fail_on(Op::Read, note3, IoFailureKind::PermissionDenied); },
       VaultExportError::io_error(IoFailureKind::PermissionDenied)},
      {"notes listing fails", [&](auto& io, auto&) { io.fail_on(Op::ReadDir, vault_root_ / "notes", IoFailureKind::Other); },
       VaultExportError::io_error(IoFailureKind::Other)},
      {"snapshots listing fails",
       [&](auto& io, auto&) { io.fail_on(Op::ReadDir, vault_root_ / "snapshots", IoFailureKind::Other); },
       VaultExportError::io_error(IoFailureKind::Other)},
      {"catalog unreadable",
       [&](auto& io, auto&) { io.fail_on(Op::Read, vault_root_ / "vault.attachments", IoFailureKind::Other); },
       VaultExportError::io_error(IoFailureKind::Other)},
      {"catalog missing",
       [&](auto& io, auto&) { io.fail_on(Op::Read, vault_root_ / "vault.attachments", IoFailureKind::NotFound); },
       VaultExportError::of(Kind::AttachmentMissing)},
      {"blob gone",
       [&](auto& io, auto&) { io.fail_on(Op::Read, vault_root_ / "attachments" / kAttId, IoFailureKind::NotFound); },
       VaultExportError::of(Kind::AttachmentMissing)},
      {"blob unreadable",
       [&](auto& io, auto&) { io.fail_on(Op::Read, vault_root_ / "attachments" / kAttId, IoFailureKind::NoSpace); },
       VaultExportError::io_error(IoFailureKind::NoSpace)},
      {"vault.meta unreadable",
       [&](auto& io, auto&) { io.fail_on(Op::Read, vault_root_ / "vault.meta", IoFailureKind::Other); },
       VaultExportError::io_error(IoFailureKind::Other)},
      {"cancel mid-walk", [&](auto&, auto& hooks) { hooks.cancel_phase = "notes", hooks.cancel_at = 2; },
       VaultExportError::of(Kind::Cancelled)},
      {"cancel while copying attachments",
       [&](auto&, auto& hooks) { hooks.cancel_phase = "attachments", hooks.cancel_at = 1; },
       VaultExportError::of(Kind::Cancelled)},
  };
  for (auto& c : cases) {
    FaultyVaultIo io(std_io_);
    RecordingExportHooks hooks;
    c.arrange(io, hooks);
    auto summary = run(io, hooks, params());
    ASSERT_FALSE(summary) << c.name;
    EXPECT_EQ(summary.error(), c.want) << c.name;
    EXPECT_EQ(out_listing(), "") << c.name;
  }

  // A note that does not open under the vault's keys, and one that is not UTF-8.
  std::filesystem::copy_file(note2, note3, fs::copy_options::overwrite_existing);
  // Note 2's blob now lies under note 3's file name. The key is right, but the blob was encoded
  // with note 2's id, so it does not open.
  RecordingExportHooks hooks;
  EXPECT_EQ(run(std_io_, hooks, params()).error(), VaultExportError::of(Kind::CannotDecrypt));
  // This text is encrypted properly and overwrites the copied blob, so decryption succeeds and the
  // UTF-8 check is what fails.
  put_note({3, "bad \xff utf-8"});
  EXPECT_EQ(run(std_io_, hooks, params()).error(), VaultExportError::of(Kind::InvalidPlaintextEncoding));
  EXPECT_EQ(out_listing(), "");
}

TEST_F(Fixture, CrashBeforePublishingLeavesThePreviousExportIntact) {
  RecordingExportHooks hooks;
  ASSERT_TRUE(run(std_io_, hooks, params()));
  const std::string published = find_listing(dest_);
  const std::string plan = testkit::read_text(dest_ / "Work/Projects/Plan.md");

  // A second export to the same place is refused and changes nothing.
  EXPECT_EQ(run(std_io_, hooks, params()).error(), VaultExportError::of(Kind::DestinationAlreadyExists));

  // Staged into a new destination, then the process dies before publishing:
  // the new destination never appears and the earlier export is untouched.
  auto p = params();
  p.destination = tmp_.path() / "out" / "Second";
  // Stopping after this call stands for the crash: the notes lie in the staging directory, and the
  // name Second is created by publishing alone.
  auto staged = export_walk::stage_export_tree(std_io_, std::move(p), hooks);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(fs::exists(tmp_.path() / "out" / "Second"));
  EXPECT_EQ(find_listing(dest_), published);
  EXPECT_EQ(testkit::read_text(dest_ / "Work/Projects/Plan.md"), plan);
  // Publishing that fails at its last step leaves no trace either.
  FaultyVaultIo io(std_io_);
  // Finalizing reads the attachment blob, so this fault hits after the notes were staged. The
  // check for Second also covers the staging directory, whose name starts with it.
  io.fail_on(Op::Read, vault_root_ / "attachments" / kAttId, IoFailureKind::Other);
  EXPECT_FALSE(export_walk::finalize_export(io, std::move(*staged), vault_root_, kelo_core::Key32(keys().items_key),
                                            keys().binding_id, hooks));
  EXPECT_EQ(out_listing().find("Second"), std::string::npos);
  EXPECT_EQ(find_listing(dest_), published);
}

// A pid no process has any more.
pid_t dead_pid() {
  // The child leaves through _exit, which runs no exit handlers and flushes no copied stdio
  // buffers. The parent reaps it with waitpid, as a zombie would still hold its pid.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(Fixture, StagingNoWriterHoldsIsRemovedFirst) {
  // Whether a staging directory is live is the writer's lock alone, never
  // what its pid or times suggest.
  const fs::path out = tmp_.path() / "out";
  const auto staging = [&](auto pid) { return out / ("Export.staging-" + std::to_string(pid)); };
  // Decrypted notes of an export whose process died; a link inside points
  // out of it, and what it points at stays.
  const fs::path outside = tmp_.path() / "outside.txt";
  testkit::put_file(outside, "not the export's");
  const fs::path dead = staging(dead_pid());
  fs::create_directories(dead / "Work");
  testkit::put_file(dead / "Work" / "Plan.md", "decrypted");
  fs::create_symlink(outside, dead / "Work" / "link");
  // Named after running processes, modified just now, yet nobody writes
  // there: this process's own pid (its next export needs the name) and its
  // parent's.
  const fs::path own = staging(::getpid());
  fs::create_directories(own);
  testkit::put_file(own / "old.md", "decrypted");
  const fs::path parents = staging(::getppid());
  fs::create_directories(parents);
  // A running export whose pid means nothing here (another pid namespace),
  // its directory last modified a day "ahead" of a clock set back.
  const fs::path running = staging(dead_pid());
  fs::create_directories(running);
  testkit::put_file(running / "busy.md", "in progress");
  fs::last_write_time(running, fs::file_time_type::clock::now() + std::chrono::hours(24));
  // flock locks belong to an open file description, so this one also stands against another open
  // of the directory within the same process, which is how the export below meets it. The lock
  // lasts as long as writer holds the descriptor.
  auto writer = std::make_unique<kelo_format::fs_walk::Fd>(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer->get(), LOCK_EX | LOCK_NB), 0);
  // Names that only look alike, and a link carrying the right name.
  const pid_t gone = dead_pid();
  // In turn: text after the pid, another destination's name, a pid with a leading zero, and no pid
  // at all. Staging for this destination would produce none of them, so they stay.
  const std::vector<fs::path> kept = {out / ("Export.staging-" + std::to_string(gone) + "x"),
                                      out / ("Other.staging-" + std::to_string(gone)), out / "Export.staging-0123",
                                      out / "Export.staging-"};
  for (const auto& k : kept) fs::create_directories(k);
  fs::create_directories(tmp_.path() / "target");
  testkit::put_file(tmp_.path() / "target" / "t.md", "target");
  const fs::path linked = staging(dead_pid());
  fs::create_directory_symlink(tmp_.path() / "target", linked);

  RecordingExportHooks hooks;
  auto summary = run(std_io_, hooks, params());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  EXPECT_FALSE(fs::exists(dead));
  // own bears the very name this export needed, so the leftover old.md had to go before staging
  // began.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(parents));
  EXPECT_EQ(testkit::read_text(outside), "not the export's");
  EXPECT_EQ(testkit::read_text(running / "busy.md"), "in progress");
  for (const auto& k : kept) EXPECT_TRUE(fs::is_directory(k)) << k;
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(testkit::read_text(tmp_.path() / "target" / "t.md"), "target");
  EXPECT_TRUE(fs::exists(dest_ / "Work/Projects/Plan.md"));
  // The export let go of its own lock once published: nothing of it is live.
  EXPECT_EQ(export_walk::sweep_stale_staging(dest_), 0u);
  EXPECT_TRUE(fs::is_directory(running));
  // Once its writer is gone, the running export's directory goes too.
  writer.reset();
  // Destroying writer closed the descriptor and with it the lock, so the same directory that
  // counted 0 above now counts 1.
  EXPECT_EQ(export_walk::sweep_stale_staging(dest_), 1u);
  EXPECT_FALSE(fs::exists(running));
}

// The export command over a real session state.
class Command : public Fixture {
 protected:
  kelo_core::CommandEnv env() { return env_on(host_); }
  kelo_core::CommandEnv env_on(const kelo_core::HostCtx& host) { return {rt_, state_, host, std_io_, hooks_, &states_}; }
  void unlock() {
    kelo_core::UnlockedVault u;
    u.items_key = kelo_core::Key32(keys().items_key);
    u.binding_id = keys().binding_id;
    u.root_key = kelo_core::Key32(keys().root_key);
    state_.set_unlocked_locking_others(vault_id_, std::move(u), state_.lock_ticket());
  }
  commands::ExportArgs args() const { return {std::nullopt, dest_.string(), std::nullopt}; }

  kelo_core::VaultRuntimeState state_;
  kelo_core::NoopHooks hooks_;
  std::shared_ptr<commands::ExportRuntime> exports_ = std::make_shared<commands::ExportRuntime>();
  // exports_ has to be declared before this member, as the initialiser copies it. Both then share
  // one ExportRuntime, so a test sees the cancel flag the command uses.
  kelo_core::CoreStates states_ = [this] {
    kelo_core::CoreStates s;
    s.exports = exports_;
    return s;
  }();
};

TEST_F(Command, ExportsAndReportsProgress) {
  EXPECT_EQ(commands::vault_export_markdown(env(), args()).error(), VaultExportError::of(Kind::VaultNotUnlocked));
  unlock();
  // A cancel requested while no export runs does not stop the next one.
  commands::vault_export_cancel(&states_);
  auto summary = commands::vault_export_markdown(env(), args());
  ASSERT_TRUE(summary) << vault_export_error_kind(summary.error());
  EXPECT_EQ(summary->notes, 4u);
  std::vector<std::string> events;
  for (const auto& e : host_.events_named(commands::kProgressEvent)) events.push_back(e.payload.to_json_text());
  // Fewer events than ticks: of the five note ticks the first and the last are sent on, and the
  // single attachment tick is both.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"done":1,"total":5,"phase":"notes"})",
                                              R"({"done":5,"total":5,"phase":"notes"})",
                                              R"({"done":1,"total":1,"phase":"attachments"})"}));
  EXPECT_TRUE(fs::exists(dest_ / "Untitled.md"));
}

TEST_F(Command, OneExportAtATime) {
  unlock();
  {
    // Holding the permit stands in for a running export. It is released at the end of the block.
    auto held = state_.auth_permit().try_acquire();
    commands::vault_export_cancel(&states_);
    EXPECT_EQ(commands::vault_export_markdown(env(), args()).error(),
              VaultExportError::of(Kind::AuthOperationInProgress));
    // The refused export leaves the running one's cancel request alone.
    EXPECT_TRUE(exports_->cancel.load());
  }
  // The cancel flag is still set here, so the run has to clear it on starting, once it has the
  // permit.
  EXPECT_TRUE(commands::vault_export_markdown(env(), args()));
}

TEST_F(Command, RefusesTheAppDataDirectory) {
  unlock();
  fs::create_directory_symlink(tmp_.path() / "data", tmp_.path() / "out" / "data-link");
  auto a = args();
  a.destination = (tmp_.path() / "out" / "data-link" / "Export").string();
  EXPECT_EQ(commands::vault_export_markdown(env(), a).error(), VaultExportError::of(Kind::DestinationNotAllowed));
  // Without a data directory the command cannot tell which place is forbidden, so it fails rather
  // than export.
  host_.set_app_data_dir(std::nullopt);
  EXPECT_EQ(commands::vault_export_markdown(env(), args()).error(), VaultExportError::io_error(IoFailureKind::Other));
}

// A host that looks at the slot map whenever the export reports progress.
class PeekingHost : public kelo_core::testing::FakeHost {
 public:
  // Not owned, and it must be set before the first event, since emit reads through it.
  const kelo_core::VaultRuntimeState* state = nullptr;
  mutable std::vector<std::optional<kelo_core::VaultId>> seen;
  void emit(std::string_view event, kelo_core::EventPayload payload) const override {
    // Looks from inside the export's own call, while the walk is under way, then passes the event
    // on to the recording base.
    seen.push_back(state->active_vault_id_now());
    FakeHost::emit(event, std::move(payload));
  }
};

TEST_F(Command, SlotMapStaysReadableDuringTheWalk) {
  unlock();
  PeekingHost host;
  host.set_app_data_dir(tmp_.path() / "data");
  host.state = &state_;
  ASSERT_TRUE(commands::vault_export_markdown(env_on(host), args()));
  // active_vault_id_now gives none while a writer holds the slot map.
  ASSERT_FALSE(host.seen.empty());
  for (const auto& id : host.seen) EXPECT_EQ(id, vault_id_);
}

TEST(VaultExportError, Json) {
  // The Io kind carries a detail naming the failure; Cancelled has none and leaves the key out.
  EXPECT_EQ(vault_export_error_json(VaultExportError::io_error(IoFailureKind::NoSpace)),
            R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(vault_export_error_json(VaultExportError::of(Kind::Cancelled)), R"({"kind":"Cancelled"})");
}

}  // namespace

}  // namespace markdown_export_test
