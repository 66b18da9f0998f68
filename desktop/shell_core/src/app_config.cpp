/*
 * Turns the values fixed at build time into the application's configuration and package data,
 * refusing a malformed version or updater key. build_values gathers the macros, and
 * app_configuration and package_info each take that bundle and check what they use, so neither
 * relies on the other having run. The parsing helpers answer with an empty optional or false,
 * which these two functions turn into a ConfigError. Nothing is cached or shared: a call builds
 * its result afresh.
 */
#include "desktop/app_config.hpp"

#include <array>
#include <charconv>

#include "kelo/base64.hpp"

#ifndef KELO_VERSION
#error "KELO_VERSION must be set by the build"
#endif
#ifndef KELO_APP_ID
#error "KELO_APP_ID must be set by the build"
#endif
#ifndef KELO_UPDATER_PUBKEY
#define KELO_UPDATER_PUBKEY ""
#endif

namespace desktop {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  // Leading zeros are refused, so "0" passes and "01" does not. As only digits get past this line,
  // from_chars can then fail only on a number above the 64-bit range.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers, none empty; pre-release numbers have no
// leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    // Applies to pre-release parts alone: "rc.01" is refused there, yet passes as build metadata.
    // A part with a letter in it, such as "0a", is not a number and may start with zero.
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "http://" host [":" port] "/" ... with a loopback host is all the
// development URL ever is.
bool parses_as_dev_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // Wider than a port needs, so that 70000 is read in full and then refused by the range test.
    // The end test refuses trailing text, as in "1420x".
    std::uint32_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p == 0 || p > 65535)
      return false;
  }
  return true;
}

// The base64 of a minisign public-key file: a comment line and the key line
// (itself base64 of "Ed", an 8-byte key id and the 32-byte key).
bool valid_updater_key(std::string_view text) {
  if (text.empty()) return true;  // no key built in: the updater verifies nothing and installs nothing
  const auto file = kelo::base64::decode(text);
  if (!file) return false;
  std::string_view body(reinterpret_cast<const char*>(file->data()), file->size());
  // One final newline is tolerated; after that exactly one may remain, the one between the comment
  // and the key line.
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return false;
  const std::string_view comment = body.substr(0, nl);
  const std::string_view key_line = body.substr(nl + 1);
  if (!comment.starts_with("untrusted comment:") || key_line.find('\n') != std::string_view::npos) return false;
  const auto key = kelo::base64::decode(key_line);
  // 42 bytes are the 2 of "Ed", the 8 of the key id and the 32 of the key.
  return key && key->size() == 42 && (*key)[0] == 'E' && (*key)[1] == 'd';
}

// AppBuilder::build hands this to create_window, which shows a window only when `visible` is set,
// so this one stays hidden until something else shows it.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Kelo";
  w.width = 1100;
  w.height = 720;
  w.min_width = 880;
  w.min_height = 600;
  w.centered = false;
  w.visible = false;  // shown by the screen-capture set-up, once protection is applied
  w.decorations = true;
  w.focus = true;
  w.shadow = true;
  w.content_protected = false;
  w.drag_drop_handler = false;
  return w;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the pre-release because it may itself contain "-": in
  // "1.2.3+a-b" the dash belongs to the build part, and searching for it first would yield a false
  // pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(core.substr(dash + 1), true)) return std::nullopt;
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = core.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (!last) core = core.substr(dot + 1);
  }
  return v;
}

std::string scheme_fallback_origin(std::string_view scheme) {
  return "http://" + std::string(scheme) + ".localhost";
}

std::string content_security_policy() {
  const std::string attachment = scheme_fallback_origin("attachment");
  const std::string ipc = scheme_fallback_origin("ipc");
  const std::array<std::string, 13> directives = {
      "default-src 'self'",
      "img-src 'self' asset: attachment: " + attachment + " data: blob:",
      "media-src 'self' attachment: " + attachment + " blob:",
      "object-src 'none'",
      "connect-src 'self' ipc: " + ipc + " attachment: " + attachment,
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "frame-src 'self' attachment: " + attachment + " blob:",
      "worker-src 'self' blob:",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

BuildValues build_values() { return {KELO_VERSION, KELO_APP_ID, KELO_UPDATER_PUBKEY}; }

kelo::Result<AppConfig, ConfigError> app_configuration(const BuildValues& values) {
  if (!parse_semver(values.version)) return kelo::err(ConfigError::InvalidVersion);
  // Has to come before the updater entry is put together below, where the key is pasted into JSON
  // text unescaped.
  if (!valid_updater_key(values.updater_pubkey)) return kelo::err(ConfigError::InvalidUpdaterKey);

  AppConfig c;
  c.product_name = "Kelo";
  c.version = values.version;
  c.identifier = values.identifier;
  c.windows = {main_window()};
  c.security.content_security_policy = content_security_policy();
  c.build.dev_url = "http://localhost:1420/";
  if (!parses_as_dev_url(c.build.dev_url)) return kelo::err(ConfigError::InvalidDevUrl);
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_programs = {"binaries/kelo", "binaries/kelo-mcp", "binaries/kelo-tor",
                                "binaries/kelo-clipper-host"};
  c.plugins.emplace("deep-link", R"({"desktop":{"schemes":["kelo"]}})");
  // The key is base64 text, so it needs no escaping inside the JSON string.
  c.plugins.emplace("updater", R"({"pubkey":")" + values.updater_pubkey + R"(","requireSignedVersion":true})");
  return c;
}

// Keeps the version in parsed form, whereas AppConfig holds the text as given.
kelo::Result<PackageInfo, ConfigError> package_info(const BuildValues& values) {
  auto version = parse_semver(values.version);
  if (!version) return kelo::err(ConfigError::InvalidVersion);
  return PackageInfo{"Kelo", std::move(*version), "",
                     "Kelo \u2014 end-to-end-encrypted markdown notes desktop client", "kelo-desktop"};
}

std::string_view to_string(ConfigError e) noexcept {
  return KELO_ENUM_NAMES(ConfigError, KELO_APP_CONFIG_ERROR_KINDS).name(e, "InvalidVersion");
}

}  // namespace desktop
