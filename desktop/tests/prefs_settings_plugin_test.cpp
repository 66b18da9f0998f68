// The "prefs" setters as the page calls them, over the states the setup
// manages: argument decoding, the tag-model release of auto-tagging, and the
// settings that act on the running program at once (screen capture, the
// auto-lock timeout) or on its caches (icon, label).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/screen_capture.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/testing/counting_inference_state.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "unlocked_app.hpp"

namespace prefs_settings_plugin_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using unlocked_app::detail;
using unlocked_app::kind;

// Each test gets its own app with no vault unlocked, so a command sent before open_vault() is
// turned down as "SlotNotUnlocked". The tests use that state to check that a refused command had
// no side effect, then unlock and repeat the call.
class PrefsSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app and the fixture share this one counter object, so a release made by the app's code
    // can be read from the test. It has to be in place before the first command runs.
    rig_.app->states().get<kelo_core::CoreStates>()->local_inference = inference_;
  }

  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return rig_.call_text("prefs", std::move(command), std::move(args));
  }

  // A new vault, created and unlocked; its id.
  std::string open_vault() { return rig_.create_and_unlock(); }
  // The answer is not checked for success: an error answer would be parsed like any other, and the
  // caller's at() would then throw on the missing key. Call it with a vault unlocked.
  json prefs() { return json::parse(call("prefs_read").json); }
  kelo_core::VaultRuntimeState& state() { return *rig_.app->states().get<kelo_core::VaultRuntimeState>(); }

  // The release job is not awaited by the command.
  bool invalidations_reach(std::size_t n) {
    // Polls for up to five seconds until the count is at least n, then demands exactly n, so an
    // overshoot fails too. It returns as soon as n is seen, so a surplus release arriving later
    // goes unnoticed here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inference_->invalidations() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return inference_->invalidations() == n;
  }

  // Declared before rig_, so it is built first and destroyed after the app that uses it.
  std::shared_ptr<kelo_core::testing::CountingInferenceState> inference_ =
      std::make_shared<kelo_core::testing::CountingInferenceState>();
  unlocked_app::UnlockedApp rig_;
};

}  // namespace

// With no vault unlocked, the kind of refusal shows how far a call got: "InvalidArgs" means
// decoding stopped it, "SlotNotUnlocked" means its arguments were accepted.
TEST_F(PrefsSettings, ArgumentsAreDecodedBeforeAnythingRuns) {
  // The rows pin the edges of decoding. Days and seconds accept 4294967295, the largest 32-bit
  // unsigned value, and days refuses one more. Seconds refuses 300.0 although it is whole, since
  // JSON reads it as a floating-point number. Leaving out days is allowed, leaving out seconds is
  // not.
  struct Row {
    const char* command;
    const char* args;
    // The top-level argument is named even when the fault lies deeper: {"add":"a"} inside mutation
    // is reported as "mutation".
    const char* refused_key;  // empty: the body ran
  } rows[] = {
      {"set_reminders_enabled", R"({"enabled":"true"})", "enabled"},
      {"set_reminders_enabled", R"({"enabled":1})", "enabled"},
      {"set_reminders_enabled", R"({})", "enabled"},
      {"set_archive_disabled", R"({"enabled":false})", ""},
      {"set_deliberate_folders", R"({"mutation":{"add":"a"}})", "mutation"},
      {"set_deliberate_folders", R"({"mutation":{"renamePrefix":[{"from":"a"}]}})", "mutation"},
      {"set_deliberate_folders", R"({"mutation":{"add":["a"],"other":1}})", ""},
      {"set_daily_folder", R"({"folder":null})", "folder"},
      {"set_daily_date_format", R"({"format":null})", "format"},
      {"set_date_format", R"({})", ""},
      {"set_daily_template", R"({"templateId":7})", "templateId"},
      {"set_periodic_note_setting", R"({"period":"weekly","value":"x"})", "setting"},
      {"set_calendar_setting", R"({"setting":"default_calendar","value":1})", "value"},
      {"set_reminder_horizon_days", R"({"days":-1})", "days"},
      {"set_reminder_horizon_days", R"({"days":7.5})", "days"},
      {"set_reminder_horizon_days", R"({"days":"7"})", "days"},
      {"set_reminder_horizon_days", R"({"days":4294967296})", "days"},
      {"set_reminder_horizon_days", R"({"days":4294967295})", ""},
      {"set_reminder_horizon_days", R"({})", ""},
      {"set_auto_lock_timeout", R"({"seconds":-1})", "seconds"},
      {"set_auto_lock_timeout", R"({"seconds":1.5})", "seconds"},
      {"set_auto_lock_timeout", R"({"seconds":300.0})", "seconds"},
      {"set_auto_lock_timeout", R"({"seconds":"300"})", "seconds"},
      {"set_auto_lock_timeout", R"({"seconds":null})", "seconds"},
      {"set_auto_lock_timeout", R"({})", "seconds"},
      {"set_auto_lock_timeout", R"({"seconds":4294967295})", ""},
      {"set_cli_rate_limit_disabled", R"({"disabled":null})", "disabled"},
      {"set_developer_mode", R"({})", "enabled"},
      {"set_device_name", R"({"deviceIdHex":null,"name":"x"})", "deviceIdHex"},
      {"set_device_name", R"({"deviceIdHex":"00112233445566778899aabbccddeeff"})", "name"},
      {"set_device_name", R"({"deviceIdHex":"00112233445566778899aabbccddeeff","name":"x","selfName":1})", "selfName"},
      {"vault_set_icon", R"({"icon":false})", "icon"},
      {"vault_set_label", R"({})", ""},
  };
  for (const auto& row : rows) {
    // The checks below don't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    const auto answer = call(row.command, row.args);
    if (*row.refused_key) {
      EXPECT_EQ(kind(answer), "InvalidArgs") << answer.json;
      EXPECT_EQ(detail(answer), row.refused_key);
    } else {
      // No vault is unlocked: the pipeline's refusal.
      EXPECT_EQ(kind(answer), "SlotNotUnlocked") << answer.json;
    }
  }
}

