/*
 * Registers this program with the installed browsers as a native-messaging host, and removes that
 * registration again. A flag file in the data directory holds the user's choice; set_enabled()
 * writes it and then has reconcile() bring the disk into line with it. Browsers are pointed at a
 * small shell wrapper, not at the executable, so the wrapper is written before any manifest that
 * names it. Failures for a single browser are logged and do not stop the others, and status()
 * reads the result back from disk.
 */
#include "desktop/clipper/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kelo/app_dirs.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/vault_io.hpp"

#if !defined(KELO_CLIPPER_HOST_NAME) || !defined(KELO_CLIPPER_FIREFOX_ID) || !defined(KELO_CLIPPER_CHROMIUM_ID)
#error "the clipper's host name and extension ids must be set by the build"
#endif

namespace desktop::clipper::install {

namespace {

namespace fs = std::filesystem;
namespace aw = kelo_format::atomic_write;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "kelo_desktop_lib::clipper::install";
constexpr const char* kDescription = "Kelo keyless web-clipper native-messaging host";

std::string io_kind(const std::error_code& ec) {
  return std::string(kelo_format::to_string(kelo_format::from_io_error_kind(ec)));
}

// Gives nullopt when the file cannot be opened or reading it fails. An empty file is not a failure
// and gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::optional<std::string> binary_path(const Seams& seams) {
  return seams.binary_path ? seams.binary_path() : real_binary_path();
}

// Written beside the target with `mode`, then renamed over it.
std::error_code replace_file(const fs::path& target, std::string_view content, mode_t mode, const Seams& seams) {
  // Only a temporary name that is already taken leads to another attempt, and the shared counter
  // supplies a new number each time. Any other failure ends the call at once; after 16 taken names
  // the result is file_exists.
  for (std::uint64_t attempt = 0; attempt < 16; ++attempt) {
    const fs::path tmp =
        aw::unclobbered_tmp_path(target, aw::UNCLOBBERED_TEMP_COUNTER.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL makes sure the file is newly created, so no existing file or link is written through.
    // It stays at 0600 while it is being filled and gets its final mode only once the content is
    // complete.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {errno, std::generic_category()};
    }
    std::error_code ec;
    // A write may take only part of the content: if 60 of 100 bytes go out, the view shrinks to
    // the remaining 40 and the loop goes round again. A write of zero bytes would make no
    // progress, so it is turned into an error instead of being repeated.
    for (std::string_view rest = content; !rest.empty() && !ec;) {
      const auto n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ec = n < 0 ? std::error_code(errno, std::generic_category())
                             : std::make_error_code(std::errc::no_space_on_device);
      else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The mode given to open() is filtered by the umask; fchmod sets exactly the one asked for,
    // which the wrapper needs to be executable.
    if (!ec && ::fchmod(fd, mode) != 0) ec = {errno, std::generic_category()};
    // The content is flushed before the rename, so that the target's name does not come to stand
    // for data that has not reached the disk.
    if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
    // Closes whatever happened before, but reports its own error only if there is no earlier one.
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    // An optional hook that can stop the replacement at its last step. Returning false takes the
    // ordinary failure path, so the target keeps its old content and the temporary file is
    // removed.
    if (!ec && seams.before_rename && !seams.before_rename(target)) ec = std::make_error_code(std::errc::interrupted);
    if (!ec) {
      if (auto done = aw::finalize_atomic(tmp, target); !done) ec = done.error().code();
      else return {};
    }
    // A separate code, so that a failed removal does not overwrite the error being returned.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec;
  }
  return std::make_error_code(std::errc::file_exists);
}

fs::path manifest_file(const BrowserTarget& target) {
  return target.manifest_dir / (std::string(KELO_CLIPPER_HOST_NAME) + ".json");
}

void install_one(const BrowserTarget& target, std::string_view host_path) {
  const auto name = browser_name(target.kind);
  std::error_code ec;
  // A browser whose root folder is missing is taken as not installed and skipped without a log
  // entry. No folder is created for it.
  if (!fs::exists(target.root, ec) || ec) return;
  const std::string manifest = target.kind == BrowserKind::Firefox
                                   ? firefox_manifest_json(host_path)
                                   : chromium_manifest_json(host_path, KELO_CLIPPER_CHROMIUM_ID);
  const fs::path file = manifest_file(target);
  // An identical manifest is left alone, so repeated runs do not rewrite it. A missing or
  // unreadable file compares unequal and is written.
  if (read_file(file) == manifest) return;
  fs::create_directories(target.manifest_dir, ec);
  if (ec) {
    kelo::log::error(kTarget, "", {{"stage", "clipper_install_mkdir"}, {"browser", name}, {"io_failure_kind", io_kind(ec)}});
    return;
  }
  if (auto wrote = aw::atomic_write_unclobbered(file, bytes(manifest), true); !wrote) {
    kelo::log::error(kTarget, "",
                     {{"stage", "clipper_install_write"}, {"browser", name}, {"io_failure_kind", io_kind(wrote.error().code())}});
    return;
  }
  kelo::log::debug(kTarget, "", {{"stage", "clipper_install_write"}, {"browser", name}, {"outcome", "installed"}});
}

void uninstall_one(const BrowserTarget& target) {
  const auto name = browser_name(target.kind);
  const fs::path file = manifest_file(target);
  // Removes without looking first. A manifest that was not there is the wanted state already, so
  // ENOENT is passed over in silence.
  if (::unlink(file.c_str()) == 0) {
    kelo::log::debug(kTarget, "", {{"stage", "clipper_install_remove"}, {"browser", name}, {"outcome", "removed"}});
  } else if (errno != ENOENT) {
    kelo::log::debug(kTarget, "", {{"stage", "clipper_install_remove"}, {"browser", name},
                                   {"io_failure_kind", io_kind({errno, std::generic_category()})}});
  }
}

// The two forms differ in their last key, which admits the extension.
std::string manifest_json(std::string_view host_path, const char* admits_key, std::string admitted) {
  // The ordered type keeps keys in insertion order, so the same inputs give the same text each
  // time. Note that dump() throws on strings that are not UTF-8, so the host path has to be
  // checked beforehand.
  ordered_json j;
  j["name"] = KELO_CLIPPER_HOST_NAME;
  j["description"] = kDescription;
  j["path"] = host_path;
  j["type"] = "stdio";
  j[admits_key] = ordered_json::array({std::move(admitted)});
  return j.dump(2);
}

}  // namespace

std::string_view browser_name(BrowserKind kind) noexcept {
  switch (kind) {
    case BrowserKind::Firefox: return "firefox";
    case BrowserKind::Chromium: return "chromium";
    case BrowserKind::Chrome: return "chrome";
    case BrowserKind::Edge: return "edge";
    case BrowserKind::Brave: return "brave";
    case BrowserKind::Vivaldi: return "vivaldi";
  }
  return "firefox";
}

std::string status_json(const InstallStatus& s) {
  ordered_json j;
  j["enabled"] = s.enabled;
  j["host_path"] = s.host_path ? ordered_json(*s.host_path) : ordered_json(nullptr);
  j["installed_browsers"] = s.installed_browsers;
  return j.dump();
}

// Anything other than a top-level object with exactly one "enabled" key set to true reads as
// disabled, including a missing file, broken JSON and a value such as 1 or "true".
bool read_enabled(const fs::path& data_dir) {
  const auto text = read_file(data_dir / kFlagFile);
  if (!text) return false;
  // Repeated keys are refused by counting them in a callback parse.
  int seen = 0;
  const auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the outermost object. {"enabled":true,"enabled":false} counts 2 and is refused,
    // while {"a":{"enabled":true}} has its key at depth 2, counts 0 and is refused as well. The
    // finished object could not show the repetition, since it holds each key once.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "enabled") ++seen;
    return true;
  };
  const auto j = nlohmann::json::parse(*text, count_keys, false);
  if (j.is_discarded() || !j.is_object() || seen != 1) return false;
  const auto it = j.find("enabled");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Lists the places to look, whether or not the browsers exist; install_one() tests each root.
// Firefox is found under HOME and the others under the config base. An empty list means that no
// base could be settled.
std::vector<BrowserTarget> resolve_targets() {
  // A relative HOME would name another place from every working directory.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  const auto config = kelo::app_dirs::xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return {};
  const fs::path mozilla = fs::path(home) / ".mozilla";
  std::vector<BrowserTarget> targets{{mozilla, mozilla / "native-messaging-hosts", BrowserKind::Firefox}};
  // Each Chromium-based browser keeps its profile, and the manifests it
  // reads, in a folder of its own.
  const std::pair<const char*, BrowserKind> chromium_based[] = {{"chromium", BrowserKind::Chromium},
                                                                {"google-chrome", BrowserKind::Chrome},
                                                                {"microsoft-edge", BrowserKind::Edge},
                                                                {"BraveSoftware/Brave-Browser", BrowserKind::Brave},
                                                                {"vivaldi", BrowserKind::Vivaldi}};
  for (const auto& [folder, kind] : chromium_based)
    targets.push_back({*config / folder, *config / folder / "NativeMessagingHosts", kind});
  return targets;
}

std::optional<std::string> real_binary_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // When the path cannot be made canonical, the text of the link itself is kept.
  if (auto canonical = fs::canonical(exe, ec); !ec) exe = canonical;
  // The path ends up in JSON through status_json(), and the JSON library throws on invalid UTF-8,
  // so such a path is reported as absent.
  if (!kelo::utf8::is_valid(exe.native())) return std::nullopt;
  return exe.native();
}

