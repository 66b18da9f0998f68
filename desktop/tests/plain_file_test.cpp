// Plain files on real files in a temporary directory: what opens, line
// endings through a save, the guard against other writers, kept modes, the
// copy's destination check, the registry's handles, the gate file, and the
// "plain-file" commands over the headless shell with dialogs a test answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/framework.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/plugins/plain_file.hpp"
#include "desktop/setup.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/atomic_write_steps.hpp"
#include "testkit/killed_child.hpp"
#include "testkit/temp_dir.hpp"

namespace plain_file_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pf = desktop::plain_file;
namespace aw = kelo_format::atomic_write;
namespace fw = desktop::framework;
using Kind = pf::PlainFileError::Kind;
using kelo_format::IoFailureKind;

using testkit::put_file;
using testkit::read_text;
using testkit::ScopedUmask;
// Runs a command and returns its standard output without trailing spaces and line breaks, or an
// empty string if the pipe cannot be opened. Hashes and modes obtained this way come from the
// system's tools, so they check the code under test independently.
std::string shell_out(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
// The single quotes keep a name with a space, such as "new copy.md", together as one shell
// argument.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
// sha256sum prints the digest and then the file name; cut keeps the digest.
std::string sha256sum(const fs::path& p) { return shell_out("sha256sum " + quoted(p) + " | cut -d' ' -f1"); }
std::string mode_of(const fs::path& p) { return shell_out("stat -c %a " + quoted(p)); }


// Gives each test its own files, config and data directories and a new registry. GoogleTest builds
// a fixture object per test, so handles start at 1 again and no gate file exists until a test
// writes one.
class PlainFiles : public ::testing::Test {
 protected:
  PlainFiles() {
    // The process id keeps test processes that run at the same time apart. A directory left by an
    // earlier run under the same id is removed first.
    root_ = fs::temp_directory_path() / ("kelo-plain-file-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(files_ = root_ / "files");
    fs::create_directories(config_ = root_ / "config" / "kelo");
    fs::create_directories(data_ = root_ / "data" / "kelo");
  }
  ~PlainFiles() override { fs::remove_all(root_); }

  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path p = files_ / name;
    put_file(p, bytes);
    return p;
  }
  // A failed open is recorded and gives an empty OpenedFile, so the test runs on and its later
  // checks may fail as well.
  pf::OpenedFile open_ok(const fs::path& p) {
    auto opened = reg_.open(config_, p);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : pf::to_json_text(opened.error()));
    return opened ? *opened : pf::OpenedFile{};
  }
  // Turns both outcomes into text, so one table can list successes and errors. A successful call
  // does register the file and hands out a handle.
  std::string error_of(const fs::path& p) {
    auto opened = reg_.open(config_, p);
    return opened ? "opened" : pf::to_json_text(opened.error());
  }

  fs::path root_, files_, config_, data_;
  pf::PlainFileRegistry reg_;
};

// The extension is compared without regard to case and is taken from the file a link leads to, not
// from the link's name: link-to-text.md is refused, link-to-md.txt opens. A name like ".md" is a
// dot file with no extension. The directory x.md passes the extension check and fails on its type.
TEST_F(PlainFiles, WhatOpensAndWhatIsRefused) {
  file("a.txt", "x");
  file("a.mdx", "x");
  file("md", "x");
  file(".md", "x");
  file("upper.MD", "x");
  file("mixed.Markdown", "x");
  file("b.txt", "x");
  file("b.md", "x");
  fs::create_symlink(files_ / "b.txt", files_ / "link-to-text.md");
  fs::create_symlink(files_ / "b.md", files_ / "link-to-md.txt");
  fs::create_directory(files_ / "x.md");
  const std::string unsupported = R"({"kind":"unsupported_extension"})";
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"a.txt", unsupported},
      {"a.mdx", unsupported},
      {"md", unsupported},
      {".md", unsupported},
      {"upper.MD", "opened"},
      {"mixed.Markdown", "opened"},
      {"link-to-text.md", unsupported},
      {"link-to-md.txt", unsupported},
      {"x.md", R"({"kind":"not_a_file"})"},
      {"missing.md", R"({"kind":"io","detail":"NotFound"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(files_ / c.name), c.expected) << c.name;

  // The size limit is inclusive; sparse files keep the test cheap.
  const fs::path exact = files_ / "exact.md";
  const fs::path over = files_ / "over.md";
  // 64M is 64 * 1024 * 1024 = 67108864 bytes; the second file is one byte longer.
  ASSERT_EQ(std::system(("truncate -s 64M " + quoted(exact)).c_str()), 0);
  ASSERT_EQ(std::system(("truncate -s 67108865 " + quoted(over)).c_str()), 0);
  EXPECT_EQ(error_of(exact), "opened");
  EXPECT_EQ(error_of(over), R"({"kind":"too_large"})");

  // The same file opened a moment ago, so the gate is read again at each open and not remembered
  // by the registry.
  ASSERT_TRUE(pf::write_gate(pf::gate_path(config_), false).has_value());
  EXPECT_EQ(error_of(files_ / "upper.MD"), R"({"kind":"gate_off"})");
}

