/*
 * Starts logging in a fresh temporary directory for each case and checks how the diagnostic switch
 * file in the config directory decides what happens to the log files. Old logs and the switch are
 * put in place before init, because it reads the one and may erase the others right then. A file
 * log that is off still gives a sink, only a disabled one; the null result belongs to a missing
 * log directory.
 */
#include "desktop/logging.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "kelo/log/log.hpp"
#include "testkit/temp_dir.hpp"

namespace logging_test {

using testkit::file_mode;
using testkit::put_file;
using testkit::read_text;

namespace fs = std::filesystem;

namespace {

// Each init as the first of the process: the subscriber installed before
// the test is back after it.
struct InitHome {
  kelo::log::InstallScope scope;
  testkit::TempDir tmp;
  desktop::AppDirs dirs{tmp / "share/app", tmp / "share/app/logs", tmp / "config/app"};
};

}  // namespace

// The first init installs the console output.
TEST(LoggingInit, FirstStartWithoutSwitchFileKeepsTheFileOffAndErasesNothing) {
  InitHome home;
  put_file(*home.dirs.log / "kelo.log", "from an earlier run\n");
  // Set but empty: colours stay on.
  ::setenv("NO_COLOR", "", 1);
  // Capture has to begin before init, which prints app_started itself.
  testing::internal::CaptureStdout();
  auto sink = desktop::logging::init(home.dirs);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->enabled());
  EXPECT_EQ(sink->directory(), *home.dirs.log);
  EXPECT_TRUE(fs::exists(*home.dirs.log / "kelo.log"));
  EXPECT_FALSE(fs::exists(*home.dirs.log / "kelo.log.1"));
  EXPECT_NE(console.find("kelo_desktop_lib::logging:"), std::string::npos) << console;
  EXPECT_NE(console.find("event=\"app_started\" version=\""), std::string::npos) << console;
  EXPECT_NE(console.find("\x1b["), std::string::npos);
  kelo::log::info("kelo_core::notes", "more");
  // The earlier text is 19 characters and a newline, so a size still at 20 means that nothing was
  // appended.
  EXPECT_EQ(fs::file_size(*home.dirs.log / "kelo.log"), 20u);
}

TEST(LoggingInit, SwitchForms) {
  struct Row {
    const char* flag;  // nullptr: no file
    bool enabled;
    // Only an explicit false erases the old logs; text that is not JSON counts like a missing
    // file.
    bool erased;
  } rows[] = {
      {nullptr, false, false},
      {R"({"enabled":false})", false, true},
      {R"({"enabled":true})", true, false},
      {"garbage", false, false},
  };
  for (const auto& r : rows) {
    // Made anew per row, so neither files nor the installed subscriber carry over.
    InitHome home;
    for (const char* n : {"kelo.log", "kelo.log.1", "kelo.log.2", "kelo.log.3"}) put_file(*home.dirs.log / n, "x");
    if (r.flag != nullptr) put_file(*home.dirs.config / "diagnostic-log.json", r.flag);
    auto sink = desktop::logging::init(home.dirs);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->enabled(), r.enabled) << (r.flag ? r.flag : "(none)");
    for (const char* n : {"kelo.log", "kelo.log.1", "kelo.log.2", "kelo.log.3"})
      EXPECT_EQ(fs::exists(*home.dirs.log / n), !r.erased) << n;
  }
}

TEST(LoggingInit, NoLogDirectoryMeansConsoleOnly) {
  InitHome home;
  home.dirs.log.reset();
  EXPECT_EQ(desktop::logging::init(home.dirs), nullptr);
}

}  // namespace logging_test
