// Taking a secret the web UI copied off the system clipboard again: the
// command "clipboard_clear_if_matches" of the plugin "secret-export".
//
// Compare, then clear, once: only when the clipboard's text equals the value
// byte for byte is it replaced by the empty text (which works whoever offered
// the secret; withdrawing an offer would only work for our own). Both values
// live in wiping containers. The command never fails: a clipboard without
// text or with other text is left alone silently; a failed clear or a failed
// blocking task is logged as a warning.
//
// Log events under kelo_desktop_lib::plugins::secret_export::clipboard.
#pragma once

#include <string_view>

#include "kelo/zeroizing.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace desktop {

class Shell;

namespace secret_clipboard {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::plugins::secret_export::clipboard";

// Runs the read, comparison and clear on one blocking-pool thread and waits.
void clipboard_clear_if_matches(kelo::runtime::Runtime& runtime, Shell& shell, kelo::SecretString value);

}  // namespace secret_clipboard
}  // namespace desktop