// The editor gets LF text whatever is on disk. A file whose breaks are all CRLF gets CRLF back on
// a save, including for lines added since; bare CR, mixed and empty files are saved with LF. A
// byte order mark stays part of the content in both directions.
TEST_F(PlainFiles, LineEndingsSurviveASave) {
  const struct {
    const char* name;
    std::string on_disk;
    std::string editor;
    std::string saved_text;
    std::string saved_bytes;
  } cases[] = {
      {"crlf", "a\r\nb", "a\nb", "a\nb\nc", "a\r\nb\r\nc"},
      {"bare cr", "a\rb", "a\nb", "a\nb", "a\nb"},
      {"mixed", "a\r\nb\nc", "a\nb\nc", "a\nb\nc", "a\nb\nc"},
      {"leading lf", "\na\r\nb", "\na\nb", "\na\nb", "\na\nb"},
      {"empty", "", "", "x\ny", "x\ny"},
      {"bom kept", "\xEF\xBB\xBFtitle\r\nbody", "\xEF\xBB\xBFtitle\nbody", "\xEF\xBB\xBFtitle\nnew",
       "\xEF\xBB\xBFtitle\r\nnew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = file(std::string(c.name) + ".md", c.on_disk);
    const auto opened = open_ok(p);
    EXPECT_EQ(opened.content, c.editor);
    // The base is the hash of the raw bytes on disk, not of the LF text the editor sees. For
    // "a\r\nb" those differ, and hashing the editor's text would make each later comparison fail.
    EXPECT_EQ(opened.base_hash, sha256sum(p));
    const auto saved = reg_.write(opened.handle, c.saved_text, opened.base_hash);
    ASSERT_TRUE(saved.has_value()) << pf::to_json_text(saved.error());
    EXPECT_EQ(read_text(p), c.saved_bytes);
    // The returned hash covers the bytes as written, so it can serve as the base of the next save
    // without another read.
    EXPECT_EQ(*saved, sha256sum(p));
  }
  // An empty file has a fixed, well-known digest, so here the expected value does not depend on an
  // outside tool.
  EXPECT_EQ(open_ok(file("e.md", "")).base_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The byte 0xff cannot occur in UTF-8. Such a file is refused, not repaired, because a save
  // would otherwise change bytes the person never touched.
  EXPECT_EQ(error_of(file("bad.md", "a\xff")), R"({"kind":"not_utf8"})");
}

TEST_F(PlainFiles, ASaveRefusesWhatAnotherProgramChanged) {
  const fs::path p = file("n.md", "one\n");
  const auto opened = open_ok(p);
  const auto conflict = R"({"kind":"conflict"})";

  // Written by a separate process, so nothing in this one could have noticed the change except by
  // looking at the file.
  ASSERT_EQ(std::system(("sh -c 'printf two > " + p.string() + "'").c_str()), 0);
  // The base belongs to "one\n" while the disk holds "two". The save must fail and leave the other
  // program's text as it is.
  auto saved = reg_.write(opened.handle, "mine", opened.base_hash);
  EXPECT_EQ(saved ? "saved" : pf::to_json_text(saved.error()), conflict);
  EXPECT_EQ(read_text(p), "two");

  // A fresh read's base saves.
  const auto fresh = reg_.read(opened.handle);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(reg_.write(opened.handle, "mine", fresh->base_hash).has_value());
  EXPECT_EQ(read_text(p), "mine");

  // Replaced by a new file with equal bytes: nothing changed for the person.
  const auto base = reg_.read(opened.handle)->base_hash;
  // The new file is a different one with the same bytes. The save goes through because the guard
  // compares content, not the file's identity.
  fs::remove(p);
  put_file(p, "mine");
  EXPECT_TRUE(reg_.write(opened.handle, "again", base).has_value());
  EXPECT_EQ(read_text(p), "again");

  // A deleted file counts as a conflict and is not created again. The base given is the hash of
  // the last saved text, so the absence of the file is the one thing that can refuse the save.
  fs::remove(p);
  saved = reg_.write(opened.handle, "lost", pf::hash_bytes("again"));
  EXPECT_EQ(saved ? "saved" : pf::to_json_text(saved.error()), conflict);
  EXPECT_FALSE(fs::exists(p));

  // A link put in the file's place is not followed.
  put_file(files_ / "elsewhere.md", "again");
  fs::create_symlink(files_ / "elsewhere.md", p);
  // The link's target holds exactly the bytes the base describes, so a writer that followed the
  // link would find no difference and overwrite elsewhere.md.
  saved = reg_.write(opened.handle, "lost", pf::hash_bytes("again"));
  EXPECT_EQ(saved ? "saved" : pf::to_json_text(saved.error()), conflict);
  EXPECT_EQ(read_text(files_ / "elsewhere.md"), "again");
}

TEST_F(PlainFiles, SavesKeepTheModeAndCopiesStartPrivate) {
  // Under this mask a newly created file loses all group and other bits. A save goes through a
  // temporary that replaces the file, so 644 and 755 survive only if the old mode is put on it
  // explicitly.
  ScopedUmask restrictive(077);
  for (const char* mode : {"644", "755"}) {
    SCOPED_TRACE(mode);
    const fs::path p = file(std::string("m") + mode + ".md", "x");
    // The mask also applies to the fixture's own put_file, so the starting mode has to be set by
    // hand.
    ASSERT_EQ(std::system(("chmod " + std::string(mode) + " " + quoted(p)).c_str()), 0);
    const auto opened = open_ok(p);
    ASSERT_TRUE(reg_.write(opened.handle, "y", opened.base_hash).has_value());
    EXPECT_EQ(mode_of(p), mode);
  }
  const auto opened = open_ok(file("src.md", "a\r\nb"));
  // With no protected roots the destination check has no application directory to refuse, which
  // leaves modes and line endings as the subject here.
  const std::vector<kelo_format::dest_guard::ProtectedRoot> roots;
  auto copy = reg_.write_copy(opened.handle, "a\nb\nc", files_ / "new copy.md", roots);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, "new copy.md");
  EXPECT_EQ(mode_of(files_ / "new copy.md"), "600");
  // The copy takes its line endings from the source: src.md is CRLF, so the added line gets CRLF
  // too.
  EXPECT_EQ(read_text(files_ / "new copy.md"), "a\r\nb\r\nc");
  const fs::path existing = file("existing.md", "old");
  ASSERT_EQ(std::system(("chmod 640 " + quoted(existing)).c_str()), 0);
  // Copying onto an existing file keeps that file's mode, as a save does.
  ASSERT_TRUE(reg_.write_copy(opened.handle, "z", existing, roots).has_value());
  EXPECT_EQ(mode_of(existing), "640");
  EXPECT_EQ(read_text(existing), "z");
  // No leftover temporary anywhere.
  for (const auto& e : fs::directory_iterator(files_))
    EXPECT_EQ(e.path().string().find(".kelo-tmp"), std::string::npos) << e.path();
}

// Temporary names carry the process id and a number from 0 to 15. Using this process's own id
// makes the files look like those of a running writer, so they are not cleared away and each
// attempt meets a taken name.
TEST_F(PlainFiles, SixteenTakenTemporariesFailTheSave) {
  const fs::path p = file("notes.md", "x");
  const auto opened = open_ok(p);
  for (int n = 0; n < pf::kTempAttempts; ++n)
    put_file(files_ / (".notes.md." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".kelo-tmp"), "");
  const auto saved = reg_.write(opened.handle, "y", opened.base_hash);
  EXPECT_EQ(saved ? "saved" : pf::to_json_text(saved.error()), R"({"kind":"io","detail":"Other"})");
  EXPECT_EQ(read_text(p), "x");
  // Freeing just the last number is enough, which shows that the save tries all sixteen names
  // before giving up.
  fs::remove(files_ / (".notes.md." + std::to_string(::getpid()) + "-15.kelo-tmp"));
  EXPECT_TRUE(reg_.write(opened.handle, "y", opened.base_hash).has_value());
}

// A save killed before its rename leaves its temporary beside the file: it
// goes at the next open or save of that file. A running writer's (this
// process's), another file's and a link of that shape stay.
TEST_F(PlainFiles, AKilledSavesTemporaryGoesAtTheNextOpenOrSave) {
  const fs::path p = file("notes.md", "x");
  // On Linux process ids stay far below 999999999, so this name belongs to no running process.
  const fs::path dead = files_ / ".notes.md.999999999-0.kelo-tmp";
  const fs::path live = files_ / (".notes.md." + std::to_string(::getpid()) + "-7.kelo-tmp");
  const fs::path other = files_ / ".other.md.999999999-0.kelo-tmp";
  const fs::path link = files_ / ".notes.md.999999999-1.kelo-tmp";
  for (const auto& f : {dead, live, other}) put_file(f, "the whole new text");
  // The link has the shape of a dead writer's temporary, but it is not a regular file; it must
  // stay, and so must the note it points to.
  fs::create_symlink(p, link);
  const auto opened = open_ok(p);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));
  // Put back after the open removed it, to show that a save does the same cleaning by itself.
  put_file(dead, "the whole new text");
  ASSERT_TRUE(reg_.write(opened.handle, "y", opened.base_hash).has_value());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(read_text(p), "y");
  // For a copy the cleaning goes by the destination's name, so a leftover of copy.md goes although
  // the handle belongs to notes.md.
  const fs::path copy_dead = files_ / ".copy.md.999999999-0.kelo-tmp";
  put_file(copy_dead, "x");
  const std::vector<kelo_format::dest_guard::ProtectedRoot> roots;
  ASSERT_TRUE(reg_.write_copy(opened.handle, "z", files_ / "copy.md", roots).has_value());
  EXPECT_FALSE(fs::exists(copy_dead));
  EXPECT_TRUE(fs::exists(live));
}

