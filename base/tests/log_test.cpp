#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelo/build_info.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/log.hpp"
#include "kelo/log/sink.hpp"
#include "kelo/runtime/runtime.hpp"
#include "testkit/temp_dir.hpp"

namespace log_test {

using testkit::file_mode;
using testkit::put_file;
using testkit::read_text;

namespace fs = std::filesystem;
using kelo::log::Level;
using kelo::log::LogSink;

namespace {




// Captures what one output would write, with a given filter.
struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<const kelo::log::Subscriber> subscriber(kelo::log::TargetFilter filter,
                                                           bool ansi = false) {
    auto sink = lines;
    return std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
        {std::move(filter), ansi, [sink](std::string_view l) { sink->emplace_back(l); }, {}}});
  }
};

const std::regex kRecordLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:]+: .*\n$)");

}  // namespace

// The wiping containers never become a field value.
static_assert(!std::is_constructible_v<kelo::log::Field, std::string_view, const kelo::SecretString&>);
static_assert(!std::is_constructible_v<kelo::log::Field, std::string_view, const kelo::SecretBytes&>);
static_assert(!std::is_constructible_v<kelo::log::Field, std::string_view, const kelo::SecretArray<32>&>);

TEST(LogRecord, LineLayoutIsExact) {
  using namespace std::chrono;
  const auto t = sys_days{2026y / 1 / 31} + 9h + 5min + 7s + 250us;
  EXPECT_EQ(kelo::log::format_record(t, Level::Info, "kelo_desktop_lib::logging", "", {{"event", "app_started"}, {"version", "0.1.0"}, {"platform", "linux"}}, false),
            "2026-01-31T09:05:07.000250Z  INFO kelo_desktop_lib::logging: event=\"app_started\" "
            "version=\"0.1.0\" platform=\"linux\"\n");
  EXPECT_EQ(kelo::log::format_record(t, Level::Warn, "kelo_core::vault_sweep", "vault sweep unlink failed",
                                     {{"event", "unlink_blob"}, {"io_failure_kind", kelo::log::Debug{"NoSpace"}}, {"n", -3},
                                      {"removed", std::uint64_t{7}}, {"ok", true}},
                                     false),
            "2026-01-31T09:05:07.000250Z  WARN kelo_core::vault_sweep: vault sweep unlink failed "
            "event=\"unlink_blob\" io_failure_kind=NoSpace n=-3 removed=7 ok=true\n");
  // Text values cannot end their field or the line.
  EXPECT_EQ(kelo::log::format_record(t, Level::Error, "kelo", "m", {{"path", "a\"b\\c\nd\x01"}}, false),
            "2026-01-31T09:05:07.000250Z ERROR kelo: m path=\"a\\\"b\\\\c\\nd\\u{1}\"\n");
  // Colours only where asked for.
  const auto coloured = kelo::log::format_record(t, Level::Debug, "kelo_core", "x", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(kelo::log::format_record(system_clock::now(), Level::Trace, "protocol", "x", {}, false).find('\x1b'),
            std::string::npos);
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    EXPECT_TRUE(std::regex_match(kelo::log::format_record(system_clock::now(), l, "kelo_core::x", "m", {{"k", 1}}, false),
                                 kRecordLine));
}

TEST(LogFilter, FileTakesOwnTargetsAtInfoAndTheAgentAtDebug) {
  const auto f = kelo::log::file_filter();
  struct Row {
    Level level;
    const char* target;
    bool written;
  } rows[] = {
      {Level::Debug, "kelo_core::agent::run", true},
      {Level::Trace, "kelo_core::agent", false},
      {Level::Debug, "kelo_core::vault_sweep", false},
      {Level::Info, "kelo_core::vault_sweep", true},
      {Level::Info, "kelo_desktop_lib::logging", true},
      {Level::Warn, "kelo_format::note_decode", true},
      {Level::Info, "vault_migrate", true},
      {Level::Info, "protocol::aead", true},
      {Level::Info, "kelo::anything", true},
      {Level::Info, "kelo", false},
      {Level::Error, "hyper::client", false},
      {Level::Info, "gtk", false},
  };
  for (const auto& r : rows) EXPECT_EQ(f.accepts(r.level, r.target), r.written) << r.target;
}

TEST(LogFilter, ConsoleDirectives) {
  auto f = kelo::log::TargetFilter::parse("warn,kelo_core=debug,kelo_core::agent=off, protocol");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->accepts(Level::Warn, "gtk"));
  EXPECT_FALSE(f->accepts(Level::Info, "gtk"));
  EXPECT_TRUE(f->accepts(Level::Debug, "kelo_core::notes"));
  EXPECT_FALSE(f->accepts(Level::Error, "kelo_core::agent::x"));
  EXPECT_TRUE(f->accepts(Level::Trace, "protocol::x"));
  for (const char* bad : {"", "kelo_core=loud", "a b=info", "=info"})
    EXPECT_FALSE(kelo::log::TargetFilter::parse(bad).has_value()) << bad;
}

