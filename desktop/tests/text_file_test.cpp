// Calendar text files in and out of user-chosen paths, against real files in
// a temporary home whose data, log and config directories are the program's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/plugins/text_file.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/atomic_write_steps.hpp"
#include "testkit/killed_child.hpp"
#include "testkit/temp_dir.hpp"

namespace text_file_test {

namespace {

namespace fs = std::filesystem;
namespace tf = desktop::text_file;
namespace aw = kelo_format::atomic_write;
using tf::TextFileErrorKind;
using IoKind = kelo_format::IoFailureKind;

// Members are built from top to bottom, and dirs and out are derived from tmp, so tmp has to stay
// the first one. It is then also the last to go, after the log capture and the pool.
class TextFile : public ::testing::Test {
 protected:
  // The program's own directories must really exist: a later test links to the config directory
  // and checks that refused exports left it empty. The out directory stands for a place the person
  // chose, outside all three.
  void SetUp() override {
    fs::create_directories(*dirs.data);
    fs::create_directories(*dirs.log);
    fs::create_directories(*dirs.config);
    fs::create_directories(out);
  }
  // Overwrite is off unless a test asks for it, so a second export to the same path is refused by
  // default. The call runs over the fixture's runtime, which is why shutting rt down turns it into
  // a JoinFailure.
  tf::TextFileResult<void> write(const fs::path& target, std::string_view content, bool overwrite = false) {
    return tf::export_text_file(rt, dirs, {target, std::string(content), overwrite});
  }
  tf::TextFileResult<tf::ImportedText> read(const fs::path& target) { return tf::import_text_file(rt, dirs, target); }
  // Counts lines that hold both fragments, in either order. The comparison adds 0 or 1 for a line,
  // so a fragment repeated within one line still counts once.
  std::size_t lines_with(std::string_view a, std::string_view b) const {
    std::size_t n = 0;
    for (const auto& l : *log.lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    return n;
  }

  testkit::TempDir tmp;
  desktop::AppDirs dirs{tmp / "share/app", tmp / "share/app/logs", tmp / "config/app"};
  fs::path out = tmp / "Documents";
  kelo::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
  kelo_core::testing::LogCapture log;
};

TextFileErrorKind kind_of(const tf::TextFileError& e) { return e.kind; }

// The cap is inclusive: exactly kMaxTextBytes bytes are written, and one byte more gives TooLarge
// without creating the file.
TEST_F(TextFile, ExportHonoursTheCapAndWritesNothingOverIt) {
  const std::string cap(tf::kMaxTextBytes, 'a');
  ASSERT_TRUE(write(out / "cap.ics", cap));
  EXPECT_EQ(fs::file_size(out / "cap.ics"), tf::kMaxTextBytes);
  const auto over = write(out / "over.ics", cap + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(kind_of(over.error()), TextFileErrorKind::TooLarge);
  EXPECT_FALSE(fs::exists(out / "over.ics"));
  // The size is checked first, even when the name would be refused too.
  EXPECT_EQ(kind_of(write(out / "over.txt", cap + "a").error()), TextFileErrorKind::TooLarge);
}

TEST_F(TextFile, OnlyTheIcsExtensionInAnyCaseIsAccepted) {
  for (const char* name : {"a.ics", "b.ICS", "c.Ics", "Calendar Export.iCs"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(write(out / name, "BEGIN:VCALENDAR\r\n"));
    EXPECT_TRUE(read(out / name));
  }
  // By std::filesystem's rules ".ics" is a bare stem with no extension, "a." has the extension
  // ".", and "a.ics.txt" has ".txt". The name must therefore end in the extension and have
  // something in front of it.
  for (const char* name : {".ics", "a.ical", "a.ics.txt", "ics", "a.", "a.icss", "a.ic"}) {
    SCOPED_TRACE(name);
    const auto w = write(out / name, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(kind_of(w.error()), TextFileErrorKind::InvalidDestination);
    EXPECT_FALSE(fs::exists(out / name));
    // The file is put there only after the check that the export made none. With it present, the
    // refused import can only be about the name, as an absent file with a good name gives Io
    // instead.
    testkit::put_file(out / name, "x");
    const auto r = read(out / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), TextFileErrorKind::InvalidDestination);
  }
}

TEST_F(TextFile, GuardedStoresAndMissingParentsAreInvalidDestinations) {
  // The link's own path lies in the allowed directory but leads into the config directory, so
  // comparing path text alone would let this target through.
  fs::create_symlink(*dirs.config, out / "linked");
  fs::create_directories(*dirs.data / "inner");
  const fs::path targets[] = {
      out / "missing" / "x.ics", *dirs.data / "x.ics", *dirs.data / "inner" / "x.ics", *dirs.config / "x.ics",
      *dirs.log / "x.ics",       out / "linked" / "x.ics",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    // Overwrite is on to show that leave to replace a file does not open these places.
    const auto w = write(target, "x", true);
    ASSERT_FALSE(w);
    EXPECT_EQ(kind_of(w.error()), TextFileErrorKind::InvalidDestination);
    // None of these files exists, yet the answer is InvalidDestination and not Io with NotFound:
    // the place is judged before the file is looked for.
    const auto r = read(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), TextFileErrorKind::InvalidDestination);
  }
  // An empty config directory covers two targets at once, the direct one and the one through the
  // link. The data directory holds "inner" and the logs, so there the file itself is looked up.
  EXPECT_TRUE(fs::is_empty(*dirs.config));
  EXPECT_FALSE(fs::exists(*dirs.data / "x.ics"));
}

TEST_F(TextFile, AnExistingFileIsReplacedOnlyWhenAsked) {
  const auto target = out / "cal.ics";
  testkit::put_file(target, "old");
  const auto kept = write(target, "new", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kind_of(kept.error()), TextFileErrorKind::TargetAlreadyExists);
  EXPECT_EQ(testkit::read_text(target), "old");
  ASSERT_TRUE(write(target, "new", true));
  EXPECT_EQ(testkit::read_text(target), "new");
  // Default mode of a new file: it holds no secret.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The umask can only be read by setting it, hence the pair of calls that puts it straight back.
  // With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// An export over the person's calendar keeps its permissions, and what a
// killed export left beside it goes at the next export or open of it (only
// our own leftovers of writers that no longer run).
TEST_F(TextFile, AReplacedCalendarKeepsItsModeAndLeftoversGo) {
  const auto target = out / "events.ics";
  // Under a umask of 022 a new file would get 0644 anyway, so 0600 and 0640 are the rows that
  // prove the old mode is carried over.
  for (const mode_t mode : {0600, 0640, 0644}) {
    testkit::put_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write(target, "BEGIN:VCALENDAR\r\n", true));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
  // A temporary is named after its target, then the writer's pid, a number and ".tmp". The pid
  // 999999999 is above the highest one Linux hands out, so that writer cannot be running. The
  // second name carries this test's own pid, and the third belongs to another calendar; both must
  // stay.
  const fs::path dead = out / "events.ics.999999999-0.tmp";
  const fs::path live = out / ("events.ics." + std::to_string(::getpid()) + "-0.tmp");
  const fs::path other = out / "other.ics.999999999-0.tmp";
  for (const auto& p : {dead, live, other}) testkit::put_file(p, "half a calendar");
  ASSERT_TRUE(write(target, "BEGIN:VCALENDAR\r\n", true));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  // The export above already removed this leftover, so it is put back to show that an import
  // cleans up as well.
  testkit::put_file(dead, "half a calendar");
  ASSERT_TRUE(read(target));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

// An export killed at each step before its rename leaves its temporary and
// the old calendar. The killed program is dead but not yet collected by its
// parent, so its pid still answers: the next export or open of the file
// removes the temporary all the same.
aw::Step g_kill_at = aw::Step::TempOpened;
// The observer receives nothing but the step, so the step to die at travels through g_kill_at.
// Both are set inside the child, and the test's own exports and imports run without an observer.
void kill_at(aw::Step s) {
  if (s == g_kill_at) testkit::kill_self();
}

TEST_F(TextFile, AnExportKilledAtEachStepLeavesNothingOnceTheFileIsUsedAgain) {
  const auto target = out / "events.ics";
  // Sorted because directory_iterator promises no order.
  const auto names = [&] {
    std::vector<std::string> got;
    for (const auto& e : fs::directory_iterator(out)) got.push_back(e.path().filename().string());
    std::sort(got.begin(), got.end());
    return got;
  };
  // The rows alternate between the two ways of using the file again, so import and export each
  // have to clean up after two different steps.
  const struct {
    aw::Step step;
    bool then_open;  // else exported again
  } rows[] = {{aw::Step::TempOpened, false}, {aw::Step::DataWritten, true}, {aw::Step::TempSynced, false},
              {aw::Step::TempClosed, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.step));
    testkit::put_file(target, "BEGIN:VCALENDAR\r\nold\r\n");
    // The child calls write_text_to directly and not through the fixture's runtime, because a
    // forked process keeps only the thread that forked and would have no pool to run the work.
    const testkit::KilledChild writer([&] {
      g_kill_at = row.step;
      aw::set_step_observer(kill_at);
      (void)tf::write_text_to(target, "BEGIN:VCALENDAR\r\nnew\r\n", true, {});
    });
    ASSERT_TRUE(writer.killed());
    // The calendar and one temporary. Without this check a child that died too early would let the
    // clean-up below pass with nothing to remove.
    ASSERT_EQ(names().size(), 2u) << "the killed export left no temporary";
    if (row.then_open) {
      ASSERT_TRUE(read(target));
      // The child died before its rename, so the target still has the whole old text and no part
      // of the new one.
      EXPECT_EQ(testkit::read_text(target), "BEGIN:VCALENDAR\r\nold\r\n");
    } else {
      ASSERT_TRUE(write(target, "BEGIN:VCALENDAR\r\nagain\r\n", true));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"events.ics"});
  }
}

TEST_F(TextFile, AFailedWriteLeavesNoTemporaryBehind) {
  // A directory in the target's place: the final rename fails.
  fs::create_directories(out / "busy.ics" / "inside");
  // Overwrite is on so that the existing name does not end the export with TargetAlreadyExists
  // before the rename is reached.
  const auto w = write(out / "busy.ics", "text", true);
  ASSERT_FALSE(w);
  EXPECT_EQ(kind_of(w.error()), TextFileErrorKind::Io);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
  // The iterator does not descend, so "inside" is not listed and a leftover temporary would show
  // up as a second name.
  EXPECT_EQ(left, std::vector<fs::path>{"busy.ics"});
}

TEST_F(TextFile, ImportReadsWholeFilesUpToTheCap) {
  testkit::put_file(out / "cap.ics", std::string(tf::kMaxTextBytes, 'b'));
  const auto cap = read(out / "cap.ics");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->content.size(), tf::kMaxTextBytes);

  // One byte over the cap is refused outright; the text is not cut to fit.
  testkit::put_file(out / "big.ics", std::string(tf::kMaxTextBytes + 1, 'b'));
  EXPECT_EQ(kind_of(read(out / "big.ics").error()), TextFileErrorKind::TooLarge);

  // The byte C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF after it, but 28 is
  // a plain "(".
  testkit::put_file(out / "bad.ics", "BEGIN:\xC3\x28");
  EXPECT_EQ(kind_of(read(out / "bad.ics").error()), TextFileErrorKind::NotUtf8);

  testkit::put_file(out / "empty.ics", "");
  // An empty file is a valid import with empty content, not an error.
  const auto empty = read(out / "empty.ics");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(tf::to_json_text(*empty), R"({"name":"empty.ics","content":""})");

  testkit::put_file(out / "Calendar Export.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  const auto named = read(out / "Calendar Export.ics");
  ASSERT_TRUE(named);
  // The name is the last path component with its space kept, without the directory.
  EXPECT_EQ(named->name, "Calendar Export.ics");
  EXPECT_EQ(named->content, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
}

TEST_F(TextFile, ImportFailuresAreTypedIoErrors) {
  const auto missing = read(out / "missing.ics");
  ASSERT_FALSE(missing);
  EXPECT_EQ(tf::to_json_value(missing.error()), nlohmann::json::parse(R"({"kind":"Io","detail":"NotFound"})"));

  // A FIFO fails at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((out / "x.ics").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the import runs on a
  // thread of its own where its time can be measured.
  auto pending = std::async(std::launch::async, [&] { return tf::import_text_file(rt, dirs, out / "x.ics"); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the import waits on a FIFO";
  const auto fifo = pending.get();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(tf::to_json_value(fifo.error()), nlohmann::json::parse(R"({"kind":"Io","detail":"Other"})"));
}

TEST_F(TextFile, ErrorsSerialiseInTheConventionsForm) {
  const struct {
    tf::TextFileError error;
    const char* json;
  } cases[] = {
      {{TextFileErrorKind::InvalidDestination}, R"({"kind":"InvalidDestination"})"},
      {{TextFileErrorKind::TargetAlreadyExists}, R"({"kind":"TargetAlreadyExists"})"},
      {{TextFileErrorKind::TooLarge}, R"({"kind":"TooLarge"})"},
      {{TextFileErrorKind::NotUtf8}, R"({"kind":"NotUtf8"})"},
      {{TextFileErrorKind::Io, IoKind::NoSpace}, R"({"kind":"Io","detail":"NoSpace"})"},
      {{TextFileErrorKind::Io, IoKind::PermissionDenied}, R"({"kind":"Io","detail":"PermissionDenied"})"},
      {{TextFileErrorKind::JoinFailure}, R"({"kind":"JoinFailure"})"},
  };
  // Both sides are compared as parsed JSON, so key order and spacing do not matter. Of these kinds
  // only Io carries a detail.
  for (const auto& c : cases) EXPECT_EQ(tf::to_json_value(c.error), nlohmann::json::parse(c.json)) << c.json;
}

TEST_F(TextFile, EachOutcomeIsLoggedOnceWithoutPathOrText) {
  ASSERT_TRUE(write(out / "a.ics", "12345"));
  ASSERT_TRUE(read(out / "a.ics"));
  // The file exists from the first export and overwrite is off, so this one is refused and logged
  // as an error. The failed import after it is only a warning.
  ASSERT_FALSE(write(out / "a.ics", "x"));
  ASSERT_FALSE(read(out / "nope.ics"));
  EXPECT_EQ(lines_with("INFO", "text_file_exported"), 1u);
  EXPECT_EQ(lines_with("bytes=5", "text_file_exported"), 1u);
  EXPECT_EQ(lines_with("INFO", "text_file_imported"), 1u);
  EXPECT_EQ(lines_with("bytes=5", "text_file_imported"), 1u);
  EXPECT_EQ(lines_with("ERROR", "text_file_export_failed"), 1u);
  EXPECT_EQ(lines_with("target_already_exists", "text_file_export_failed"), 1u);
  EXPECT_EQ(lines_with("WARN", "text_file_import_failed"), 1u);
  EXPECT_EQ(lines_with("io_failure", "text_file_import_failed"), 1u);
  // Four operations and four lines in all, so no outcome is logged twice under another level or
  // name.
  EXPECT_EQ(log.lines->size(), 4u);
  for (const auto& l : *log.lines) {
    // A logged path would end in the file name, so searching for the name finds the path too. The
    // text is five bytes long, and only that length may appear.
    EXPECT_EQ(l.find("a.ics"), std::string::npos) << l;
    EXPECT_EQ(l.find("12345"), std::string::npos) << l;
  }
}

TEST_F(TextFile, AShutDownPoolIsAJoinFailureWithoutALogEvent) {
  rt.shutdown();
  const auto w = write(out / "a.ics", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(kind_of(w.error()), TextFileErrorKind::JoinFailure);
  EXPECT_TRUE(log.lines->empty());
}

}  // namespace

}  // namespace text_file_test