TEST_F(PrefsSettings, SwitchingAutoTaggingOffReleasesTheTagModelEachTime) {
  // Refused (no vault unlocked): no release.
  EXPECT_EQ(kind(call("set_auto_tag_enabled", R"({"enabled":false})")), "SlotNotUnlocked");
  open_vault();
  const auto off = call("set_auto_tag_enabled", R"({"enabled":false})");
  EXPECT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.json, "null");
  EXPECT_TRUE(invalidations_reach(1));
  // Already off: released again.
  ASSERT_TRUE(call("set_auto_tag_enabled", R"({"enabled":false})").ok);
  // Writing the value already stored still counts as a switch-off, so the total goes from 1 to 2.
  EXPECT_TRUE(invalidations_reach(2));
  ASSERT_TRUE(call("set_auto_tag_enabled", R"({"enabled":true})").ok);
  EXPECT_TRUE(prefs().at("auto_tag_enabled").get<bool>());
  // Another switch's release would come after this one's.
  ASSERT_TRUE(call("set_auto_tag_enabled", R"({"enabled":false})").ok);
  // Had switching on released the model as well, this switch-off would bring the total to 4.
  EXPECT_TRUE(invalidations_reach(3));
  // Leaves time for a surplus release, which the wait above would miss because it returns once 3
  // is reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inference_->invalidations(), 3u);
}

