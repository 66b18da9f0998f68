// The clipboard command over the headless shell's recorded clipboard; the
// real selection is exercised under Xvfb in the GTK shell's tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/headless_shell.hpp"
#include "desktop/plugins/secret_clipboard.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace secret_clipboard_test {

namespace {

using kelo::SecretString;

// `held` is the clipboard before the call and `after` what must remain, with nullopt meaning no
// text at all. `failing` makes the shell's clipboard fail, and `warned` expects exactly one log
// line instead of none.
struct Case {
  const char* name;
  std::optional<std::string> held;
  std::string value;
  bool failing;
  std::optional<std::string> after;
  bool warned;
};

TEST(SecretClipboard, ClearsOnlyAnExactMatchAndWarnsOnlyWhenTheClearFails) {
  // A successful clear leaves empty text, not an absent one, hence "" in the first row. One extra
  // newline or space already makes the content something else, which must survive.
  const Case cases[] = {
      {"equal", "abandon ability", "abandon ability", false, "", false},
      {"trailing newline", "abandon ability\n", "abandon ability", false, "abandon ability\n", false},
      {"trailing space", "abandon ability ", "abandon ability", false, "abandon ability ", false},
      {"something else", "grocery list", "abandon ability", false, "grocery list", false},
      {"no text", std::nullopt, "abandon ability", false, std::nullopt, false},
      {"empty value, empty clipboard", "", "", false, "", false},
      {"clear fails", "abandon ability", "abandon ability", true, "abandon ability", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
    desktop::HeadlessShell shell;
    if (c.held) shell.put_clipboard(SecretString(*c.held));
    shell.set_clipboard_failing(c.failing);
    // Starts after the clipboard is filled, so only lines from the clear itself are counted.
    kelo_core::testing::LogCapture log;
    desktop::secret_clipboard::clipboard_clear_if_matches(rt, shell, SecretString(c.value));
    const auto after = shell.clipboard_text();
    // Must be an ASSERT: it ensures that c.after holds a value before it is dereferenced below.
    ASSERT_EQ(after.has_value(), c.after.has_value());
    if (after) {
      EXPECT_EQ(after->view(), *c.after);
    }
    if (c.warned) {
      ASSERT_EQ(log.lines->size(), 1u);
      const auto& line = log.lines->front();
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      EXPECT_NE(line.find("clipboard still held the secret but could not be cleared"), std::string::npos) << line;
      EXPECT_NE(line.find("outcome=\"clear_failed\""), std::string::npos) << line;
      EXPECT_NE(line.find("stage=\"clipboard_auto_clear\""), std::string::npos) << line;
      // The warning must not repeat the secret; "abandon" is the first word of the value in this
      // case.
      EXPECT_EQ(line.find("abandon"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(log.lines->empty());
    }
  }
}

TEST(SecretClipboard, AShutDownPoolIsLoggedAsAJoinFailure) {
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  desktop::HeadlessShell shell;
  shell.put_clipboard(SecretString("secret"));
  // Done before the call, so the pool can no longer take the work. The failure must be logged, and
  // the clipboard keeps its text because the clear never ran.
  rt.shutdown();
  kelo_core::testing::LogCapture log;
  desktop::secret_clipboard::clipboard_clear_if_matches(rt, shell, SecretString("secret"));
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find("outcome=\"join_failed\""), std::string::npos) << log.lines->front();
  EXPECT_EQ(shell.clipboard_text()->view(), "secret");
}

}  // namespace

}  // namespace secret_clipboard_test
