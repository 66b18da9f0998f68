// The browsers' registration of the native-messaging host: the user's switch
// in "clipper-install.json", the wrapper "clipper-native-host" that starts
// this executable in host mode, and one manifest per browser naming that
// wrapper (never kelo-clipper-host). Files only; failures are logged and
// never stop the caller, except the flag write of set_enabled.
//
// The flag and the wrapper are replaced by a rename, so a crash leaves the
// old file whole: a half-written flag would switch the registration off, a
// half-written wrapper is a script a browser would run.
//
// Thread safety: no lock; overlapping calls each replace whole files, the
// last writer wins.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelo/result.hpp"

namespace desktop::clipper::install {

inline constexpr const char* kFlagFile = "clipper-install.json";
inline constexpr const char* kWrapperFile = "clipper-native-host";

// Firefox, and the browsers built on Chromium that read native-messaging
// manifests from a folder of their own under the config home.
enum class BrowserKind : std::uint8_t { Firefox, Chromium, Chrome, Edge, Brave, Vivaldi };
// "firefox", "chromium", "chrome", "edge", "brave", "vivaldi".
std::string_view browser_name(BrowserKind kind) noexcept;

struct BrowserTarget {
  std::filesystem::path root;  // exists: the browser counts as installed
  std::filesystem::path manifest_dir;
  BrowserKind kind = BrowserKind::Firefox;
};

struct InstallStatus {
  bool enabled = false;
  std::optional<std::string> host_path;  // the executable, not the wrapper
  std::vector<std::string> installed_browsers;
};
// {"enabled":…,"host_path":…|null,"installed_browsers":[…]}, in that order.
std::string status_json(const InstallStatus& status);

// What tests replace: the executable named, and a step just before a file
// takes its place (false: stop there, as a crash would).
struct Seams {
  std::function<std::optional<std::string>()> binary_path;
  std::function<bool(const std::filesystem::path& target)> before_rename;
};

// Lenient: anything but an object with one boolean "enabled" (other keys
// ignored) reads as false, a missing file too.
bool read_enabled(const std::filesystem::path& data_dir);
// Stores the flag (a failure is returned), reconciles, reports.
kelo::Result<InstallStatus, std::error_code> set_enabled(const std::filesystem::path& data_dir, bool enabled,
                                                         const Seams& seams = {});
InstallStatus status(const std::filesystem::path& data_dir, const Seams& seams = {});
// Makes the wrapper and the manifests match `enabled`.
void reconcile(const std::filesystem::path& data_dir, bool enabled, const Seams& seams = {});

// Firefox (.mozilla under HOME), then Chromium, Chrome, Edge, Brave and
// Vivaldi (under the XDG config home), in that order; none without an
// absolute HOME.
std::vector<BrowserTarget> resolve_targets();
// This executable, canonical; nothing when unknown or not UTF-8.
std::optional<std::string> real_binary_path();

std::string firefox_manifest_json(std::string_view host_path);
std::string chromium_manifest_json(std::string_view host_path, std::string_view extension_id);
// "#!/bin/sh" and one exec line passing the browser's arguments on.
std::string wrapper_text(std::string_view executable);

}  // namespace desktop::clipper::install
