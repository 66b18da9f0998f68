// The content security policy each response of the page scheme carries: the
// configured policy with what the shell adds. script-src gains the hash
// source of every script the program carries and of the page's own inline
// scripts; style-src gains the window's nonce, which the shell hands to that
// window's page (the editor puts it on the style elements it creates) and
// which replaces 'unsafe-inline' there.
//
// Thread safety: pure functions; new_style_nonce reads the OS random source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct ScriptHashes {
  std::vector<std::string> every_page;  // hash sources, for example "'sha256-…'"
  std::map<std::string, std::vector<std::string>, std::less<>> by_page;  // by absolute page path
};

// The hashes of the web UI carried in the program.
ScriptHashes embedded_script_hashes();

// The policy for a response to `path` (absolute) in a window whose style
// nonce is `style_nonce` (none: no nonce is added and 'unsafe-inline' is
// dropped all the same). A directive the shell adds to but that the
// configured policy lacks starts from default-src's sources.
// The framework's http fallback origins of custom schemes are left out.
std::string page_policy(std::string_view configured, const ScriptHashes& hashes, std::string_view path,
                        std::optional<std::string_view> style_nonce);

// A fresh nonce: 16 random bytes in base64; none without the OS random source.
std::optional<std::string> new_style_nonce();

}  // namespace desktop