TEST(LogDispatch, ScopedSubscriberReceivesFilteredEvents) {
  Capture cap;
  kelo::log::ScopedSubscriber scope(cap.subscriber(kelo::log::file_filter()));
  kelo::log::debug("kelo_core::agent", "agent step", {{"event", "agent_step"}});
  kelo::log::debug("kelo_core::notes", "dropped");
  kelo::log::info("some_library", "dropped");
  kelo::log::info("kelo_core::notes", "", {{"event", "note_saved"}});
  ASSERT_EQ(cap.lines->size(), 2u);
  EXPECT_NE((*cap.lines)[0].find("DEBUG kelo_core::agent: agent step event=\"agent_step\""), std::string::npos);
  EXPECT_NE((*cap.lines)[1].find(" INFO kelo_core::notes: event=\"note_saved\"\n"), std::string::npos);
}

// Install scopes let one process install a subscriber per test: inside a
// scope the slot is free again, and at its end the one before is back.
TEST(LogDispatch, InstallScopesNestAndRestore) {
  Capture outer, inner;
  const kelo::log::TargetFilter info(kelo::log::LevelFilter::Info);
  kelo::log::InstallScope outer_scope;
  ASSERT_TRUE(kelo::log::install(outer.subscriber(info)));
  EXPECT_FALSE(kelo::log::install(inner.subscriber(info)));
  {
    kelo::log::InstallScope scope;
    kelo::log::info("kelo_core::notes", "to no one");
    ASSERT_TRUE(kelo::log::install(inner.subscriber(info)));
    kelo::log::info("kelo_core::notes", "inner");
  }
  kelo::log::info("kelo_core::notes", "outer");
  ASSERT_EQ(inner.lines->size(), 1u);
  EXPECT_NE(inner.lines->at(0).find("inner"), std::string::npos);
  ASSERT_EQ(outer.lines->size(), 1u);
  EXPECT_NE(outer.lines->at(0).find("outer"), std::string::npos);
}

TEST(LogSink, FirstRecordCreatesPrivateFilesWithTheHeader) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "share/app/logs";
  LogSink sink(dir, true);
  EXPECT_FALSE(fs::exists(dir));  // opened lazily
  sink.write_bytes("record one\n");
  const std::string expected_header = std::string("# kelo diagnostic log\n# log_format: 1\n# version: ") +
                                      std::string(kelo::build_info::version()) + "\n# channel: " +
                                      std::string(kelo::build_info::channel()) +
                                      "\n# platform: linux\n# max_file_bytes: 1048576\n# retained_files: 3\n";
  EXPECT_EQ(read_text(dir / "kelo.log"), expected_header + "record one\n");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "kelo.log"), 0600u);

  // Off: nothing written, file closed; on again: appended without a header.
  sink.set_enabled(false);
  sink.write_bytes("lost\n");
  sink.set_enabled(true);
  sink.write_bytes("record two\n");
  EXPECT_EQ(read_text(dir / "kelo.log"), expected_header + "record one\nrecord two\n");

  // A restart over a non-empty file adds no header and counts its size.
  LogSink again(dir, true);
  again.write_bytes("record three\n");
  EXPECT_EQ(read_text(dir / "kelo.log"), expected_header + "record one\nrecord two\nrecord three\n");
}