// A save killed at each step before its rename leaves its temporary and the
// old text. The killed program is dead but not yet collected by its parent
// (a driver that has not waited for it), so its pid still answers: the next
// open of the file removes the temporary all the same.
aw::Step g_kill_at = aw::Step::TempOpened;
// Called at each step of the atomic write; it ends the process at the step held in g_kill_at,
// which the child sets before it starts to save.
void kill_at(aw::Step s) {
  if (s == g_kill_at) testkit::kill_self();
}

TEST_F(PlainFiles, ASaveKilledAtEachStepLeavesNothingOnceTheFileIsOpenedAgain) {
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto step : {aw::Step::TempOpened, aw::Step::DataWritten, aw::Step::TempSynced, aw::Step::TempClosed}) {
    SCOPED_TRACE(static_cast<int>(step));
    const fs::path p = file("notes.md", "the old text");
    const auto opened = open_ok(p);
    // The save runs in a child process, so neither the kill nor the change to g_kill_at reaches
    // the test. writer stays in scope past the open below, which is what lets that open meet a
    // dead process not yet collected.
    const testkit::KilledChild writer([&] {
      g_kill_at = step;
      aw::set_step_observer(kill_at);
      (void)reg_.write(opened.handle, "the new text", opened.base_hash);
    });
    ASSERT_TRUE(writer.killed());
    // Two names are the note and its one temporary. Without this check the test would also pass if
    // the child had died before creating anything.
    ASSERT_EQ(names().size(), 2u) << "the killed save left no temporary";
    // Opened for its cleaning; the result is not needed.
    open_ok(p);
    EXPECT_EQ(names(), std::vector<std::string>{"notes.md"});
    EXPECT_EQ(read_text(p), "the old text");
  }
}

