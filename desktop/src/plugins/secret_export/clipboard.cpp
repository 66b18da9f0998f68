/*
 * Clears the clipboard only if it still holds the given secret, so text copied since then is kept.
 * Reading, comparing and clearing run as one blocking task, and failures are logged without the
 * value.
 */
#include "desktop/plugins/secret_clipboard.hpp"

#include <optional>
#include <utility>

#include "desktop/shell_interface.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"

namespace desktop::secret_clipboard {

namespace {

enum class Outcome { Untouched, Cleared, ClearFailed };

Outcome compare_and_clear(Shell& shell, const kelo::SecretString& value) {
  const std::optional<kelo::SecretString> held = shell.clipboard_text();
  // No readable text counts as untouched, like other text, and is not logged.
  if (!held || held->view() != value.view()) return Outcome::Untouched;
  return shell.set_clipboard_text(kelo::SecretString{}) ? Outcome::Cleared : Outcome::ClearFailed;
}

}  // namespace

void clipboard_clear_if_matches(kelo::runtime::Runtime& runtime, Shell& shell, kelo::SecretString value) {
  auto joined = runtime.run_blocking([&] { return compare_and_clear(shell, value); });
  // The task borrows `value`, so the wipe has to wait until run_blocking has returned; it happens
  // whatever the outcome.
  value.wipe();
  if (!joined) {
    kelo::log::warn(kLogTarget, "clipboard auto-clear task did not complete",
                    {{"stage", "clipboard_auto_clear"}, {"outcome", "join_failed"}});
  } else if (*joined == Outcome::ClearFailed) {
    kelo::log::warn(kLogTarget, "clipboard still held the secret but could not be cleared",
                    {{"stage", "clipboard_auto_clear"}, {"outcome", "clear_failed"}});
  }
}

}  // namespace desktop::secret_clipboard
