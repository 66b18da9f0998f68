/*
 * Drives the diagnostics commands against real files in a temporary application home: the switch
 * for the diagnostic log, the crash record, log folder reveal, vault usage, the saved report and
 * the digest of the running program. Tests that need a home build an App, and those that touch
 * logs put a LogSink on its log directory, so the switch file, the log files and the sink's state
 * can be checked against each other after a command. Failures are compared as DiagnosticLogError
 * values, not as text. Log and crash files are mostly written by hand, which fixes the exact bytes
 * a command finds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/file_digest.hpp"
#include "desktop/logging.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "desktop/plugins/diagnostics/flag.hpp"
#include "desktop/plugins/diagnostics/measures.hpp"
#include "desktop/plugins/diagnostics/report.hpp"
#include "kelo/build_info.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/log.hpp"
#include "testkit/temp_dir.hpp"

namespace diagnostics_test {

using testkit::file_mode;
using testkit::put_file;
using testkit::read_text;

namespace fs = std::filesystem;
namespace dx = desktop::diagnostics;
using kelo_format::IoFailureKind;

namespace {


// An application home: data (with the log directory inside it, as on
// Linux), config, and a place outside both for reports.
struct App {
  // Must stay the first member: the initialisers of dirs and outside read it, and members are
  // built in declaration order. It is also destroyed last.
  testkit::TempDir tmp;
  // These are paths only. The constructor creates just outside, so a test that needs the data, log
  // or config directory to exist has to make it, or let the command under test do so.
  desktop::AppDirs dirs{tmp / "share/app", tmp / "share/app/logs", tmp / "config/app"};
  fs::path outside = tmp / "out";
  App() { fs::create_directories(outside); }
  fs::path flag_file() const { return *dirs.config / "diagnostic-log.json"; }
};

}  // namespace

TEST(DiagnosticsErrors, JsonAndDebugForms) {
  // The JSON library keeps object keys sorted, so "detail" comes before "kind" in the dumped text
  // whatever order they were set in.
  EXPECT_EQ(dx::to_json(dx::DiagnosticLogError::io(IoFailureKind::NotFound)).dump(),
            R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})");
  EXPECT_EQ(dx::to_json(dx::DiagnosticLogError::invalid_destination()).dump(), R"({"kind":"InvalidDestination"})");
  EXPECT_EQ(dx::debug_form(dx::DiagnosticLogError::io(IoFailureKind::NoSpace)), "Io { io_error_kind: NoSpace }");
  EXPECT_EQ(dx::debug_form(dx::DiagnosticLogError::invalid_destination()), "InvalidDestination");
}

// read_switch tells "no usable answer" (nullopt) apart from a stored false, while read_flag folds
// both into false. An unknown extra key is accepted, but a wrong type, a missing key or a byte
// that is not UTF-8 makes the whole file unusable.
TEST(DiagnosticLogSwitch, FileForms) {
  testkit::TempDir tmp;
  const fs::path f = tmp / "diagnostic-log.json";
  struct Row {
    const char* content;  // nullptr: no file
    std::optional<bool> read;
  } rows[] = {
      {nullptr, std::nullopt},
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":true,"extra":1})", true},
      {R"({"enabled":"yes"})", std::nullopt},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"[true]", std::nullopt},
      {"{\"enabled\":true,\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& r : rows) {
    fs::remove(f);
    if (r.content != nullptr) put_file(f, r.content);
    EXPECT_EQ(dx::flag::read_switch(f), r.read) << (r.content ? r.content : "(none)");
    EXPECT_EQ(dx::flag::read_flag(f), r.read.value_or(false));
  }
  // The whole file counts: what lies past the first 64 KiB is not ignored.
  const std::string on = R"({"enabled":true})";
  // The stored object is 16 bytes long, so the second row pads it with 65520 spaces to exactly
  // 65536 bytes. The third row is still valid JSON at 65537 bytes, which leaves its size as the
  // only reason to refuse it.
  const struct {
    const char* name;
    std::string content;
    std::optional<bool> read;
  } long_rows[] = {
      {"padding then garbage past 64 KiB", on + std::string(65536, ' ') + "garbage", std::nullopt},
      {"padding up to the bound", on + std::string(65536 - on.size(), ' '), true},
      {"one byte over the bound", on + std::string(65537 - on.size(), ' '), std::nullopt},
  };
  for (const auto& r : long_rows) {
    fs::remove(f);
    put_file(f, r.content);
    EXPECT_EQ(dx::flag::read_switch(f), r.read) << r.name;
  }
  // Neither "new" nor "new/dir" exists yet, so success here means write_flag makes the missing
  // parent directories itself.
  ASSERT_TRUE(dx::flag::write_flag(tmp / "new/dir/diagnostic-log.json", true).has_value());
  EXPECT_EQ(read_text(tmp / "new/dir/diagnostic-log.json"), R"({"enabled":true})");
}

TEST(DiagnosticLogSwitch, SetPersistsSwitchesAndErases) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  // With no switch file yet, the getter answers false as a value, not an error.
  EXPECT_EQ(dx::diagnostic_log_enabled_get(app.dirs).value(), false);

  ASSERT_TRUE(dx::diagnostic_log_enabled_set(app.dirs, sink, true).has_value());
  EXPECT_EQ(read_text(app.flag_file()), R"({"enabled":true})");
  EXPECT_TRUE(sink.enabled());
  EXPECT_EQ(dx::diagnostic_log_enabled_get(app.dirs).value(), true);
  sink.write_bytes("line\n");
  // Numbered files are planted beside the live log so that switching off has to erase the older
  // files too, not just the one the sink writes.
  put_file(*app.dirs.log / "kelo.log.1", "x");
  put_file(*app.dirs.log / "kelo.log.2", "x");

  ASSERT_TRUE(dx::diagnostic_log_enabled_set(app.dirs, sink, false).has_value());
  EXPECT_EQ(read_text(app.flag_file()), R"({"enabled":false})");
  EXPECT_FALSE(sink.enabled());
  for (const char* n : {"kelo.log", "kelo.log.1", "kelo.log.2"}) EXPECT_FALSE(fs::exists(*app.dirs.log / n)) << n;
  // Switching off twice succeeds: nothing is left to erase the second time, and that is not an
  // error.
  EXPECT_TRUE(dx::diagnostic_log_enabled_set(app.dirs, sink, false).has_value());

  // No config directory: Io Other, nothing touched.
  desktop::AppDirs no_config = app.dirs;
  no_config.config.reset();
  EXPECT_EQ(dx::diagnostic_log_enabled_get(no_config).error(), dx::DiagnosticLogError::io(IoFailureKind::Other));
  EXPECT_EQ(dx::diagnostic_log_enabled_set(no_config, sink, true).error(),
            dx::DiagnosticLogError::io(IoFailureKind::Other));
  EXPECT_FALSE(sink.enabled());

  // A switch file that cannot be written changes nothing.
  desktop::AppDirs blocked = app.dirs;
  // A regular file stands where a parent directory is needed, so creating the path fails for every
  // user. A permission bit would not stop a test run as root.
  put_file(app.tmp / "a-file", "x");
  blocked.config = app.tmp / "a-file/app";
  EXPECT_FALSE(dx::diagnostic_log_enabled_set(blocked, sink, true).has_value());
  // The sink stays off because the write failed. The saved switch and the running sink therefore
  // cannot disagree after an error.
  EXPECT_FALSE(sink.enabled());
}

TEST(DiagnosticsCrashRecord, StateAndClear) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  EXPECT_EQ(dx::crash_record_state(sink), std::nullopt);
  // Clearing when there is no record counts as success.
  EXPECT_TRUE(dx::crash_record_clear(sink).has_value());
  put_file(*app.dirs.log / "crash.log", "# kelo crash record\n# version: 1\n");
  // A record without a time line is still a record: it reports time 0, which differs from nullopt,
  // the answer for no record.
  EXPECT_EQ(dx::crash_record_state(sink), dx::CrashRecordState{0});
  put_file(*app.dirs.log / "crash.log", kelo::log::crash::record_text(1700000000, "x.cpp:1"));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_EQ(dx::crash_record_state(sink), dx::CrashRecordState{1700000000});
  EXPECT_EQ(dx::to_json(*dx::crash_record_state(sink)).dump(), R"({"at_epoch_seconds":1700000000})");
  EXPECT_TRUE(dx::crash_record_clear(sink).has_value());
  EXPECT_EQ(dx::crash_record_state(sink), std::nullopt);
}

TEST(DiagnosticsReveal, CreatesThePrivateLogDirectoryFirst) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  std::vector<fs::path> revealed;
  ASSERT_TRUE(dx::reveal_logs_folder(sink, [&](const fs::path& p) {
                revealed.push_back(p);
                return true;
              }).has_value());
  // Nothing earlier in the test creates the log directory, so its owner-only mode comes from the
  // reveal command. The canonical call below also needs the directory to exist.
  EXPECT_EQ(file_mode(*app.dirs.log), 0700u);
  EXPECT_EQ(revealed, std::vector<fs::path>{fs::canonical(*app.dirs.log)});
  // A callback that returns false is reported as an Io error of kind Other.
  EXPECT_EQ(dx::reveal_logs_folder(sink, [](const fs::path&) { return false; }).error(),
            dx::DiagnosticLogError::io(IoFailureKind::Other));
}

TEST(DiagnosticsVaultUsage, MeasuresTheActiveVault) {
  App app;
  kelo::runtime::Runtime rt({1, 1});
  const auto id = *kelo_core::VaultId::parse("01890f4e-8b3a-7cde-9f01-23456789abc1");
  // No vault directory at all: null.
  EXPECT_EQ(dx::vault_usage(app.dirs, std::nullopt, rt).value(), std::nullopt);
  fs::create_directories(*app.dirs.data / "vaults" / id.to_string());
  // A vault directory that exists but is empty measures as zero, unlike a missing one, which gives
  // nullopt.
  EXPECT_EQ(dx::vault_usage(app.dirs, id, rt).value(), (kelo_core::vault_sweep::Footprint{0, 0}));
  // One file adds two entries, since the "notes" directory counts as well: entries = 1 directory +
  // 1 file = 2. Only file content counts as bytes, here 10.
  put_file(*app.dirs.data / "vaults" / id.to_string() / "notes/a.kln", "0123456789");
  EXPECT_EQ(dx::vault_usage(app.dirs, id, rt).value(), (kelo_core::vault_sweep::Footprint{2, 10}));
  // No id: the only vault under "vaults".
  EXPECT_EQ(dx::vault_usage(app.dirs, std::nullopt, rt).value(), (kelo_core::vault_sweep::Footprint{2, 10}));
  EXPECT_EQ(dx::to_json(kelo_core::vault_sweep::Footprint{2, 10}).dump(), R"({"bytes":10,"entries":2})");
  // Without a data directory the call fails even though an id is given.
  EXPECT_EQ(dx::vault_usage({}, id, rt).error(), dx::DiagnosticLogError::io(IoFailureKind::Other));
}

TEST(DiagnosticReport, TextMatchesTheGoldenFile) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  // The set has a gap at "kelo.log.1", a file without a final line feed and a byte that is not
  // UTF-8, so the golden text covers all three at once.
  put_file(*app.dirs.log / "kelo.log", "2026-01-31T09:05:07.000250Z  INFO kelo_core::x: event=\"a\"\n");
  put_file(*app.dirs.log / "kelo.log.2", "older line");  // no final LF: none is added
  put_file(*app.dirs.log / "kelo.log.3", "bad \xff utf-8\n");
  const std::string crash =
      "# kelo crash record\n# version: 0.0.9\n# platform: linux\n# at_epoch_seconds: 1700000000\n# location: desktop/src/x.cpp:12\n";
  put_file(*app.dirs.log / "crash.log", crash);

  const fs::path dest = app.outside / "report.txt";
  ASSERT_TRUE(dx::save_report(app.dirs, sink, "app: kelo\nvaults: 1  \n\n\xe3\x80\x80", dest.string()).has_value());
  std::string golden = read_text(fs::path(KELO_TEST_DATA_DIR) / "report_golden.txt");
  // The placeholder is 9 characters long. If the golden file lost it, find would return npos and
  // replace would throw, ending the test there.
  golden.replace(golden.find("@VERSION@"), 9, kelo::build_info::version());
  EXPECT_EQ(read_text(dest), golden);
  EXPECT_EQ(file_mode(dest), 0600u);
  // The reported crash record is cleared; saving again replaces the report.
  EXPECT_EQ(dx::crash_record_state(sink), std::nullopt);
  // The log files are still in place for this second save, so the "(none)" below comes from the
  // first save having cleared the crash record.
  ASSERT_TRUE(dx::save_report(app.dirs, sink, "", dest.string()).has_value());
  EXPECT_TRUE(read_text(dest).ends_with("\n## crash record\n\n(none)\n"));
  EXPECT_EQ(file_mode(dest), 0600u);
}

TEST(DiagnosticReport, EmptyPieces) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  // An empty home still yields every section heading, with a placeholder sentence under the log
  // and crash headings.
  const auto text = dx::report::build_bundle("", sink).text;
  EXPECT_EQ(text, "# kelo diagnostic report\n# version: " + std::string(kelo::build_info::version()) +
                      "\n# platform: linux\n\n## diagnostics block\n\n\n\n## log\n\n"
                      "(no log was written: logging is off, or nothing was recorded)\n\n## crash record\n\n(none)\n");
  // Trailing spaces and line feeds of the block are dropped, then the report puts back its own
  // blank line before the next heading.
  EXPECT_NE(dx::report::build_bundle("abc  \n\n", sink).text.find("\n\nabc\n\n## log\n"), std::string::npos);
  // A crash record that is not UTF-8 is present but unreadable.
  put_file(*app.dirs.log / "crash.log", "\xff");
  const auto bundle = dx::report::build_bundle("", sink);
  EXPECT_TRUE(bundle.text.ends_with("## crash record\n\n(the crash record could not be read)\n"));
  // The text names the unreadable record, while crash_text stays empty, so a caller can tell that
  // its content was not included.
  EXPECT_EQ(bundle.crash_text, std::nullopt);
}

TEST(DiagnosticReport, DestinationGuard) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  // The guarded directories have to exist: a destination with a missing parent is refused anyway,
  // and those rows would then prove nothing about the guard.
  fs::create_directories(*app.dirs.data / "vaults/v");
  fs::create_directories(*app.dirs.log);
  fs::create_directories(*app.dirs.config);
  // "share/app-other" starts with the characters of "share/app" but is not inside it. A plain
  // string prefix test would wrongly refuse it.
  fs::create_directories(app.tmp / "share/app-other");
  fs::create_directory_symlink(*app.dirs.config, app.outside / "to-config");
  fs::create_directory_symlink(*app.dirs.log, app.outside / "to-logs");
  fs::create_directory_symlink(*app.dirs.log, app.outside / "logs-link");
  fs::create_directory_symlink(*app.dirs.data, app.outside / "data-link");

  struct Row {
    const char* name;
    std::string destination;
    bool refused;
  } rows[] = {
      {"bare file name", "report.txt", true},
      {"missing parent", (app.outside / "nope/report.txt").string(), true},
      {"app data", (*app.dirs.data / "report.txt").string(), true},
      {"inside a vault", (*app.dirs.data / "vaults/v/report.txt").string(), true},
      {"log directory", (*app.dirs.log / "report.txt").string(), true},
      {"config directory", (*app.dirs.config / "report.txt").string(), true},
      {"config through a link", (app.outside / "to-config/report.txt").string(), true},
      {"logs through a link", (app.outside / "to-logs/report.txt").string(), true},
      // The write would replace the link itself, cutting the program off.
      {"a link to the log directory", (app.outside / "logs-link").string(), true},
      {"a link to the data directory", (app.outside / "data-link").string(), true},
      {"sibling with the same prefix", (app.tmp / "share/app-other/report.txt").string(), false},
      {"outside", (app.outside / "report.txt").string(), false},
  };
  for (const auto& r : rows) {
    auto saved = dx::save_report(app.dirs, sink, "block", r.destination);
    EXPECT_EQ(!saved.has_value(), r.refused) << r.name;
    if (r.refused) {
      EXPECT_EQ(saved.error(), dx::DiagnosticLogError::invalid_destination()) << r.name;
      // is_symlink looks at the link itself and is_directory follows it, so together they show the
      // link is still there and still leads to a directory.
      if (fs::is_symlink(r.destination))
        EXPECT_TRUE(fs::is_directory(r.destination)) << r.name << ": the link was replaced";
      else
        EXPECT_FALSE(fs::exists(r.destination)) << r.name;
    }
  }
  // An unresolvable guarded store refuses everything.
  desktop::AppDirs partial = app.dirs;
  partial.config.reset();
  EXPECT_EQ(dx::save_report(partial, sink, "b", (app.outside / "r.txt").string()).error(),
            dx::DiagnosticLogError::invalid_destination());
}

TEST(DiagnosticReport, ManifestCountsLogFilesAndTheCrashTime) {
  App app;
  kelo::log::LogSink sink(*app.dirs.log, false);
  EXPECT_EQ(dx::report_manifest(sink), (dx::report::ReportManifest{0, 0, std::nullopt}));
  EXPECT_EQ(dx::report::to_json(dx::report_manifest(sink)).dump(),
            R"({"crash_at_epoch_seconds":null,"log_files":0,"total_bytes":0})");
  // The sizes add up to 10 + 20 + 30 = 60 over three files. The gap at "kelo.log.2" does not end
  // the count, and crash.log adds only its time.
  put_file(*app.dirs.log / "kelo.log", std::string(10, 'a'));
  put_file(*app.dirs.log / "kelo.log.1", std::string(20, 'b'));
  put_file(*app.dirs.log / "kelo.log.3", std::string(30, 'c'));
  put_file(*app.dirs.log / "crash.log", kelo::log::crash::record_text(1700000000, "x:1"));
  EXPECT_EQ(dx::report_manifest(sink), (dx::report::ReportManifest{3, 60, 1700000000}));
  EXPECT_EQ(dx::report::log_files(sink),
            (std::vector<fs::path>{*app.dirs.log / "kelo.log", *app.dirs.log / "kelo.log.1", *app.dirs.log / "kelo.log.3"}));
}

TEST(BuildDigest, EqualsSha256sumOfTheRunningProgram) {
  kelo::runtime::Runtime rt({1, 1});
  auto digest = dx::build_digest(rt);
  ASSERT_TRUE(digest.has_value());
  // 7 characters of "sha256:" plus 64 hexadecimal digits.
  ASSERT_EQ(digest->size(), 71u);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // pclose as the deleter closes the pipe and reaps the child even when a fatal check returns
  // early. It is not called for a null pointer.
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(("sha256sum '" + exe.string() + "'").c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  // One byte more than is read, zero filled, so the 64 digits end as a C string. The file name
  // that sha256sum prints after them is left unread.
  char buf[65] = {};
  ASSERT_EQ(fread(buf, 1, 64, p.get()), 64u);
  EXPECT_EQ(*digest, "sha256:" + std::string(buf));
  EXPECT_EQ(dx::build_digest(rt).value(), *digest);  // cached

  testkit::TempDir tmp;
  put_file(tmp / "empty", "");
  EXPECT_EQ(dx::measures::digest_of_file(tmp / "empty").value(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto dir = desktop::file_digest::sha256_of_file(tmp.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_STREQ(dir.error().what(), "not a regular file: Invalid argument");
  EXPECT_FALSE(desktop::file_digest::sha256_of_file(tmp / "missing").has_value());

  // A path swapped for a link (to a readable file, or to a FIFO nobody
  // writes) is refused at the one open, never read through.
  put_file(tmp / "model", "weights");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const char* target : {"model", "fifo"}) {
    SCOPED_TRACE(target);
    // Removes the link, not its target. Without this the second round could not create a link at
    // the same path.
    fs::remove(tmp / "swapped");
    fs::create_symlink(tmp / target, tmp / "swapped");
    auto swapped = desktop::file_digest::sha256_of_file(tmp / "swapped");
    ASSERT_FALSE(swapped.has_value());
    // error_code equality compares category as well as value, so the digest code must report ELOOP
    // in the generic category.
    EXPECT_EQ(swapped.error().code(), std::error_code(ELOOP, std::generic_category()));
  }
  // Named directly, the FIFO is no link, so it gets past that refusal and is turned away for its
  // file type, with the same message as a directory.
  auto fifo = desktop::file_digest::sha256_of_file(tmp / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_STREQ(fifo.error().what(), "not a regular file: Invalid argument");
}

}  // namespace diagnostics_test