TEST(LogSink, RotatesOnlyPastExactlyOneMebibyte) {
  testkit::TempDir tmp;
  LogSink sink(tmp.path(), true);
  const std::size_t header = kelo::log::log_file_header(kelo::log::kMaxFileBytes, 3).size();
  put_file(tmp / "kelo.log.2", "oldest");
  put_file(tmp / "kelo.log.1", "older");
  // Fill the file to exactly 1,048,576 bytes: no rotation.
  const std::string fill(kelo::log::kMaxFileBytes - header - 1, 'a');
  sink.write_bytes(fill + "\n");
  EXPECT_EQ(fs::file_size(tmp / "kelo.log"), kelo::log::kMaxFileBytes);
  EXPECT_EQ(read_text(tmp / "kelo.log.1"), "older");
  // One more byte rotates: .2 dropped, .1 -> .2, current -> .1.
  sink.write_bytes("x\n");
  EXPECT_EQ(read_text(tmp / "kelo.log.2"), "older");
  EXPECT_EQ(fs::file_size(tmp / "kelo.log.1"), kelo::log::kMaxFileBytes);
  EXPECT_EQ(read_text(tmp / "kelo.log"), kelo::log::log_file_header(kelo::log::kMaxFileBytes, 3) + "x\n");
  EXPECT_FALSE(fs::exists(tmp / "kelo.log.3"));
  // A record longer than a whole file goes whole into a fresh one.
  const std::string huge(kelo::log::kMaxFileBytes + 10, 'h');
  sink.write_bytes(huge);
  EXPECT_EQ(read_text(tmp / "kelo.log"), kelo::log::log_file_header(kelo::log::kMaxFileBytes, 3) + huge);
  EXPECT_EQ(read_text(tmp / "kelo.log.1"), kelo::log::log_file_header(kelo::log::kMaxFileBytes, 3) + "x\n");
}

TEST(LogSink, EraseRemovesEveryLogFileAndToleratesNone) {
  testkit::TempDir tmp;
  LogSink sink(tmp.path(), false);
  for (const char* name : {"kelo.log", "kelo.log.1", "kelo.log.2", "kelo.log.3", "other.txt"}) put_file(tmp / name, "x");
  ASSERT_TRUE(sink.erase_log_files().has_value());
  for (const char* name : {"kelo.log", "kelo.log.1", "kelo.log.2", "kelo.log.3"}) EXPECT_FALSE(fs::exists(tmp / name));
  EXPECT_TRUE(fs::exists(tmp / "other.txt"));
  EXPECT_TRUE(sink.erase_log_files().has_value());
  // A directory in place of a log file cannot be unlinked: reported.
  fs::create_directory(tmp / "kelo.log.1");
  put_file(tmp / "kelo.log.1" / "inner", "x");
  EXPECT_FALSE(sink.erase_log_files().has_value());
}

