// One note exported with its attachments into a folder: collision-free
// names, rewritten references, the refusals in their order, the destination
// guard, and the rollback of a failed write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#include "attachment_rig.hpp"
#include "kelo_core/notes.hpp"
#include "plugins/export/note_export_commands.hpp"

namespace note_export_attachments_test {
namespace {

namespace fs = std::filesystem;
namespace ex = kelo_core::plugins::notes::note_export_attachments;
using attachment_rig::Rig;
using K = ex::NoteExportAttachmentsErrorKind;

// A version 7 id, as the 7 opening its third group shows; the refusals below expect the same id
// with a 4 there to be rejected.
const kelo_format::NoteId kNote = *kelo_format::NoteId::parse("0190f3a0-0000-7000-8000-000000000011");
// Defined after kNote because it is built from it, and variables of one file are initialised in
// order of definition.
const std::string kNoteText = kNote.to_string();

// The Markdown form of a reference; an export turns it into "![[name]]" with the name of the
// written file.
std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

// The names of the entries directly in `dir`.
std::set<std::string> entries_of(const fs::path& dir) {
  // The iterator also lists folders and dangling links, so comparing two of these sets catches any
  // entry added or removed, whatever its type.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Adds a destination folder and a growing catalogue to the shared rig, and wraps both export calls
// so that a test spells out just the arguments it cares about.
struct ExportRig : Rig {
  attachment_rig::catalog::AttachmentsCatalog cat;
  fs::path out = tmp / "out";
  ExportRig() {
    fs::create_directories(out);
    fs::create_directories(tmp / "logs");
    // The host has to know the log folder, because the guard refuses an export when a protected
    // directory has no known path.
    host.set_app_log_dir(tmp / "logs");
  }
  // A catalogued attachment under `name`; its id.
  std::string attach(std::string_view content, std::string_view name) {
    // The entry is made first and named afterwards, then the whole catalogue is written again, so
    // attachments from earlier calls stay in it. Entries are keyed by id, which lets two of them
    // share a file name.
    auto id = add(content, "application/octet-stream", cat);
    cat[id].filename = std::string(name);
    put_catalog(cat);
    return id;
  }
  kelo::Result<std::uint64_t, ex::NoteExportAttachmentsError> markdown(std::string_view filename = "note.md",
                                                                       bool overwrite = false,
                                                                       const fs::path& dir = {},
                                                                       std::string_view note = kNoteText,
                                                                       const ex::ExportFileOps& ops = {}) {
    // An empty `dir` stands for the rig's own `out`, so table rows can leave the folder blank.
    return ex::note_export_attachments_common(rt, host, disk, state, note, dir.empty() ? out : dir, filename,
                                              overwrite, {}, ops);
  }
  kelo::Result<std::uint64_t, ex::NoteExportAttachmentsError> html(std::string_view text,
                                                                   std::string_view filename = "note.html") {
    // The page text is passed in by the caller instead of being read from the vault, and
    // overwriting is off.
    return ex::note_export_html_attachments(rt, host, disk, state, kNoteText, kelo::SecretString(text), out,
                                            filename, false);
  }
};

}  // namespace

// Each attachment is written once under a name no other file of the folder
// has; the note's embeds point at those names, and the note's time is its
// "updated:".
TEST(NoteExportAttachments, MarkdownWithItsAttachments) {
  ExportRig rig;
  const auto first = rig.attach("first scan", "scan.pdf");
  const auto second = rig.attach("second scan", "scan.pdf");
  const std::string upper = [&] {
    std::string s = first;
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  // Holds four lower-case embeds of two attachments, plus one with an upper-case id that is not a
  // reference and has to come out unchanged.
  const std::string text = "---\nupdated: 2024-03-01T10:20:30Z\n---\n# Scans\n" + embed(first) + "\n" +
                           embed(second) + " and again " + embed(first) + "\n" + embed(first) + "\n![[att:" +
                           upper + "]]\n";
  rig.put_note(kNote, text);

  const auto exported = rig.markdown();
  ASSERT_TRUE(exported) << ex::to_string(exported.error().kind);
  // Counts attachments written, not embeds: `first` is referenced three times and `second` once,
  // which makes two files.
  EXPECT_EQ(*exported, 2u);
  EXPECT_EQ(entries_of(rig.out), (std::set<std::string>{"note.md", "scan.pdf", "scan (1).pdf"}));
  EXPECT_EQ(testkit::read_text(rig.out / "scan.pdf"), "first scan");
  EXPECT_EQ(testkit::read_text(rig.out / "scan (1).pdf"), "second scan");
  EXPECT_EQ(testkit::read_text(rig.out / "note.md"),
            "---\nupdated: 2024-03-01T10:20:30Z\n---\n# Scans\n![[scan.pdf]]\n![[scan (1).pdf]] and again "
            "![[scan.pdf]]\n![[scan.pdf]]\n![[att:" +
                upper + "]]\n");
  struct stat st {};
  ASSERT_EQ(::stat((rig.out / "note.md").c_str(), &st), 0);
  // 2024-03-01 is day 19783 since the epoch, and 10:20:30 is 37230 seconds into it: 19783 * 86400
  // + 37230 = 1709288430.
  EXPECT_EQ(st.st_mtime, 1709288430);

  // The note file is only replaced with consent; the attachments never are.
  testkit::put_file(rig.out / "scan.pdf", "the user's own");
  // Without consent the refusal also leaves no new attachment copies behind, as the unchanged
  // listing shows.
  EXPECT_EQ(rig.markdown().error().kind, K::TargetAlreadyExists);
  EXPECT_EQ(entries_of(rig.out), (std::set<std::string>{"note.md", "scan.pdf", "scan (1).pdf"}));
  // Consent covers note.md alone. "scan.pdf" and the "scan (1).pdf" of the first export are both
  // taken, so this run goes on to (2) and (3).
  ASSERT_TRUE(rig.markdown("note.md", true));
  EXPECT_EQ(testkit::read_text(rig.out / "scan.pdf"), "the user's own");
  EXPECT_EQ(testkit::read_text(rig.out / "scan (2).pdf"), "first scan");
  EXPECT_EQ(testkit::read_text(rig.out / "scan (3).pdf"), "second scan");
}

// Suffixes go before the extension; the note's own name, files already in
// the folder (a dangling link included) and names sanitised to nothing.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}
const std::string kLongPng = std::string(251, 'p') + ".png";                  // 255 bytes
// "é" takes two bytes in UTF-8, so 125 * 2 + 5 = 255. The suffixed ending " (1).png" needs 8 bytes
// and leaves 247 for the stem; 123 letters fill 246, and a 124th would be cut in half, so the
// expected name is 254 bytes long.
const std::string kLongAcute = repeat("\xc3\xa9", 125) + "a.png";  // 255 bytes

TEST(NoteExportAttachments, CollisionFreeNames) {
  // The suffix goes before the last dot alone, hence "archive.tar (1).gz", and a leading dot does
  // not start an extension, hence ".env (1)". Characters such as "/", ":" and "?" each become "_",
  // and a name with nothing left falls back to "attachment", which takes suffixes like any other.
  const struct {
    const char* catalog_name;
    // A trailing "@" is this table's mark for a dangling symbolic link of that name instead of a
    // file.
    std::vector<std::string> present;  // in the folder before the export
    std::string written;
  } rows[] = {
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".env", {".env"}, ".env (1)"},
      {"photo.png", {}, "photo (1).png"},  // the note file's name
      {"notes", {"notes", "notes (1)"}, "notes (2)"},
      {"a/b:c?.txt", {}, "a_b_c_.txt"},
      {"  ...", {}, "attachment"},
      {"", {"attachment"}, "attachment (1)"},
      {"link.txt", {"link.txt@"}, "link (1).txt"},
      // Names at the file system's limit shorten so the suffix fits, on a character boundary.
      {kLongPng.c_str(), {kLongPng}, std::string(247, 'p') + " (1).png"},
      {kLongAcute.c_str(), {kLongAcute}, repeat("\xc3\xa9", 123) + " (1).png"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.catalog_name);
    ExportRig rig;
    std::set<std::string> before;
    for (const auto& name : row.present) {
      if (name.ends_with('@')) {
        const std::string plain = name.substr(0, name.size() - 1);
        // The target does not exist, so an existence test that follows links would take the name
        // for free.
        fs::create_symlink(rig.tmp / "nowhere", rig.out / plain);
        before.insert(plain);
      } else {
        testkit::put_file(rig.out / name, "kept");
        before.insert(name);
      }
    }
    const auto id = rig.attach("content", row.catalog_name);
    rig.put_note(kNote, "x " + embed(id));
    // The note is exported as "photo.png", so an attachment of that name has to give way to the
    // note's file although the folder does not contain it before the export.
    ASSERT_TRUE(rig.markdown("photo.png"));
    auto want = before;
    want.insert({"photo.png", row.written});
    EXPECT_EQ(entries_of(rig.out), want);
    EXPECT_EQ(testkit::read_text(rig.out / row.written), "content");
    // The reference has to carry the final name, after cleaning, suffixing and shortening, or the
    // exported note would point at a file that is not its attachment.
    EXPECT_EQ(testkit::read_text(rig.out / "photo.png"), "x ![[" + row.written + "]]");
    for (const auto& name : before) {
      // symlink_status does not follow links, so the dangling one is skipped here; it has no
      // content to read.
      if (fs::is_regular_file(fs::symlink_status(rig.out / name))) {
        EXPECT_EQ(testkit::read_text(rig.out / name), "kept");
      }
    }
    // Writing through the link would have created its target outside the folder.
    EXPECT_FALSE(fs::exists(rig.tmp / "nowhere"));
  }
}

// After the plain name and 9,999 suffixes the export gives up, and what it
// wrote before is removed.
TEST(NoteExportAttachments, TheSuffixCapFailsAsIoOther) {
  ExportRig rig;
  const auto free_id = rig.attach("free", "free.bin");
  const auto full_id = rig.attach("full", "x.bin");
  // Takes the plain name; the loop then takes every suffix from 1 up to the cap, leaving no name
  // to try for "x.bin".
  testkit::put_file(rig.out / "x.bin", "");
  for (std::uint32_t n = 1; n <= ex::kMaxNameSuffix; ++n) std::ofstream(rig.out / ("x (" + std::to_string(n) + ").bin"));
  const auto before = entries_of(rig.out);
  // The attachment with a free name is referenced first, so there can be a finished file to remove
  // when the second one runs out of names.
  rig.put_note(kNote, embed(free_id) + embed(full_id));
  const auto failed = rig.markdown();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ex::NoteExportAttachmentsError::io_error(kelo_format::IoFailureKind::Other));
  // "free.bin" must be gone again, while the thousands of files that were there before stay.
  EXPECT_EQ(entries_of(rig.out), before);
}

// A failed write removes the attachment files this export wrote, and only
// those.
TEST(NoteExportAttachments, AFailedWriteRollsBack) {
  const struct {
    const char* name;
    std::string failing;  // the file name whose write fails
    // An errno value; the replaced write wraps it in a std::system_error, from which the export
    // derives the error kind. EEXIST on the note file becomes TargetAlreadyExists, the same answer
    // as for a file found there at the start.
    int error;
    ex::NoteExportAttachmentsError want;
  } rows[] = {
      {"note write, disk full", "note.md", ENOSPC, ex::NoteExportAttachmentsError::io_error(kelo_format::IoFailureKind::NoSpace)},
      {"note appeared meanwhile", "note.md", EEXIST, K::TargetAlreadyExists},
      {"third attachment, denied", "c.bin", EACCES,
       ex::NoteExportAttachmentsError::io_error(kelo_format::IoFailureKind::PermissionDenied)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExportRig rig;
    // Makes the export choose another name for its own "a.bin", so a rollback that went by
    // catalogue name would delete the user's file.
    testkit::put_file(rig.out / "a.bin", "the user's own");
    const auto a = rig.attach("a", "a.bin");
    const auto b = rig.attach("b", "b.bin");
    const auto c = rig.attach("c", "c.bin");
    rig.put_note(kNote, embed(a) + embed(b) + embed(c));
    ex::ExportFileOps ops;
    // Fails for the one chosen name and passes everything else to the real atomic write, so the
    // other files do reach the disk and the rollback has something to remove.
    ops.write = [&](const fs::path& p, std::span<const std::uint8_t> bytes,
                    bool overwrite) -> kelo_format::atomic_write::WriteResult {
      if (p.filename() == row.failing) return kelo::err(std::system_error(row.error, std::generic_category()));
      return kelo_format::atomic_write::atomic_write_unclobbered(p, bytes, overwrite);
    };
    const auto failed = rig.markdown("note.md", false, {}, kNoteText, ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), row.want);
    // Neither the renamed copy of `a` nor "b.bin" may remain; the single entry left is the file
    // that was there before the export.
    EXPECT_EQ(entries_of(rig.out), std::set<std::string>{"a.bin"});
    EXPECT_EQ(testkit::read_text(rig.out / "a.bin"), "the user's own");
  }
}

// Which error wins, and that nothing is written before every attachment is
// found and opened.
TEST(NoteExportAttachments, Refusals) {
  ExportRig rig;
  const auto good = rig.attach("good", "good.bin");
  const auto gone = rig.attach("gone", "gone.bin");
  // The catalogue still lists this attachment, so the refusal comes from the absent blob and not
  // from an unknown id.
  fs::remove(rig.root() / "attachments" / gone);
  const auto damaged = rig.attach("damaged", "damaged.bin");
  {
    auto bytes = rig.read(rig.root() / "attachments" / damaged);
    // Flipping one bit keeps the blob present and its length unchanged, so the damage shows only
    // when the content is checked: AttachmentCorrupt, not AttachmentMissing.
    bytes.back() ^= 1;
    rig.put(rig.root() / "attachments" / damaged, bytes);
  }
  // Has the form of an id, 64 lower-case hex digits, but no catalogue entry.
  const std::string uncatalogued(64, 'e');
  const auto missing_note = *kelo_format::NoteId::parse("0190f3a0-0000-7000-8000-000000000012");
  std::string upper_note = kNoteText;
  std::transform(upper_note.begin(), upper_note.end(), upper_note.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  testkit::put_file(rig.out / "taken.md", "the user's own");
  testkit::put_file(rig.out / "plain-file", "");

  struct Row {
    const char* name;
    std::string note;  // markdown of kNote
    std::string id = kNoteText;
    std::string filename = "note.md";
    // Left empty for the rig's `out`; the rows for bad destinations name a path of their own.
    fs::path dir;
    K want;
  };
  // Most rows have one thing wrong, so the expected kind names that check. The row with three
  // attachments has two faults, and the uncatalogued second is reported rather than the damaged
  // third. The C1 row holds U+0085, two bytes in UTF-8 that are both above the ASCII controls, so
  // a test for bytes below 0x20 would let it pass.
  const Row rows[] = {
      {"upper-case note id", embed(good), upper_note, "note.md", {}, K::InvalidNoteId},
      {"version 4 note id", embed(good), "0190f3a0-0000-4000-8000-000000000011", "note.md", {}, K::InvalidNoteId},
      {"empty file name", embed(good), kNoteText, "", {}, K::InvalidNoteFilename},
      {"dot", embed(good), kNoteText, ".", {}, K::InvalidNoteFilename},
      {"dot dot", embed(good), kNoteText, "..", {}, K::InvalidNoteFilename},
      {"a path", embed(good), kNoteText, "notes/a.md", {}, K::InvalidNoteFilename},
      {"a backslash", embed(good), kNoteText, "a\\b.md", {}, K::InvalidNoteFilename},
      {"a tab", embed(good), kNoteText, "a\tb.md", {}, K::InvalidNoteFilename},
      {"a C1 control", embed(good), kNoteText, "a\xC2\x85.md", {}, K::InvalidNoteFilename},
      {"no such folder", embed(good), kNoteText, "note.md", rig.out / "nowhere", K::InvalidDestination},
      {"a file, not a folder", embed(good), kNoteText, "note.md", rig.out / "plain-file", K::InvalidDestination},
      {"no such note", embed(good), missing_note.to_string(), "note.md", {}, K::NoteNotFound},
      {"uncatalogued second of three", embed(good) + embed(uncatalogued) + embed(damaged), kNoteText, "note.md", {},
       K::AttachmentMissing},
      {"blob gone", embed(good) + embed(gone), kNoteText, "note.md", {}, K::AttachmentMissing},
      {"blob damaged", embed(good) + embed(damaged), kNoteText, "note.md", {}, K::AttachmentCorrupt},
      {"note file exists", embed(good), kNoteText, "taken.md", {}, K::TargetAlreadyExists},
  };
  // Taken after "taken.md" and "plain-file" were created, so the comparison in the loop also shows
  // that a refused export removes nothing.
  const auto before = entries_of(rig.out);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stored under kNote in every row, also where the export asks for a different id.
    rig.put_note(kNote, row.note);
    const auto failed = rig.markdown(row.filename, false, row.dir, row.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, row.want);
    EXPECT_EQ(entries_of(rig.out), before);
  }

  // A note whose blob opens with other keys.
  rig.put(rig.root() / "notes" / kNote.file_name(), rig.read(rig.root() / "attachments" / good));
  EXPECT_EQ(rig.markdown().error().kind, K::CannotDecrypt);

  // vault.meta is read only when an attachment is referenced.
  rig.put(rig.root() / "vault.meta", {'N', 'T', 'V', '5', 1, 2, 3});
  // The catalogue is broken too, and the error still names vault.meta, so vault.meta is checked
  // first. The export without attachments that follows succeeds with both files broken, so it
  // depends on neither.
  rig.put(rig.root() / "vault.attachments", {'d', 'a', 'm', 'a', 'g', 'e', 'd'});
  rig.put_note(kNote, embed(good));
  EXPECT_EQ(rig.markdown().error().kind, K::InvalidVaultMeta);
  rig.put_note(kNote, "no attachments here");
  const auto alone = rig.markdown("alone.md");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, 0u);
  EXPECT_EQ(testkit::read_text(rig.out / "alone.md"), "no attachments here");
  // Removed so that the folder matches `before` again in the last check.
  fs::remove(rig.out / "alone.md");

