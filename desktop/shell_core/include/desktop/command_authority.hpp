// The command authority: decides, before a command's body runs, whether the
// calling window may call it, and which scopes the command gets. It rests on
// the resolved grant table (built once with the application context from the
// permission manifests and the static capabilities) and grows only by the
// capabilities plugins add while they are set up; it never shrinks.
//
// Thread safety: every member may be called from any thread; additions and
// checks are serialised behind one lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/permission_manifest.hpp"
#include "desktop/scope_value.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace desktop {

// Where the calling page comes from: one of the application's own assets
// (local), or a remote page with its URL.
struct CallOrigin {
  bool local = true;
  std::string url;  // remote only

  static CallOrigin local_asset() { return {}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct GrantOrigin {
  bool local = true;
  std::string url_pattern;  // remote only
  friend bool operator==(const GrantOrigin&, const GrantOrigin&) = default;
};

struct CommandGrant {
  std::vector<std::string> window_patterns;   // globs
  std::vector<std::string> webview_patterns;  // globs
  GrantOrigin origin;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// Keys are command_key(plugin, command).
struct CommandAuthorityTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope, std::less<>> global_scopes;  // by plugin name
  // Every command of this application belongs to a plugin, so calls without
  // one are never looked at.
  bool plugin_less_command_check = false;
};

// "plugin:" + plugin + "|" + command.
std::string command_key(std::string_view plugin, std::string_view command);

// "*" matches any run of characters, including none; every other character
// matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

// One permission reference of a capability; `scope`, when given, becomes the
// command scope of every command the reference allows.
struct CapabilityEntry {
  std::string reference;
  std::optional<GrantScope> scope = {};
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // window label globs
  std::vector<std::string> webviews;  // webview label globs
  std::vector<CapabilityEntry> permissions;
};

#define KELO_CAPABILITY_ERROR_KINDS(X)                              \
  X(Unparsable) /* not a capability text */                         \
  X(UnresolvedReference) /* a permission reference names nothing */
enum class CapabilityErrorKind { KELO_CAPABILITY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(CapabilityErrorKind e) noexcept;

struct CapabilityError {
  CapabilityErrorKind kind;
  std::string detail;  // what failed: the reference, or the parse problem
  friend bool operator==(const CapabilityError&, const CapabilityError&) = default;
};

// The capability text form: a JSON object with "identifier" (text),
// "description" (text, optional, not used), "windows" and "webviews" (lists
// of globs, optional) and "permissions" (list of references).
kelo::Result<Capability, CapabilityError> parse_capability(std::string_view text);

// Adds the grants of `capability` to `table`, all or nothing. Scoped entries
// take the next command scope id (`next_scope_id` is advanced).
kelo::Result<void, CapabilityError> add_capability_grants(CommandAuthorityTable& table,
                                                          const ManifestTable& manifests,
                                                          const Capability& capability,
                                                          std::uint64_t& next_scope_id);

struct AccessRequest {
  std::string_view plugin;
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  const CallOrigin& origin;
};

// What a permitted command may read: the scopes of the grants that matched
// (by command scope id) and its plugin's global scope.
struct CommandScopes {
  std::vector<GrantScope> command;
  std::optional<GrantScope> global;
};

enum class AccessRefusal {
  Denied,      // the denied table names the key for this origin
  NotAllowed,  // no allowed grant matches the caller
};

class CommandAuthority {
 public:
  CommandAuthority(ManifestTable manifests, CommandAuthorityTable table);
  CommandAuthority(const CommandAuthority&) = delete;
  CommandAuthority& operator=(const CommandAuthority&) = delete;

  // Adds a capability while the application runs (a plugin's set-up). On
  // error nothing is added.
  kelo::Result<void, CapabilityError> add_capability(std::string_view text);
  kelo::Result<void, CapabilityError> add_capability(const Capability& capability);

  // The check, in this order: a denied grant whose origin matches refuses
  // (labels are not compared there); then the allowed grants whose origin
  // matches and whose window or webview pattern matches the caller are kept;
  // none kept refuses.
  kelo::Result<CommandScopes, AccessRefusal> check(const AccessRequest& request) const;

  // A copy of the current grant table.
  CommandAuthorityTable table() const;
  const ManifestTable& manifests() const { return manifests_; }

 private:
  mutable std::mutex mu_;
  const ManifestTable manifests_;
  CommandAuthorityTable table_;
  std::uint64_t next_scope_id_;
};

}  // namespace desktop
