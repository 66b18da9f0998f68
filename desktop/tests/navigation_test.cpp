// The navigation policy's decision and its log label, case by case.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/navigation.hpp"
#include "kelo/log/log.hpp"

namespace navigation_test {

namespace {

using desktop::navigation::decide;
using desktop::navigation::denied_scheme_label;
using desktop::navigation::is_allowed_navigation;

// Exercises the policy from its parts up to the shell's own logging. The table checks the yes/no
// decision and the label separately for each URL, so an allowed URL has a label too. The later
// tests go through decide, first with a callback that collects its reports and then without one,
// where a captured log subscriber receives the line.
TEST(NavigationPolicy, DecisionsAndLabels) {
  struct Case {
    std::string_view url;
    bool allowed;
    std::string_view label;  // what a refusal logs
  } cases[] = {
      // The application's own pages.
      {"kelo-app://localhost/index.html", true, "kelo-app"},
      {"kelo-app://localhost/", true, "kelo-app"},
      {"kelo-app://localhost:8080/index.html", false, "kelo-app"},
      {"kelo-app://localhost:80/index.html", false, "kelo-app"},
      {"kelo-app://example/index.html", false, "kelo-app"},
      {"kelo-app://LOCALHOST/index.html", false, "kelo-app"},
      {"KELO-APP://localhost/index.html", true, "kelo-app"},
      {"kelo-app:localhost/index.html", false, "kelo-app"},
      // Attachments, whatever the host.
      {"attachment://localhost/0123abcd", true, "attachment"},
      {"attachment://elsewhere:9/x", true, "attachment"},
      // No http(s) origin at all: the fallback hosts other shells serve the
      // two schemes under reach whatever listens on loopback here.
      {"http://attachment.localhost/x", false, "http"},
      {"http://attachment.localhost:80/x", false, "http"},
      {"http://ATTACHMENT.localhost/x", false, "http"},
      {"https://attachment.localhost:443/x", false, "https"},
      {"http://kelo-app.localhost/index.html", false, "http"},
      {"https://kelo-app.localhost/index.html", false, "https"},
      {"http://attachment.localhost:8080/x", false, "http"},
      {"http://user@attachment.localhost/x", false, "http"},
      {"http://attachment.localhost.evil.example/x", false, "http"},
      {"http://ipc.localhost/x", false, "http"},
      {"https://example.com/", false, "https"},
      {"http://localhost/", false, "http"},
      {"http://localhost:1420/", false, "http"},
      {"http://attachment.localhost:99999/x", false, "http"},
      {"http://attachment.localhost:8o/x", false, "http"},
      // Everything else.
      {"about:blank", false, "about"},
      {"javascript:alert(1)", false, "javascript"},
      {"data:text/html,<p>x</p>", false, "data"},
      {"blob:kelo-app://localhost/5c1e", false, "blob"},
      {"file:///etc/passwd", false, "file"},
      {"kelo://open?note=1", false, "kelo"},
      {"mailto:someone@example.com", false, "other"},
      {"ftp://example.com/", false, "other"},
      {"", false, "other"},
      {":nothing", false, "other"},
      {"no scheme at all", false, "other"},
      {"1http://attachment.localhost/", false, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_navigation(c.url), c.allowed) << c.url;
    EXPECT_EQ(denied_scheme_label(c.url), c.label) << c.url;
  }
}

// Declared outside the test so that the callback can reach it without a capture. It stores owned
// strings, since the callback receives only views.
std::vector<std::pair<std::string, std::string>> g_logged;

TEST(NavigationPolicy, OnlyRefusalsAreLoggedWithLabelsNeverTheUrl) {
  auto log = [](std::string_view scheme, std::string_view webview) { g_logged.emplace_back(scheme, webview); };
  EXPECT_TRUE(decide("kelo-app://localhost/index.html", "main", log));
  EXPECT_FALSE(decide("https://example.com/secret-path?q=1", "note-1", log));
  EXPECT_FALSE(decide("file:///home/user/diary.md", "main", log));
  // Comparing the whole vector checks count, order and content at once: a report for the allowed
  // first call would appear as an extra leading pair.
  EXPECT_EQ(g_logged, (std::vector<std::pair<std::string, std::string>>{{"https", "note-1"}, {"file", "main"}}));
}

TEST(NavigationPolicy, TheShellsLogIsOneWarnWithoutTheUrl) {
  std::vector<std::string> lines;
  // The Trace level keeps quieter lines as well, so the count below would also notice an extra
  // debug line.
  kelo::log::Output capture{kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
                            [&](std::string_view line) { lines.emplace_back(line); }, {}};
  // The subscriber must be in place before decide runs, and it applies until the end of this
  // scope.
  kelo::log::ScopedSubscriber scoped(
      std::make_shared<const kelo::log::Subscriber>(std::vector<kelo::log::Output>{capture}));
  EXPECT_TRUE(decide("kelo-app://localhost/index.html", "main"));
  EXPECT_FALSE(decide("https://example.com/secret-path?q=1", "note-1"));
  // Fatal on failure, because lines[0] is read next. One line for two calls means that the allowed
  // navigation wrote nothing.
  ASSERT_EQ(lines.size(), 1u);
  for (const char* part : {"WARN", "kelo_desktop_lib::navigation", "webview navigation refused by policy",
                           "navigation_denied", "https", "note-1"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  // Host, path and query are looked for separately, so a partly shortened URL would be caught too.
  for (const char* part : {"example.com", "secret-path", "q=1"})
    EXPECT_EQ(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
}

}  // namespace

}  // namespace navigation_test
