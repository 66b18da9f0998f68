// The webview navigation policy: every webview of every window stays on the
// application's own origins. Any other navigation is refused and logged with
// a coarse label of its scheme; the URL itself never reaches the log, as it
// may name a user's file or a private address.
//
// Thread safety: pure functions; the refusal log may be called from any
// thread.
#pragma once

#include <string_view>

namespace desktop::navigation {

// Whether a webview may navigate to `url`: the page scheme on host
// "localhost" without a port, and any "attachment" URL. Nothing else: no
// http(s) origin, not even the "<scheme>.localhost" ones other shells serve
// these schemes under.
bool is_allowed_navigation(std::string_view url) noexcept;

// The scheme's own name for the schemes worth telling apart in a log,
// "other" for every other scheme and for none.
std::string_view denied_scheme_label(std::string_view url) noexcept;

// Where refusals are reported; `log_refusal`, the shell's default, logs a
// WARN "navigation_denied" with the two labels.
using RefusalLog = void (*)(std::string_view scheme_label, std::string_view webview_label);
void log_refusal(std::string_view scheme_label, std::string_view webview_label);

// The hook every webview runs on each navigation it attempts: decides,
// reports a refusal, and answers whether the navigation may go on.
bool decide(std::string_view url, std::string_view webview_label, RefusalLog log = log_refusal);

}  // namespace desktop::navigation