// Four ways to a bad destination: a new file under the data root, an existing file under the
// config root, a path that reaches the data root through a linked directory, and a parent
// directory that does not exist. The last lies outside both roots and gets the same error.
TEST_F(PlainFiles, ACopyNeverLandsInTheApplicationsDirectories) {
  const auto opened = open_ok(file("src.md", "x"));
  fs::create_directories(data_ / "vaults" / "v1");
  put_file(config_ / "account.json", "{}");
  fs::create_directory_symlink(data_ / "vaults", files_ / "linked");
  const std::vector<kelo_format::dest_guard::ProtectedRoot> roots{data_, config_};
  for (const fs::path& dest : {data_ / "vaults" / "v1" / "vault.prefs", config_ / "account.json",
                               files_ / "linked" / "v1" / "note.md", files_ / "missing-dir" / "x.md"}) {
    SCOPED_TRACE(dest);
    // A destination that is missing counts as empty text, so one comparison covers both "not
    // created" and "not changed".
    const auto before = fs::exists(dest) ? read_text(dest) : "";
    const auto copy = reg_.write_copy(opened.handle, "evil", dest, roots);
    EXPECT_EQ(copy ? "saved" : pf::to_json_text(copy.error()), R"({"kind":"invalid_destination"})");
    EXPECT_EQ(fs::exists(dest) ? read_text(dest) : "", before);
  }
}

