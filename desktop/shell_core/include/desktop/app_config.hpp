// The application configuration: everything the shell needs to know about the
// application (its name and identifier, the window it opens at start, the
// content security policy of its pages, the programs shipped beside it, the
// settings of the deep-link and updater plugins). Nothing of it is read from
// a file: it is built from constants compiled into the program.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace desktop {

// Sizes are logical pixels. The defaults are the shell's own for a window
// created at run time; the configured main window sets every member.
struct WindowConfig {
  std::string label = {};
  std::string page = "index.html";  // an asset of the application
  std::string title = {};
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::optional<std::uint32_t> min_width = {}, min_height = {};
  std::optional<std::uint32_t> max_width = {}, max_height = {};
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_handler = false;  // off: drops reach the page as ordinary events
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript = true;
  // Runs in the window's top frame before the page's own scripts; empty:
  // none.
  std::string init_script = {};
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct SecurityConfig {
  std::string content_security_policy;
  // The shell may add asset script hashes and its nonces to each page's policy.
  bool shell_adds_to_policy = true;
  bool freeze_prototype = false;
  bool asset_scheme_enabled = false;
  std::vector<std::string> asset_scheme_scope;  // empty
};

struct BuildConfig {
  std::string dev_url;      // loopback, port 1420; release builds never use it
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;  // installed next to the executable
};

struct AppConfig {
  std::string product_name;
  std::optional<std::string> main_executable_name;  // absent: the build name
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool tray_icon = false;
  bool global_script_api = false;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name -> its configuration as JSON text, exactly as stored.
  std::map<std::string, std::string, std::less<>> plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading zeros in numeric
// parts, identifiers of [0-9A-Za-z-], none empty.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The http origin under which the shell serves a custom scheme where the
// webview cannot serve it itself.
std::string scheme_fallback_origin(std::string_view scheme);

// The one policy of every page, as one text: thirteen directives joined by
// "; ", no trailing semicolon.
std::string content_security_policy();

// The build-time values the configuration is made from.
struct BuildValues {
  std::string version;
  std::string identifier;
  std::string updater_pubkey;  // base64 of a minisign public-key file
};
BuildValues build_values();

#define KELO_APP_CONFIG_ERROR_KINDS(X)                                           \
  X(InvalidVersion) /* the version text is not a semantic version */             \
  X(InvalidDevUrl) /* the development URL does not parse */                      \
  X(InvalidUpdaterKey) /* not the base64 of a two-line minisign public key */    \
  X(InvalidGrantTable) /* a capability of the grant table names no permission */
enum class ConfigError { KELO_APP_CONFIG_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ConfigError e) noexcept;

kelo::Result<AppConfig, ConfigError> app_configuration(const BuildValues& values);
kelo::Result<PackageInfo, ConfigError> package_info(const BuildValues& values);

}  // namespace desktop