TEST_F(PrefsSettings, NoteSettingsReachTheRecord) {
  open_vault();
  // Despite the variable's name this is a successful answer: its body is 0, and all three folders
  // show up in the record below.
  const auto refused = call("set_deliberate_folders", R"({"mutation":{"add":["b","a/x","a"]}})");
  ASSERT_TRUE(refused.ok) << refused.json;
  EXPECT_EQ(refused.json, "0");
  ASSERT_TRUE(call("set_daily_folder", R"({"folder":"Journal"})").ok);
  ASSERT_TRUE(call("set_calendar_setting", R"({"setting":"calendars.Work.colour","value":"blue"})").ok);
  // Decoding lets this through without a value; the refusal comes later, as "InvalidValue" and not
  // "InvalidArgs". The template id "x" below fares the same, being a proper string.
  EXPECT_EQ(kind(call("set_calendar_setting", R"({"setting":"calendars.order"})")), "InvalidValue");
  EXPECT_EQ(kind(call("set_daily_template", R"({"templateId":"x"})")), "InvalidValue");
  ASSERT_TRUE(call("set_reminder_horizon_days", R"({"days":4294967295})").ok);
  const auto p = prefs();
  // The folders were added as b, a/x, a and read back sorted, capitals first. "Journal" was named
  // only by set_daily_folder, so that call adds to this list too.
  EXPECT_EQ(p.at("deliberate_folders"), json::array({"Journal", "a", "a/x", "b"}));
  EXPECT_EQ(p.at("daily_folder"), "Journal");
  EXPECT_EQ(p.at("calendar_settings").at("calendars.Work.colour"), "blue");
  EXPECT_EQ(p.at("reminder_horizon_days"), 4294967295u);
}

// Screen capture and the auto-lock timeout take effect in the running
// program as soon as the write succeeded, and only then.
TEST_F(PrefsSettings, RuntimeSettingsActAtOnce) {
  auto capture = rig_.app->states().get<desktop::screen_capture::ScreenCaptureState>();
  ASSERT_TRUE(capture);
  EXPECT_EQ(kind(call("set_screen_capture_protection", R"({"enabled":false})")), "SlotNotUnlocked");
  EXPECT_EQ(kind(call("set_auto_lock_timeout", R"({"seconds":45})")), "SlotNotUnlocked");
  // Both refused calls left the running values as they were: capture protection still requested,
  // the timeout still 300.
  EXPECT_TRUE(capture->requested.load());
  EXPECT_EQ(state().auto_lock_timeout_secs(), 300u);

  open_vault();
  const auto set = call("set_screen_capture_protection", R"({"enabled":false})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  EXPECT_FALSE(capture->requested.load());
  EXPECT_FALSE(prefs().at("screen_capture_protection").get<bool>());
  ASSERT_TRUE(call("set_auto_lock_timeout", R"({"seconds":5})").ok);
  // The running timeout is raised to 30, while the record keeps the 5 that was asked for, as the
  // next check shows.
  EXPECT_EQ(state().auto_lock_timeout_secs(), 30u);
  EXPECT_EQ(prefs().at("auto_lock_seconds"), 5);
}

TEST_F(PrefsSettings, IdentitySettingsAnswerAsThePageExpects) {
  const std::string id = open_vault();
  const std::string device = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(call("set_device_name", json{{"deviceIdHex", device}, {"name", " Laptop "}}.dump()).json, "true");
  // With selfName true, a device that already has a name keeps it and the answer is false.
  EXPECT_EQ(call("set_device_name", json{{"deviceIdHex", device}, {"name", "Desk"}, {"selfName", true}}.dump()).json,
            "false");
  // An id that decodes as a string but is not of the expected form answers false instead of an
  // error; a null selfName is accepted.
  EXPECT_EQ(call("set_device_name", json{{"deviceIdHex", "ABC"}, {"name", "Desk"}, {"selfName", nullptr}}.dump()).json,
            "false");
  // The stored name has lost its outer spaces, and neither "Desk" call replaced it.
  EXPECT_EQ(prefs().at("device_names").at(device), "Laptop");

  ASSERT_TRUE(call("vault_set_icon", R"({"icon":"⛵"})").ok);
  ASSERT_TRUE(call("vault_set_label", R"({"label":"Harbour"})").ok);
  ASSERT_TRUE(call("set_developer_mode", R"({"enabled":true})").ok);
  const auto vault = *kelo_core::VaultId::parse(id);
  // Read from the runtime state, not the record, so this shows that the setters refreshed the
  // caches; prefs() below checks the stored values.
  EXPECT_EQ(state().cached_icon(vault), "⛵");
  EXPECT_EQ(state().cached_label(vault), "Harbour");
  const auto p = prefs();
  EXPECT_EQ(p.at("icon"), "⛵");
  EXPECT_EQ(p.at("label"), "Harbour");
  EXPECT_TRUE(p.at("developer_mode").get<bool>());
}

}  // namespace prefs_settings_plugin_test