TEST_F(PlainFiles, OneHandlePerFileAndTheUnclaimedList) {
  const fs::path p = file("same.md", "x");
  fs::create_symlink(p, files_ / "alias.md");
  const fs::path here = fs::current_path();
  // The relative name is resolved against the working directory at the moment of opening.
  // Restoring the directory before the checks shows that the handle no longer depends on it.
  fs::current_path(files_);
  const auto by_relative = open_ok("same.md");
  fs::current_path(here);
  EXPECT_EQ(by_relative.handle, 1u);
  EXPECT_EQ(open_ok(p).handle, 1u);
  // The link resolves to same.md, so it shares that file's handle; a second handle would give one
  // file two independent editors.
  EXPECT_EQ(open_ok(files_ / "alias.md").handle, 1u);
  const auto other = open_ok(file("other.md", "o"));
  const auto gone = open_ok(file("gone.md", "g"));
  EXPECT_EQ(other.handle, 2u);
  fs::remove(files_ / "gone.md");

  // same.md was opened three times but is listed once, and gone.md is left out because it no
  // longer exists. Taking the list empties it, hence the empty second call.
  const auto taken = reg_.take_unclaimed();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].handle, 1u);
  EXPECT_EQ(taken[0].name, "same.md");
  EXPECT_EQ(taken[1].handle, 2u);
  EXPECT_TRUE(reg_.take_unclaimed().empty());

  // Closing a handle that does not exist does nothing, so 999 needs no check.
  reg_.close(1);
  reg_.close(999);
  const auto read = reg_.read(1);
  EXPECT_EQ(read ? "read" : pf::to_json_text(read.error()), R"({"kind":"unknown_handle"})");
  // A closed path opens under a new id: ids are never reused.
  EXPECT_EQ(open_ok(p).handle, gone.handle + 1);
  // The gate governs opening only.
  ASSERT_TRUE(pf::write_gate(pf::gate_path(config_), false).has_value());
  // other.md was opened before the gate went off, and its handle keeps working; text already being
  // edited can still be saved.
  EXPECT_TRUE(reg_.write(other.handle, "still", other.base_hash).has_value());
}

TEST_F(PlainFiles, TheGateFile) {
  const fs::path gate = pf::gate_path(root_ / "fresh" / "kelo");
  // Neither the file nor its directory exists yet. A missing file means on, and the write that
  // follows creates the directories.
  EXPECT_TRUE(pf::read_gate(gate));
  ASSERT_TRUE(pf::write_gate(gate, false).has_value());
  EXPECT_EQ(read_text(gate), R"({"enabled":false})");
  ASSERT_TRUE(pf::write_gate(gate, true).has_value());
  EXPECT_EQ(read_text(gate), R"({"enabled":true})");
  // Once the file exists, it turns the gate on only if it is valid JSON with "enabled" set to
  // true. A missing key, another type, a repeated key or trailing text reads as off; other keys
  // and surrounding spaces do not matter.
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {"{}", false},
      {R"({"other":1})", false},
      {R"({"enabled":true,"other":1})", true},
      {R"({"enabled":"yes"})", false},
      {"not json", false},
      {R"({"enabled":true,"enabled":true})", false},
      {R"({"enabled":true} x)", false},
      {R"( {"enabled":true} )", true},
  };
  for (const auto& c : cases) {
    put_file(gate, c.text);
    EXPECT_EQ(pf::read_gate(gate), c.on) << c.text;
  }
  // Root can read a file whatever its permission bits say, so the unreadable case is tested for
  // ordinary users alone. There it reads as off, unlike a missing file.
  if (::geteuid() != 0) {
    put_file(gate, R"({"enabled":true})");
    fs::permissions(gate, fs::perms::none);
    EXPECT_FALSE(pf::read_gate(gate));
  }
}