std::string firefox_manifest_json(std::string_view host_path) {
  return manifest_json(host_path, "allowed_extensions", KELO_CLIPPER_FIREFOX_ID);
}

std::string chromium_manifest_json(std::string_view host_path, std::string_view extension_id) {
  return manifest_json(host_path, "allowed_origins", "chrome-extension://" + std::string(extension_id) + "/");
}

// A manifest has room for a path but not for arguments, so the script adds the flag and passes on
// those the browser gives. With exec the program takes the shell's place and inherits its stdin
// and stdout, over which the browser talks.
std::string wrapper_text(std::string_view executable) {
  std::string quoted = "'";
  for (const char c : executable) {
    // Nothing can be escaped inside single quotes, so the string is closed, a quote is added with
    // a backslash, and the string is reopened: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return "#!/bin/sh\nexec " + quoted + " --native-messaging-host \"$@\"\n";
}

void reconcile(const fs::path& data_dir, bool enabled, const Seams& seams) {
  const auto targets = resolve_targets();
  if (targets.empty()) return;
  if (!enabled) {
    // Only the manifests go. The wrapper stays in the data directory, where no manifest at these
    // targets names it any longer.
    for (const auto& t : targets) uninstall_one(t);
    return;
  }
  const auto exe = binary_path(seams);
  if (!exe) {
    kelo::log::error(kTarget, "", {{"stage", "clipper_install_exe"}, {"outcome", "binary_unresolved"}});
    return;
  }
  const fs::path wrapper = data_dir / kWrapperFile;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // Rewritten on each enabled run, so an executable that has moved is picked up. The manifests
  // name the wrapper's path and need not change for that.
  if (!ec) ec = replace_file(wrapper, wrapper_text(*exe), 0755, seams);
  if (ec) {
    kelo::log::error(kTarget, "", {{"stage", "clipper_install_wrapper"}, {"io_failure_kind", io_kind(ec)}});
    return;
  }
  // Checked before the manifests are built, because serializing this path would throw if it were
  // not UTF-8.
  if (!kelo::utf8::is_valid(wrapper.native())) {
    kelo::log::error(kTarget, "", {{"stage", "clipper_install_wrapper"}, {"outcome", "path_not_utf8"}});
    return;
  }
  for (const auto& t : targets) install_one(t, wrapper.native());
}

// A browser counts as installed if its manifest exists, whatever the manifest says. The host path
// is the executable's, not the wrapper's.
InstallStatus status(const fs::path& data_dir, const Seams& seams) {
  InstallStatus s;
  for (const auto& t : resolve_targets()) {
    std::error_code ec;
    if (fs::exists(manifest_file(t), ec))
      s.installed_browsers.emplace_back(browser_name(t.kind));
  }
  s.enabled = read_enabled(data_dir);
  s.host_path = binary_path(seams);
  return s;
}

kelo::Result<InstallStatus, std::error_code> set_enabled(const fs::path& data_dir, bool enabled, const Seams& seams) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return kelo::err(ec);
  const std::string flag = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  // The choice is saved before any manifest is touched, so a failure here returns with the
  // registrations as they were. Later failures inside reconcile() are only logged; the caller sees
  // them, if at all, in the returned status.
  if (auto failed = replace_file(data_dir / kFlagFile, flag, 0600, seams)) return kelo::err(failed);
  reconcile(data_dir, enabled, seams);
  return status(data_dir, seams);
}

}  // namespace desktop::clipper::install
