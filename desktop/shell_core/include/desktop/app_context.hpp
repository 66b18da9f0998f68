// The application context: the configuration, the package information, the
// default window icon and the command authority, built once per process by
// generate_context() before the application is assembled. Immutable once
// built, apart from the capabilities plugins add to the authority.
//
// Thread safety: generate_context() may run on any thread; the context is a
// value moved to the thread that builds the application.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_config.hpp"
#include "desktop/command_authority.hpp"
#include "desktop/permission_manifest.hpp"
#include "kelo/result.hpp"

namespace desktop {

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::shared_ptr<CommandAuthority> authority;
};

// The command names of one of the application's plugins, in the order of its
// default set (for "local-inference", the order of its run-time capability).
struct PluginCommands {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// Every IPC command of the application: 41 plugins in ascending name order.
std::span<const PluginCommands> ipc_command_index();

// The manifests of the application's own plugins and of the shell's built-in
// plugins that the grants use.
ManifestTable command_manifests();

// The capabilities the grant table is resolved from, by window class.
std::vector<Capability> static_capabilities();

// The resolved static grant table; fails only when the compiled-in rows
// contradict each other.
kelo::Result<CommandAuthorityTable, CapabilityError> resolved_authority_table();

// The capability text a plugin adds at its set-up: "agent" or
// "local-inference"; empty for any other name.
std::string runtime_capability_text(std::string_view plugin);

std::vector<std::uint8_t> default_window_icon();

kelo::Result<AppContext, ConfigError> generate_context(const BuildValues& values);
kelo::Result<AppContext, ConfigError> generate_context();  // with build_values()

}  // namespace desktop