// A file URL becomes a path when its host is empty or localhost, and percent escapes are decoded:
// %20 gives a space. With another host, another scheme or a broken escape such as %zz the input
// comes back unchanged, to be treated as a plain path.
TEST(PlainFileInput, FileUrlsAndPlainText) {
  const struct {
    const char* input;
    const char* path;
  } cases[] = {
      {"/home/a/n.md", "/home/a/n.md"},
      {"file:///home/a/my%20notes.md", "/home/a/my notes.md"},
      {"file://localhost/tmp/x.md", "/tmp/x.md"},
      {"file://elsewhere/tmp/x.md", "file://elsewhere/tmp/x.md"},
      {"https://example.org/x.md", "https://example.org/x.md"},
      {"relative.md", "relative.md"},
      {"file:///bad%zz.md", "file:///bad%zz.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::path_from_input(c.input), fs::path(c.path)) << c.input;
}

// A throw under the registry's lock leaves it broken for the rest of the
// run: the registry may be half changed.
TEST(PlainFileRegistryLock, AThrowUnderTheLockBreaksIt) {
  pf::SharedPlainFileRegistry shared;
  const auto other = pf::PlainFileError::io(IoFailureKind::Other);
  // The exception does not leave with(); the caller sees an ordinary io error.
  const auto thrown = shared.with([](pf::PlainFileRegistry&) -> pf::PlainResult<void> { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), other);
  // This call would succeed with 0 on a new registry, so its failure can come only from the
  // earlier throw.
  const auto later = shared.with([](pf::PlainFileRegistry& r) -> pf::PlainResult<std::size_t> {
    return r.take_unclaimed().size();
  });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), other);
}

// Answers each dialog with what the test queued: a path, or a cancel.
class ScriptedDialogs final : public fw::FrameworkPlatform {
 public:
  void open_dialog(desktop::Shell&, std::string_view, fw::OpenRequest request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // The request is recorded before the answer, so a test can count the dialogs shown. done runs
    // while mu is held, so a callback must not open another dialog from within it.
    std::lock_guard lock(mu);
    opens.push_back(std::move(request));
    if (!answer) return done(std::nullopt);
    done(std::vector<std::string>{*answer});
  }
  void save_dialog(desktop::Shell&, std::string_view, fw::SaveRequest request,
                   std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(mu);
    saves.push_back(std::move(request));
    done(answer);
  }
  void message_dialog(desktop::Shell&, std::string_view, fw::MessageRequest, std::function<void(bool)> done) override {
    done(false);
  }
  bool launch_uri(const std::string&) override { return false; }
  bool reveal_item(const fs::path&) override { return false; }
  bool write_clipboard_text(const kelo::SecretString&) override { return false; }

  std::mutex mu;
  std::optional<std::string> answer;
  std::vector<fw::OpenRequest> opens;
  std::vector<fw::SaveRequest> saves;
};

// Runs the commands through a real App that holds just the "plain-file" plugin. The app has its
// own registry: the inherited reg_ is not connected to it, and handles seen through call come from
// the app's.
class PlainFileCommands : public PlainFiles {
 protected:
  PlainFileCommands() {
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    for (auto& w : ctx->config.windows) w.title = "Kelo";
    desktop::PluginTableOptions options;
    dirs_.data = data_;
    dirs_.config = config_;
    dirs_.log = data_ / "logs";
    options.dirs = dirs_;
    options.dialogs = dialogs_;
    desktop::AppBuilder builder;
    for (auto& p : desktop::plugin_table(options))
      if (p.name == "plain-file") builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // Stops the runtime while the app and shell members still exist, and before the base class
  // deletes the directories that running work might use.
  ~PlainFileCommands() override { rt_.shutdown(); }

  // Calls as the main window from a local page and blocks until the answer is there, so events and
  // files can be checked right afterwards.
  desktop::IpcAnswer call(std::string command, const json& args = json::object()) {
    return desktop::invoke_and_wait(
        *app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(), "plain-file", std::move(command),
                                args.dump()});
  }
  // Collects the events from the start of the test, so counts add up across calls. An event sent
  // without a label, or to another window, fails the check.
  std::vector<json> opened_events() {
    std::vector<json> out;
    for (const auto& e : shell_.events()) {
      EXPECT_EQ(e.target.label.value_or("*"), "main");
      if (e.event == "plain-file:opened") out.push_back(json::parse(e.payload_json));
    }
    return out;
  }

  desktop::AppDirs dirs_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  // Declared last and so destroyed first, ahead of the shell and runtime it was built with.
  std::unique_ptr<desktop::App> app_;
};

TEST_F(PlainFileCommands, TheGateCommands) {
  EXPECT_EQ(call("gate_get").json, "true");
  EXPECT_EQ(call("gate_set", {{"enabled", false}}).json, "null");
  EXPECT_EQ(read_text(pf::gate_path(config_)), R"({"enabled":false})");
  EXPECT_EQ(call("gate_get").json, "false");
  // The string "yes" is refused as an argument and not read as true.
  EXPECT_FALSE(call("gate_set", {{"enabled", "yes"}}).ok);
}

