// The importer's reads as the page calls them: folders and files under an
// import root, and backups made by the "backup" plugin opened read-only as
// import sources in another app (with the password and with the recovery
// phrase), their notes read back, the refusals, and the staging directories
// each attempt leaves behind (none) or sweeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "unlocked_app.hpp"

namespace import_backup_source_test {

namespace {

using namespace unlocked_app;

// The error_code overload makes a missing directory read as an empty one instead of throwing, so
// an expected empty list also passes when the directory was never made. Names are sorted because
// directory iteration has no set order and callers compare whole lists.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }
// Quotes a path as one shell word for run. The path must hold no single quote itself, since that
// would end the word early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A success gives an empty string, so comparing with an expected error also fails when the call
// unexpectedly went through. Errors are compared as exact text, key order included.
std::string error_text(const desktop::IpcAnswer& a) { return a.ok ? "" : a.json; }

// A source vault with two notes, created with its recovery phrase kept and
// backed up once; the imports run in another app with a vault of its own
// unlocked.
class BackupSource : public ::testing::Test {
 protected:
  // The steps depend on each other: begin gives the phrase and the session token, commit turns
  // that token into the vault id, and the export needs both notes already saved. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    const auto begun = source.ok("vault-creation", "begin", {{"password", kPassword}});
    ASSERT_TRUE(begun.contains("phrase") && begun["phrase"].is_array());
    for (const auto& w : begun["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
    source.vault_id =
        source.ok("vault-creation", "commit", {{"sessionToken", begun.at("session_token")}}).get<std::string>();
    source.unlock();
    notes[source.create_note("# Harbour\n\nfirst\n")] = "# Harbour\n\nfirst\n";
    const std::string id = source.create_note("# Lighthouse\n\nbeam\n");
    // The second note is saved twice so that the backup has to carry its latest text; the map
    // keeps only that one.
    source.update_note(id, "# Lighthouse\n\nbeam, then fog\n");
    notes[id] = "# Lighthouse\n\nbeam, then fog\n";
    fs::create_directories(out);
    source.ok("backup", "vault_export_backup", {{"vaultId", source.vault_id}, {"destination", backup.string()}});
    ASSERT_TRUE(fs::is_regular_file(backup));
    home.create_and_unlock();
  }

  // An absent credential is left out of the arguments altogether rather than sent as null, which
  // lets the refusal cases send neither, one or both.
  desktop::IpcAnswer open(const fs::path& file, std::optional<std::string> password,
                          std::optional<std::string> recovery = std::nullopt) {
    json args{{"backupPath", file.string()}};
    if (password) args["password"] = *password;
    if (recovery) args["recoveryPhrase"] = *recovery;
    return home.call("importer", "import_source_open_backup", args);
  }
  desktop::IpcAnswer close(const std::string& id) {
    return home.call("importer", "import_source_close_backup", {{"sourceVaultId", id}});
  }
  fs::path staging() const { return *home.dirs.data / "import-staging"; }
  // Reads the backup in binary mode, lets change edit the bytes in memory and writes the result
  // under a new name in out. The backup itself stays intact for the cases that follow.
  fs::path copy_of(const std::string& name, const std::function<void(std::string&)>& change) {
    std::ifstream in(backup, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    change(bytes);
    const fs::path p = out / name;
    testkit::put_file(p, bytes);
    return p;
  }

  UnlockedApp source;
  UnlockedApp home;
  // Initializers run in declaration order: out reads source.tmp and backup reads out, so source
  // must stay above both and out above backup.
  fs::path out = source.tmp / "out";
  fs::path backup = out / "Kelo backup.kelo-backup";
  std::string phrase;
  // Maps a note id to the text expected after the import. The map iterates in ascending id order,
  // and the listing test expects the notes in that order too.
  std::map<std::string, std::string> notes;
};

TEST_F(BackupSource, OpensWithPasswordOrPhraseAndReadsTheNotesLeavingTheTargetUnchanged) {
  const fs::path before = home.tmp / "target-before";
  ASSERT_EQ(run("cp -a " + q(home.root()) + " " + q(before)), 0);
  std::set<std::string> ids;
  // The second pass opens the same backup once the first source is closed; the set of ids then
  // catches an id used twice.
  for (const bool with_phrase : {false, true}) {
    SCOPED_TRACE(with_phrase ? "phrase" : "password");
    const auto opened = with_phrase ? open(backup, std::nullopt, phrase) : open(backup, std::string(kPassword));
    ASSERT_TRUE(opened.ok) << opened.json;
    const std::string id = json::parse(opened.json).get<std::string>();
    EXPECT_TRUE(kelo_core::VaultId::parse_optional(id));
    EXPECT_EQ(kelo_core::VaultId::parse_optional(id)->to_string(), id);
    EXPECT_TRUE(ids.insert(id).second) << "a new id for each open";
    EXPECT_NE(id, source.vault_id);

    struct stat st{};
    ASSERT_EQ(::stat((staging() / id).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0700 lets only the owner list
    // or enter the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto listed = home.ok("importer", "import_source_list_notes", {{"sourceVaultId", id}});
    std::vector<std::string> want;
    for (const auto& [note, _] : notes) want.push_back(note);
    EXPECT_EQ(listed.get<std::vector<std::string>>(), want);
    for (const auto& [note, text] : notes)
      EXPECT_EQ(home.ok("importer", "import_source_read_note", {{"sourceVaultId", id}, {"noteId", note}}), text);

    // The close must remove the directory and make the id useless for reads, and a second close of
    // the same id still answers null.
    const auto closed = close(id);
    EXPECT_TRUE(closed.ok && closed.json == "null") << closed.json;
    EXPECT_FALSE(fs::exists(staging() / id));
    EXPECT_EQ(home.call("importer", "import_source_list_notes", {{"sourceVaultId", id}}).ok, false);
    const auto again = close(id);
    EXPECT_TRUE(again.ok && again.json == "null") << again.json;
  }
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
  // diff -r exits with 0 only when names and contents match; modes and times are not compared.
  EXPECT_EQ(run("diff -r " + q(before) + " " + q(home.root()) + " >/dev/null"), 0) << "the target vault changed";
  EXPECT_EQ(error_text(close("not-an-id")), R"({"kind":"vault_open_failed"})");
}

TEST_F(BackupSource, RefusalsLeaveNoStagingDirectoryOfTheAttempt) {
  testkit::put_file(out / "ten", "0123456789");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so this case
  // would hang if the importer opened it that way.
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);
  const auto foreign = copy_of("foreign", [](std::string& b) { b[0] = 'X'; });
  // Flipping one bit of the last byte always changes it, while the start of the file stays valid.
  // The answer must then be damaged_backup, not not_a_backup_file.
  const auto damaged = copy_of("damaged", [](std::string& b) { b[b.size() - 1] ^= 0x01; });
  struct Case {
    std::string name;
    fs::path file;
    std::optional<std::string> password, recovery;
    std::string error;
  };
  // Missing, doubled and wrong credentials all get the same kind, so the answer does not tell
  // which it was. A missing file is told apart as NotFound, while a directory and a FIFO share
  // Other.
  const std::vector<Case> cases = {
      {"neither credential", backup, std::nullopt, std::nullopt, R"({"kind":"invalid_credential_or_vault"})"},
      {"both credentials", backup, std::string(kPassword), "x y", R"({"kind":"invalid_credential_or_vault"})"},
      {"a 10-byte file", out / "ten", std::string(kPassword), std::nullopt, R"({"kind":"not_a_backup_file"})"},
      {"another magic", foreign, std::string(kPassword), std::nullopt, R"({"kind":"not_a_backup_file"})"},
      {"one corrupted member", damaged, std::string(kPassword), std::nullopt, R"({"kind":"damaged_backup"})"},
      {"a missing file", out / "missing", std::string(kPassword), std::nullopt,
       R"({"io_error_kind":"NotFound","kind":"io"})"},
      {"a directory", out, std::string(kPassword), std::nullopt, R"({"io_error_kind":"Other","kind":"io"})"},
      {"a FIFO", out / "pipe", std::string(kPassword), std::nullopt, R"({"io_error_kind":"Other","kind":"io"})"},
      {"the wrong password", backup, std::string("not the password"), std::nullopt,
       R"({"kind":"invalid_credential_or_vault"})"},
      {"the wrong phrase", backup, std::nullopt, "legal winner thank year wave sausage worth useful legal winner thank yellow",
       R"({"kind":"invalid_credential_or_vault"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(open(c.file, c.password, c.recovery)), c.error) << c.name;
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{}) << c.name;
  }
  // Neither credential is refused before anything is made on disk.
  fs::remove_all(staging());
  EXPECT_EQ(error_text(open(backup, std::nullopt)), R"({"kind":"invalid_credential_or_vault"})");
  // entries_of cannot tell an absent directory from an empty one, so existence is asked directly.
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(home.state().slot_kind(*kelo_core::VaultId::parse(home.vault_id)), kelo_core::SlotKind::Unlocked);
}

TEST_F(BackupSource, TheTargetVaultThePermitAndTheSingleSourceRule) {
  {
    // While the test holds the permit an open is refused; leaving the block gives it back, which
    // the next open needs to succeed.
    auto permit = home.state().auth_permit().try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(error_text(open(backup, std::string(kPassword))), R"({"kind":"unlock_in_progress"})");
    EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
  }
  const auto first = open(backup, std::string(kPassword));
  ASSERT_TRUE(first.ok) << first.json;
  const std::string id = json::parse(first.json).get<std::string>();
  // Opening the same backup again while its source is open is refused, and the listing below
  // proves that the refusal neither added a directory nor removed the first one.
  EXPECT_EQ(error_text(open(backup, std::string(kPassword))), R"({"kind":"vault_open_as_import_source"})");
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{id});

  // Locking the target closes the source and removes its directory.
  home.lock();
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
  EXPECT_EQ(error_text(open(backup, std::string(kPassword))), R"({"kind":"no_active_vault_to_import_into"})");
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
}

TEST_F(BackupSource, StagingDirectoriesADayOldAreSweptAtTheNextOpen) {
  const fs::path kept_target = home.tmp / "elsewhere";
  fs::create_directories(kept_target);
  testkit::put_file(kept_target / "keep.md", "keep");
  // The contents go in before the touch below, since creating an entry in a directory renews its
  // modification time.
  fs::create_directories(staging() / "old" / "notes");
  testkit::put_file(staging() / "old" / "notes" / "n", "x");
  fs::create_directories(staging() / "young");
  fs::create_directories(staging() / "future");
  fs::create_symlink(kept_target, staging() / "old-link");
  ASSERT_EQ(run("touch -d '25 hours ago' " + q(staging() / "old")), 0);
  // -h stamps the link itself; without it touch would age the folder the link points to and the
  // link would look new.
  ASSERT_EQ(run("touch -h -d '25 hours ago' " + q(staging() / "old-link")), 0);
  ASSERT_EQ(run("touch -d '23 hours ago' " + q(staging() / "young")), 0);
  // A bare "2 days" means two days from now, so this directory has a negative age, which must not
  // count as old.
  ASSERT_EQ(run("touch -d '2 days' " + q(staging() / "future")), 0);
  // Even an open that fails afterwards sweeps first.
  testkit::put_file(out / "ten", "0123456789");
  EXPECT_EQ(error_text(open(out / "ten", std::string(kPassword))), R"({"kind":"not_a_backup_file"})");
  // 25 hours is past the limit and 23 is not; the directory from the future stays as well.
  EXPECT_EQ(entries_of(staging()), (std::vector<std::string>{"future", "young"}));
  EXPECT_EQ(entries_of(kept_target), std::vector<std::string>{"keep.md"}) << "the sweep followed a link";
}

// What killed imports, note saves and a rotation left goes at the next
// unlock: only our own names, no link followed; a backup source open in
// this process keeps its staging directory.
TEST_F(BackupSource, WhatKilledWritersLeftIsSweptAtTheNextUnlock) {
  const auto opened = open(backup, std::string(kPassword));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string in_use = json::parse(opened.json).get<std::string>();
  const fs::path kept_target = home.tmp / "elsewhere";
  testkit::put_file(kept_target / "keep.md", "keep");
  const std::string killed = kelo_core::VaultId::mint().to_string();
  testkit::put_file(staging() / killed / "vault.meta", "a sealed copy");
  testkit::put_file(staging() / killed / "notes" / "n.kln", "a sealed note");
  fs::create_symlink(kept_target, staging() / "a-link");
  // These directories were made a moment ago, so unlike the sweep at an open this one goes by use
  // and not by age.
  kelo_core::plugins::vault_unlock::import_source::sweep_unused_staging(*home.dirs.data);
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{in_use});
  EXPECT_EQ(entries_of(kept_target), std::vector<std::string>{"keep.md"}) << "the sweep followed a link";
  EXPECT_TRUE(home.call("importer", "import_source_list_notes", {{"sourceVaultId", in_use}}).ok);

  const std::string note = home.create_note("# Kept\n\nwhole\n");
  std::string upper = note;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A temporary file goes only when its whole name fits: a lower-case id plus .kln.tmp in notes,
  // or one of the fixed names. The id need not belong to an existing note, as the row ending in ff
  // shows. Upper-case ids, other suffixes and a directory with a fitting name stay.
  const struct {
    std::string path;
    bool removed;
    bool dir = false;
  } rows[] = {
      {"notes/" + note + ".kln.tmp", true},
      {"notes/0190f3a0-0000-7000-8000-0000000000ff.kln.tmp", true},
      {"notes/" + upper + ".kln.tmp", false},
      {"notes/draft.kln.tmp", false},
      {"notes/" + note + ".kln.tmp.bak", false},
      {"notes/0190f3a0-0000-7000-8000-0000000000fe.kln.tmp", false, true},
      {"vault.meta-dirty.tmp", true},
      {"vault.head-state.tmp", true},
      {"vault.content-epoch.tmp", true},
      {"sync-state.json.tmp", true},
      {"sync-state.journal.tmp", true},
      {"vault.meta-dirty", false},
      {"other.tmp", false},
  };
  // Locking closes the open source, so nothing is in use when the files are planted, and the
  // unlock below meets them as leftovers.
  home.lock();
  for (const auto& row : rows) {
    if (row.dir) fs::create_directories(home.root() / row.path);
    else testkit::put_file(home.root() / row.path, "half written");
  }
  // The first sweep removed this directory, so it is made again for the unlock to find.
  testkit::put_file(staging() / killed / "vault.meta", "a sealed copy");
  home.unlock();
  for (const auto& row : rows) EXPECT_EQ(fs::exists(home.root() / row.path), !row.removed) << row.path;
  EXPECT_EQ(entries_of(staging()), std::vector<std::string>{});
  EXPECT_EQ(home.ok("notes", "note_read", {{"noteId", note}}), "# Kept\n\nwhole\n");
}

TEST_F(BackupSource, FoldersAndFilesUnderAnImportRootThroughThePlugin) {
  const fs::path root = home.tmp / "import";
  fs::create_directories(root / "sub");
  testkit::put_file(root / "sub" / "a.md", "# A\r\n");
  testkit::put_file(root / "big.md", "");
  // 67108865 is 64 * 1024 * 1024 + 1, one byte over 64 MiB. truncate extends the file without
  // writing data, so the test stays quick.
  ASSERT_EQ(run("truncate -s 67108865 " + q(root / "big.md")), 0);
  fs::create_symlink("a.md", root / "sub" / "l");
  auto call = [&](const std::string& command, const fs::path& path) {
    return home.call("importer", command, {{"root", root.string()}, {"path", path.string()}});
  };
  const auto listed = call("import_read_dir", root / "sub");
  ASSERT_TRUE(listed.ok) << listed.json;
  const auto entries = json::parse(listed.json);
  ASSERT_EQ(entries.size(), 2u);
  // Position 0 is the opening bracket of the array, so the first object must start at 1 with name
  // as its first key. The raw text is searched because a parsed object would no longer show the
  // order.
  EXPECT_EQ(listed.json.find(R"({"name":")"), 1u) << "keys in order";
  for (const auto& e : entries) {
    if (e["name"] == "a.md") EXPECT_TRUE(e["link"].is_null());
    else EXPECT_EQ(e["link"]["status"], "followable");
  }
  const auto read = call("import_read_file", root / "sub" / "l");
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(json::parse(read.json), "# A\r\n");
  struct Case {
    std::string command;
    fs::path path;
    std::string error;
  };
  // The last path is the parent of the root: it exists and is a folder, yet is refused for lying
  // outside.
  const std::vector<Case> cases = {
      {"import_read_file", root / "big.md", R"({"kind":"TooLarge"})"},
      {"import_read_file", root / "sub", R"({"io_error_kind":"Other","kind":"Io"})"},
      {"import_read_dir", root / "big.md", R"({"io_error_kind":"Other","kind":"Io"})"},
      {"import_read_dir", home.tmp.path(), R"({"kind":"PathRejected"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(c.command, c.path)), c.error) << c.command << " " << c.path;
  // Reads need no vault.
  home.lock();
  EXPECT_TRUE(call("import_read_file", root / "sub" / "a.md").ok);
}

// A file an imported note embeds becomes an attachment of the open vault,
// read only from inside the folder picked and never through a link: not a
// linked file, not a linked folder on the way, not a way out.
TEST_F(BackupSource, AFileANoteEmbedsIsAttachedOnlyFromInsideTheFolderWithoutLinks) {
  const fs::path root = home.tmp / "trip";
  const std::string png = "the bytes of a photo\n";
  testkit::put_file(root / "img" / "photo.png", png);
  testkit::put_file(home.tmp / "secret.png", png + "outside");
  fs::create_symlink("photo.png", root / "img" / "alias.png");
  // This link points to a folder inside the root, so its refusal below is due to the link alone
  // and not to where it leads.
  fs::create_directory_symlink(root / "img", root / "pictures");
  fs::create_directory_symlink(home.tmp.path(), root / "up");
  const auto attach = [&](const std::string& path) {
    return home.call("importer", "import_attach_file", {{"root", root.string()}, {"path", path}});
  };
  const auto attached = attach((root / "img" / "photo.png").string());
  ASSERT_TRUE(attached.ok) << attached.json;
  const auto id = json::parse(attached.json).at("id").get<std::string>();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(json::parse(attached.json).at("filename"), "photo.png");
  const auto again = attach(root.string() + "/img/./photo.png");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(json::parse(again.json).at("id"), id);
  // A missing file answers PathRejected and not NotFound, and so does a relative path even though
  // it would exist under the root. The folder itself passes the path check and fails only when
  // read as a file.
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {(root / "img" / "alias.png").string(), R"({"kind":"PathRejected"})"},
      {(root / "pictures" / "photo.png").string(), R"({"kind":"PathRejected"})"},
      {(root / "up" / "secret.png").string(), R"({"kind":"PathRejected"})"},
      {root.string() + "/img/../../secret.png", R"({"kind":"PathRejected"})"},
      {(home.tmp / "secret.png").string(), R"({"kind":"PathRejected"})"},
      {"img/photo.png", R"({"kind":"PathRejected"})"},
      {(root / "img" / "missing.png").string(), R"({"kind":"PathRejected"})"},
      {(root / "img").string(), R"({"io_error_kind":"Other","kind":"Io"})"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_text(attach(c.path)), c.error) << c.path;
  // Into no vault when none is open.
  home.lock();
  EXPECT_FALSE(attach((root / "img" / "photo.png").string()).ok);
}

}  // namespace
}  // namespace import_backup_source_test