  // Locked: the argument checks still come first.
  rig.lock();
  EXPECT_EQ(rig.markdown("note.md", false, {}, upper_note).error().kind, K::InvalidNoteId);
  EXPECT_EQ(rig.markdown("a\tb.md").error().kind, K::InvalidNoteFilename);
  // vault.meta is still broken at this point, so this answer also puts the lock check ahead of
  // reading it.
  EXPECT_EQ(rig.markdown().error().kind, K::VaultNotUnlocked);
  EXPECT_EQ(entries_of(rig.out), before);
}

// No folder of the application's own or of the vault, reached directly or
// through a link, and none while a protected directory cannot be named.
TEST(NoteExportAttachments, TheGuardKeepsTheExportOutOfTheApplicationsDirectories) {
  ExportRig rig;
  // The attachment bears the name of the vault's own catalogue file, and the loop below exports a
  // note as "vault.meta", so a destination let through would aim at the vault's own files.
  const auto id = rig.attach("content", "vault.attachments");
  rig.put_note(kNote, embed(id));
  const auto catalog_before = rig.read(rig.root() / "vault.attachments");
  // The links sit inside the permitted folder, so the guard has to judge where a path leads and
  // not how it is spelled.
  fs::create_directory_symlink(rig.root(), rig.out / "vault-link");
  fs::create_directory_symlink(rig.tmp / "config", rig.out / "config-link");
  for (const fs::path& dir : {rig.root(), rig.root() / "notes", rig.tmp / "data", rig.tmp / "config",
                              rig.tmp / "logs", rig.out / "vault-link", rig.out / "config-link"}) {
    SCOPED_TRACE(dir.string());
    for (const char* name : {"vault.meta", "new.md"}) {
      // Overwriting is allowed here, so the existing-file check cannot be what stops "vault.meta"
      // from being replaced; the refusal has to come from the destination.
      EXPECT_EQ(rig.markdown(name, true, dir).error().kind, K::InvalidDestination);
    }
  }
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), catalog_before);
  EXPECT_EQ(rig.read(rig.root() / "vault.meta"), attachment_rig::vault().ntv5);
  EXPECT_FALSE(fs::exists(rig.root() / "new.md"));
  EXPECT_FALSE(fs::exists(rig.tmp / "config" / "new.md"));

  // With the config folder unknown the guard cannot rule it out, so even the ordinary `out`, which
  // other tests export to, is refused.
  rig.host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(rig.markdown().error().kind, K::InvalidDestination);
  EXPECT_TRUE(entries_of(rig.out) == (std::set<std::string>{"vault-link", "config-link"}));
}