TEST_F(PlainFileCommands, TheDialogs) {
  ASSERT_TRUE(pf::write_gate(pf::gate_path(config_), false).has_value());
  // The gate is checked before a dialog is shown, which the empty request list confirms.
  EXPECT_EQ(call("plain_file_open_dialog").json, R"({"kind":"gate_off"})");
  EXPECT_TRUE(dialogs_->opens.empty());
  ASSERT_TRUE(pf::write_gate(pf::gate_path(config_), true).has_value());

  // A cancel is a success with null and sends no event, so the page has no error to report.
  const auto cancelled = call("plain_file_open_dialog");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_TRUE(opened_events().empty());
  ASSERT_EQ(dialogs_->opens.size(), 1u);
  EXPECT_EQ(dialogs_->opens[0].filters, (std::vector<fw::FileFilter>{{"Markdown", {"md", "markdown"}}}));

  dialogs_->answer = "https://example.org/x.md";
  EXPECT_EQ(call("plain_file_open_dialog").json, R"({"kind":"not_a_file"})");

  const fs::path p = file("picked.md", "hello\r\n");
  dialogs_->answer = p.string();
  // The command itself answers null; the file's content travels in the event.
  EXPECT_EQ(call("plain_file_open_dialog").json, "null");
  const auto events = opened_events();
  ASSERT_EQ(events.size(), 1u);
  // Parsing and dumping the expected text puts its keys in the same order as the event's, and
  // comparing whole objects also catches an extra field.
  EXPECT_EQ(events[0].dump(), json::parse(R"({"handle":1,"name":"picked.md","content":"hello\n","baseHash":")" +
                                           sha256sum(p) + "\"}").dump());

  // Save a copy: the proposed name is the file's; the app's own
  // directories are refused; a cancel writes nothing.
  dialogs_->answer = std::nullopt;
  EXPECT_EQ(call("plain_file_save_copy", {{"handle", 1}, {"content", "c"}}).json, "null");
  EXPECT_EQ(dialogs_->saves.at(0).default_path, "picked.md");
  // account.json does not exist here, so the refusal rests on the directory and not on an existing
  // file.
  dialogs_->answer = (config_ / "account.json").string();
  EXPECT_EQ(call("plain_file_save_copy", {{"handle", 1}, {"content", "c"}}).json,
            R"({"kind":"invalid_destination"})");
  EXPECT_FALSE(fs::exists(config_ / "account.json"));
  dialogs_->answer = (files_ / "copy.md").string();
  // picked.md uses CRLF, so the "c\n" sent by the page is written as "c\r\n". The answer is the
  // copy's file name, not its full path.
  EXPECT_EQ(call("plain_file_save_copy", {{"handle", 1}, {"content", "c\n"}}).json, R"("copy.md")");
  EXPECT_EQ(read_text(files_ / "copy.md"), "c\r\n");

  EXPECT_EQ(call("plain_file_close", {{"handle", 1}}).json, "null");
  // An unknown handle is found before the dialog opens, so nobody picks a destination for a copy
  // that cannot be made.
  const auto saves = dialogs_->saves.size();
  EXPECT_EQ(call("plain_file_save_copy", {{"handle", 1}, {"content", "c"}}).json, R"({"kind":"unknown_handle"})");
  EXPECT_EQ(dialogs_->saves.size(), saves);
}

