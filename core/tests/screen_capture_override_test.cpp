/*
 * Exercises the stored screen-capture setting from both ends: the start-up read, which answers
 * false when it finds nothing usable, and the runtime setter, which writes the file, hands the
 * value to the shell and asks for a reapply. Both share one JSON file. The fixture plays the shell
 * and records its callbacks in members, so a test can tell which ran and with what.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo_core/screen_capture_override.hpp"

namespace screen_capture_override_test {

namespace {

namespace sco = kelo_core::screen_capture_override;
using device_records::DeviceRecords;
using device_records::LogCapture;

class ScreenCaptureOverride : public DeviceRecords {
 protected:
  std::filesystem::path file() const { return config() / "screen-capture.json"; }

  // The desktop shell's side, recorded.
  std::optional<bool> persisted;
  bool via_flag = false;
  std::vector<std::string> reapplied;
  // The lambdas capture this and read via_flag when called, so a test may flip the flag between
  // two calls without building a new shell.
  sco::ScreenCaptureShell shell{[this](bool d) { persisted = d; }, [this] { return via_flag; },
                                [this](std::string_view r) { reapplied.emplace_back(r); }};
};

// The array [true] also disables, its element standing for the field by position. A repeated key
// makes the text invalid, so it reads as false even though both values are true.
TEST_F(ScreenCaptureOverride, StartUpReadNeverFailsAndOnlyATrueDisables) {
  const struct {
    const char* text;
    bool disabled;
  } cases[] = {
      {R"({"disabled":true,"note":"x"})", true}, {R"({})", false},           {R"({"disabled":"yes"})", false},
      {R"([true])", true},                       {R"({"disabled":false})", false}, {"not json", false},
      {R"({"disabled":true,"disabled":true})", false},
  };
  for (const auto& c : cases) {
    testkit::put_file(file(), c.text);
    EXPECT_EQ(sco::read_at_startup(host, io), c.disabled) << c.text;
  }
  std::filesystem::remove(file());
  EXPECT_FALSE(sco::read_at_startup(host, io));
  host.set_app_config_dir(std::nullopt);
  EXPECT_FALSE(sco::read_at_startup(host, io));
  // A config directory that is not there yet is created.
  host.set_app_config_dir(dir / "fresh" / "config");
  EXPECT_FALSE(sco::read_at_startup(host, io));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh" / "config"));
}

TEST_F(ScreenCaptureOverride, SettingWritesStoresReappliesAndAnswers) {
  via_flag = true;
  LogCapture log;
  auto answer = sco::screen_capture_override_set(host, io, shell, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(sco::to_json_text(*answer), R"({"disabled":false,"via_flag":true,"effective":true,"supported":false})");
  // Compares against a set optional: an empty one would not equal false, so this also proves the
  // callback ran.
  EXPECT_EQ(persisted, false);
  EXPECT_EQ(reapplied, std::vector<std::string>{"runtime_apply"});
  EXPECT_EQ(log.count(R"(event="screen_capture_override_written" disabled=false via_flag=true)"), 1u);

  via_flag = false;
  ASSERT_TRUE(sco::screen_capture_override_set(host, io, shell, true));
  EXPECT_EQ(testkit::read_text(file()), R"({"disabled":true})");
  EXPECT_EQ(testkit::file_mode(file()), 0600u);
  // The next start reads it.
  EXPECT_TRUE(sco::read_at_startup(host, io));
}

TEST_F(ScreenCaptureOverride, AFailedWriteChangesNothing) {
  host.set_app_config_dir(dir / "blocked" / "config");
  // A regular file where a parent directory is needed, so the config directory cannot be created.
  testkit::put_file(dir / "blocked", "a file in the way");
  auto answer = sco::screen_capture_override_set(host, io, shell, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, sco::ScreenCaptureOverrideErrorKind::Io);
  // Tests that the optional is empty, meaning the shell was never told.
  EXPECT_FALSE(persisted);
  EXPECT_TRUE(reapplied.empty());
  host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(sco::to_json_value(sco::screen_capture_override_set(host, io, shell, true).error()).dump(),
            R"({"detail":"Other","kind":"Io"})");
}

}  // namespace

}  // namespace screen_capture_override_test