TEST(CrashRecord, RelativeSourcePaths) {
  struct Row {
    const char* path;
    const char* root;
    const char* expected;
  } rows[] = {
      {"/build/kelo/desktop/src/x.cpp", "/build/kelo", "desktop/src/x.cpp"},
      {"/build/kelo/desktop/src/x.cpp", "/build/kelo//", "desktop/src/x.cpp"},
      {"/build/kelo-other/x.cpp", "/build/kelo", "/build/kelo-other/x.cpp"},
      {"/usr/include/c++/12/bits/stl_vector.h", "/build/kelo", "c++/12/bits/stl_vector.h"},
      {"/usr/include/nlohmann/detail/usr/include/json.hpp", "/build/kelo", "json.hpp"},
      {"/elsewhere/x.cpp", "", "/elsewhere/x.cpp"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(kelo::log::crash::relative_source_path(r.path, r.root, "/usr/include/"), r.expected) << r.path;
}

TEST(CrashRecord, TimeLineParsing) {
  struct Row {
    const char* text;
    std::uint64_t expected;
  } rows[] = {
      {"# kelo crash record\n# at_epoch_seconds: 1700000000\n", 1700000000},
      {"# kelo crash record\r\n# at_epoch_seconds: 1700000000\r\n# location: a:1\r\n", 1700000000},
      {"# at_epoch_seconds: +42\n", 42},
      {"# at_epoch_seconds:   7  \n", 7},
      {"# at_epoch_seconds: 42a\n", 0},
      {"# at_epoch_seconds: -42\n", 0},
      {"# at_epoch_seconds: +\n", 0},
      {"# at_epoch_seconds: 18446744073709551615\n", 18446744073709551615ull},
      {"# at_epoch_seconds: 18446744073709551616\n", 0},
      {"# at_epoch_seconds: 5\n# at_epoch_seconds: 6\n", 5},
      {"# kelo crash record\n# version: 1\n", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(kelo::log::crash::parse_at_epoch_seconds(r.text), r.expected) << r.text;
}

TEST(CrashRecord, ReadStateAndClear) {
  testkit::TempDir tmp;
  using kelo::log::crash::State;
  EXPECT_EQ(kelo::log::crash::read_state(tmp.path()), (State{false, 0}));
  EXPECT_TRUE(kelo::log::crash::clear(tmp.path()).has_value());
  put_file(tmp / "crash.log", kelo::log::crash::record_text(1700000000, "desktop/src/x.cpp:12"));
  EXPECT_EQ(kelo::log::crash::read_state(tmp.path()), (State{true, 1700000000}));
  put_file(tmp / "crash.log", "# kelo crash record\n# at_epoch_seconds: \xff\n");
  EXPECT_EQ(kelo::log::crash::read_state(tmp.path()), (State{true, 0}));
  put_file(tmp / "crash.log", "");
  EXPECT_EQ(kelo::log::crash::read_state(tmp.path()), (State{true, 0}));
  EXPECT_TRUE(kelo::log::crash::clear(tmp.path()).has_value());
  EXPECT_EQ(kelo::log::crash::read_state(tmp.path()), (State{false, 0}));
}

namespace {

// The crash hook is process-wide and armed once; every test of this program
// shares one log directory.
const fs::path& armed_crash_dir() {
  static testkit::TempDir dir;
  static const fs::path logs = dir / "logs";
  kelo::log::crash::install(logs);
  return logs;
}

}  // namespace

TEST(CrashRecord, TaskEndingByExceptionWritesTheRecordAndTheRuntimeGoesOn) {
  const fs::path& dir = armed_crash_dir();
  ASSERT_TRUE(kelo::log::crash::clear(dir).has_value());
  kelo::runtime::Runtime rt({1, 1});
  const auto before = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  const unsigned line = __LINE__ + 1;
  auto joined = rt.spawn_blocking([]() -> int { throw std::runtime_error("secret note text"); }).join();
  ASSERT_FALSE(joined.has_value());
  const auto state = kelo::log::crash::read_state(dir);
  EXPECT_TRUE(state.present);
  EXPECT_GE(state.at_epoch_seconds, before);
  const std::string text = read_text(dir / "crash.log");
  EXPECT_TRUE(text.starts_with("# kelo crash record\n# version: "));
  EXPECT_NE(text.find("\n# platform: linux\n# at_epoch_seconds: "), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n# location: base/tests/log_test.cpp:" + std::to_string(line) + "\n")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "crash.log"), 0600u);
  // The pool still runs tasks.
  EXPECT_EQ(rt.spawn_blocking([] { return 5; }).join().value(), 5);
}

TEST(CrashRecordDeathTest, TerminateAndFatalSignalsWriteTheRecord) {
  // The default (forking) style: the child shares the armed directory.
  const fs::path& dir = armed_crash_dir();
  struct Row {
    void (*crash)();
    const char* location;
  } rows[] = {
      {[] { std::terminate(); }, "unknown (std::terminate)"},
      {[] { ::raise(SIGSEGV); }, "unknown (SIGSEGV)"},
      {[] { ::raise(SIGABRT); }, "unknown (SIGABRT)"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(kelo::log::crash::clear(dir).has_value());
    EXPECT_DEATH(
        {
          kelo::log::crash::install(dir);
          r.crash();
        },
        "");
    EXPECT_TRUE(kelo::log::crash::read_state(dir).present) << r.location;
    EXPECT_TRUE(read_text(dir / "crash.log").ends_with(std::string("# location: ") + r.location + "\n")) << read_text(dir / "crash.log");
  }
}

}  // namespace log_test