TEST_F(PlainFileCommands, OpenReadSaveAndArguments) {
  const fs::path p = file("n.md", "one");
  EXPECT_EQ(call("plain_file_resolve_path", {{"path", "file://" + p.string()}}).json, json(p.string()).dump());
  EXPECT_EQ(call("plain_file_resolve_path", {{"path", file("t.txt", "").string()}}).json,
            R"({"kind":"unsupported_extension"})");
  // Resolving a path checks it without opening it, so nothing waits to be claimed.
  EXPECT_EQ(call("plain_file_take_unclaimed").json, "[]");

  EXPECT_EQ(call("plain_file_open_confirmed", {{"path", p.string()}}).json, "null");
  // Opening the same file again sends a second event with the same handle, while the unclaimed
  // list still holds one entry.
  EXPECT_EQ(call("plain_file_open_confirmed", {{"path", p.string()}}).json, "null");
  const auto events = opened_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["handle"], 1);
  const auto unclaimed = json::parse(call("plain_file_take_unclaimed").json);
  ASSERT_EQ(unclaimed.size(), 1u);
  const std::string base = unclaimed[0]["baseHash"];

  put_file(p, "theirs");
  EXPECT_EQ(call("plain_file_write", {{"handle", 1}, {"content", "mine"}, {"expectedBase", base}}).json,
            R"({"kind":"conflict"})");
  const auto fresh = json::parse(call("plain_file_read", {{"handle", 1}}).json);
  EXPECT_EQ(fresh.dump(), json::parse(R"({"content":"theirs","baseHash":")" + sha256sum(p) + "\"}").dump());
  // The hash from the fresh read is accepted as the base, which is how a page gets past a
  // conflict.
  const auto saved = call("plain_file_write", {{"handle", 1}, {"content", "mine"}, {"expectedBase", fresh["baseHash"]}});
  EXPECT_EQ(saved.json, json(pf::hash_bytes("mine")).dump());

  // A handle must be present and a non-negative whole number; the string "1" is not converted.
  for (const json& bad : {json{{"handle", -1}}, json{{"handle", 1.5}}, json{{"handle", "1"}}, json::object()}) {
    const auto refused = call("plain_file_read", bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json).value("kind", ""), "InvalidArgs") << bad;
  }
}

TEST_F(PlainFileCommands, IngestOpensTheFirstThatOpens) {
  const fs::path a = file("a.md", "a");
  const fs::path b = file("b.md", "b");
  // Ingest stops at the first path that opens: b.md is not opened by this call. In the next one
  // missing.md fails and is passed over, so b.md gets its turn.
  EXPECT_TRUE(pf::ingest_paths_reporting(*app_, dirs_, {a.string(), b.string()}).has_value());
  EXPECT_TRUE(pf::ingest_paths_reporting(*app_, dirs_, {(files_ / "missing.md").string(), b.string()}).has_value());
  const auto events = opened_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "a.md");
  EXPECT_EQ(events[1]["name"], "b.md");
  EXPECT_EQ(json::parse(call("plain_file_take_unclaimed").json).size(), 2u);

  // Neither name has an accepted extension, ".gone" in one and none in the other. With nothing
  // opened, the call reports an error.
  const auto last = pf::ingest_paths_reporting(*app_, dirs_, {a.string() + ".gone", "--an-option"});
  EXPECT_EQ(last ? "ok" : pf::to_json_text(last.error()), R"({"kind":"unsupported_extension"})");

  // With the gate off nothing opens; an empty list does not even read it.
  put_file(pf::gate_path(config_), "{}");
  const auto off = pf::ingest_paths_reporting(*app_, dirs_, {a.string()});
  EXPECT_EQ(off ? "ok" : pf::to_json_text(off.error()), R"({"kind":"gate_off"})");
  // No directories are set, so a gate lookup would have nowhere to go; the empty list succeeds
  // before one is needed.
  desktop::AppDirs nowhere;
  EXPECT_TRUE(pf::ingest_paths_reporting(*app_, nowhere, {}).has_value());
  EXPECT_EQ(opened_events().size(), 2u);
}

// A second launch hands its files over as the start does: options never
// reach the opener, a relative path is the launch's own, and the same file
// is announced under its handle again.
TEST_F(PlainFileCommands, ASecondLaunchOpensItsFile) {
  const fs::path a = file("a.md", "a");
  file("b.md", "b");
  desktop::setup::SetupOptions options;
  options.dirs = dirs_;
  options.ingest_files = pf::command_line_opener(dirs_);
  // The first argument is the program's name, and the path next to the arguments is the launch's
  // working directory. "b.md" is joined to that, not to this process's own directory.
  desktop::setup::on_second_launch(*app_, options,
                                   {{"kelo-desktop", "--disable-screen-capture-protection", "b.md"}, files_.string()});
  desktop::setup::on_second_launch(*app_, options, {{"kelo-desktop", a.string()}, "/"});
  desktop::setup::on_second_launch(*app_, options, {{"kelo-desktop", "b.md"}, files_.string()});
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& e : opened_events()) seen.emplace_back(e["handle"].get<int>(), e["name"].get<std::string>());
  // Handles follow the order of opening, so b.md gets 1 although a.md was created first, and the
  // third launch announces 1 again.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "b.md"}, {2, "a.md"}, {1, "b.md"}}));
}

}  // namespace
}  // namespace plain_file_test