TEST(NoteExportAttachments, HtmlReferenceScan) {
  const std::string id(64, 'a');
  const std::string other = std::string(63, 'b') + "c";
  const struct {
    const char* name;
    std::string html;
    // Ids in order of first appearance, each listed once however often the page refers to it.
    std::vector<std::string> ids;
  } rows[] = {
      {"one", "<img src=\"attachment://" + id + "\">", {id}},
      {"twice and another", "attachment://" + id + " attachment://" + other + "x attachment://" + id, {id, other}},
      {"63 characters", "attachment://" + id.substr(1) + "\"", {}},
      {"65 characters", "attachment://" + id + "a", {}},
      {"upper case", "attachment://" + std::string(64, 'A'), {}},
      {"scheme inside the scheme", "attachment://attachment://" + id, {id}},
      {"nothing after", "attachment://", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ex::html_referenced_attachment_ids(row.html), row.ids);
  }
}

// The rewritten references, read back as a browser would (Python's
// html.parser and unquote), name the written files; references that are no
// attachment ids stay as they were.
TEST(NoteExportAttachments, HtmlWithItsAttachments) {
  ExportRig rig;
  // The spaces, the "#" and the non-ASCII letter all need escaping in a URL; a bare "#" would
  // start a fragment and cut the file name short.
  const auto photo = rig.attach("photo bytes", "Holiday photo #1 (août).jpg");
  // Shares its name with the exported page, so it has to become "note (1).html".
  const auto doc = rig.attach("doc bytes", "note.html");
  const std::string upper = [&] {
    std::string s = photo;
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  // Refers to the photo in double and in single quotes, and adds a 63-digit and an upper-case id
  // that must survive as written.
  const std::string html = "<p><img src=\"attachment://" + photo + "\" alt=\"x\"><a href=\"attachment://" + doc +
                           "\">doc</a><img src='attachment://" + photo + "'><img src=\"attachment://" +
                           photo.substr(1) + "\"><img src=\"attachment://" + upper + "\"></p>";
  const auto exported = rig.html(html);
  ASSERT_TRUE(exported) << ex::to_string(exported.error().kind);
  EXPECT_EQ(*exported, 2u);
  EXPECT_EQ(entries_of(rig.out), (std::set<std::string>{"note.html", "Holiday photo #1 (août).jpg", "note (1).html"}));
  const std::string written = testkit::read_text(rig.out / "note.html");
  // The shortened id is the tail of a real one, so finding it after the scheme shows that it was
  // not taken for the photo's reference.
  EXPECT_NE(written.find("src=\"attachment://" + photo.substr(1) + "\""), std::string::npos);
  EXPECT_NE(written.find("src=\"attachment://" + upper + "\""), std::string::npos);
  EXPECT_EQ(written.find("attachment://" + photo + "\""), std::string::npos);

  // The single quotes keep the shell from splitting the names at spaces or giving "#" and the
  // parentheses a meaning of their own.
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/exported_html_refs.py' '" +
                          (rig.out / "note.html").string() + "' 'Holiday photo #1 (août).jpg' 'note (1).html'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << written;

  // The HTML variant never reads the note: a well-formed id of no note will do.
  const auto plain = ex::note_export_html_attachments(rig.rt, rig.host, rig.disk, rig.state,
                                                      "0190f3a0-0000-7000-8000-0000000000ee",
                                                      kelo::SecretString("<p/>"), rig.out, "plain.html", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 0u);
  // The HTML export applies the file name rule too: a name with a path separator is refused.
  EXPECT_EQ(rig.html("<p/>", "a/b.html").error().kind, K::InvalidNoteFilename);
}

}  // namespace note_export_attachments_test
