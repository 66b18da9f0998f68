// The opener's use of its scopes: which URLs it may hand to the desktop's
// default handler (its plugin's global scope, {"url": pattern} entries) and
// which paths it may open (the command scopes of the grant that let the call
// through, {"path": pattern} entries). A deny entry that matches always wins.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "desktop/command_authority.hpp"

namespace desktop {

// "*" matches any run of characters.
bool opener_url_allowed(const CommandScopes& scopes, std::string_view url);

// "$APPDATA" at the start of a pattern stands for `app_data_dir`; "*"
// matches within one path component only. The path must be absolute,
// without empty, "." or ".." components (a trailing "/" is ignored), so
// that no spelling of a path reaches outside what a pattern names.
bool opener_path_allowed(const CommandScopes& scopes, std::string_view path, std::string_view app_data_dir);

}  // namespace desktop
