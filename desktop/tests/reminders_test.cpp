// The "reminders" plugin through the application's command authority: the
// instant check of reminders_schedule and the flat `unsupported` answer of
// every command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/reminders.hpp"
#include "kelo/runtime/runtime.hpp"

namespace reminders_test {

namespace {

using nlohmann::json;

// The whole answer text, compared as a string, so member order and spacing count as well as the
// values.
constexpr const char* kUnsupported = R"({"kind":"unsupported","platform":"linux"})";

class Reminders : public ::testing::Test {
 protected:
  Reminders() {
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    builder.plugin(desktop::reminders::init());
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // Shuts the runtime down while app_ and shell_ still exist; the members are destroyed only after
  // this body, app_ first.
  ~Reminders() override { rt_.shutdown(); }

  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            "reminders", std::move(command), std::move(args)});
  }
  // Wraps `at` in an otherwise well-shaped reminder, so the instant is the one thing that differs
  // between calls.
  desktop::IpcAnswer schedule(const std::string& at) {
    return call("reminders_schedule", json{{"reminder", {{"id", "r1"}, {"at", at}, {"label", "Standup"}}}}.dump());
  }

  // Declared before shell_ and app_ because the app is built from both: members are destroyed in
  // reverse order, so the runtime and the shell outlive the app.
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 1}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST_F(Reminders, AMalformedInstantIsEchoedBeforeAnythingElse) {
  // Each entry breaks one rule: a number out of range (month 13, day 00, hour 24, minute 60), a
  // space for the `T`, missing zero padding, added seconds, no text, or a sign where a digit
  // belongs. The last one has 16 characters but 17 bytes, because its final letter takes two.
  for (const char* at : {"2031-13-05T09:30", "2031-01-00T09:30", "2031-01-05T24:00", "2031-01-05T09:60",
                         "2031-01-05 09:30", "2031-1-5T9:30", "2031-01-05T09:30:00", "", "2031-+1-05T09:30",
                         "+031-01-05T09:30", "2031-01-05T09:3\xc3\xa9"}) {
    SCOPED_TRACE(at);
    const auto answer = schedule(at);
    EXPECT_FALSE(answer.ok);
    // Member order is name order: `at` first.
    EXPECT_EQ(answer.json, json::object({{"at", at}, {"kind", "invalid_instant"}}).dump());
    EXPECT_TRUE(answer.json.starts_with(R"({"at":)")) << answer.json;
  }
}

TEST_F(Reminders, AValidInstantIsStillUnsupported) {
  // The day is not compared with the month's length.
  for (const char* at : {"2031-01-05T09:30", "2031-02-31T12:00", "0000-12-31T23:59"}) {
    SCOPED_TRACE(at);
    const auto answer = schedule(at);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, kUnsupported);
  }
  // The parsed fields keep 31 February as written; nothing is rolled over into March.
  EXPECT_EQ(desktop::reminders::WallClock::parse("2031-02-31T12:07"),
            (desktop::reminders::WallClock{2031, 2, 31, 12, 7}));
}

TEST_F(Reminders, EveryOtherCommandIsUnsupported) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"reminders_cancel", R"({"id":"r1"})"},
           {"reminders_list_pending", "{}"},
           {"reminders_permission_status", "{}"},
           {"reminders_request_permission", "{}"},
       }) {
    SCOPED_TRACE(command);
    const auto answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, kUnsupported);
  }
}

TEST_F(Reminders, IllShapedArgumentsAreRefusedBeforeTheCommand) {
  // In order: no label, a number for `at`, a string for the whole reminder, no reminder, and a
  // cancel without its id. The kind must differ from `unsupported`, which shows that the arguments
  // are decoded before the command gives its flat answer.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"reminders_schedule", R"({"reminder":{"id":"r1","at":"2031-01-05T09:30"}})"},
           {"reminders_schedule", R"({"reminder":{"id":"r1","at":7,"label":"x"}})"},
           {"reminders_schedule", R"({"reminder":"2031-01-05T09:30"})"},
           {"reminders_schedule", "{}"},
           {"reminders_cancel", "{}"},
       }) {
    SCOPED_TRACE(args);
    const auto answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    // A missing `kind` reads as empty text, so the comparison fails and prints the answer instead
    // of throwing.
    EXPECT_EQ(json::parse(answer.json).value("kind", ""), "InvalidArgs") << answer.json;
  }
}

}  // namespace reminders_test
