// Command permission manifests: for every IPC plugin, the named permissions a
// capability can grant for its commands and the named groups of them. The
// manifests of all plugins form one table, built once with the application
// context and never changed afterwards; the command authority resolves the
// permission references of capabilities against it.
//
// Thread safety: the table is a value; once built it is only read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/scope_value.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace desktop {

struct CommandPermission {
  std::string identifier = {};
  std::optional<std::string> description = {};
  std::vector<std::string> allowed_commands = {};
  std::vector<std::string> denied_commands = {};
  std::optional<std::vector<ScopeValue>> scope_allow = {};
  std::optional<std::vector<ScopeValue>> scope_deny = {};

  bool has_scope() const { return scope_allow.has_value() || scope_deny.has_value(); }
  friend bool operator==(const CommandPermission&, const CommandPermission&) = default;
};

struct CommandPermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same plugin, without the plugin name.
  std::vector<std::string> members;
  friend bool operator==(const CommandPermissionSet&, const CommandPermissionSet&) = default;
};

struct CommandPermissionManifest {
  std::optional<CommandPermissionSet> default_set;  // identifier always "default"
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, CommandPermissionSet, std::less<>> permission_sets;  // other than the default
};

// Plugin name -> manifest, in ascending byte order of the name.
using ManifestTable = std::map<std::string, CommandPermissionManifest, std::less<>>;

// "allow_x_y" -> "x-y": the stem of a command's permission identifiers.
std::string permission_stem(std::string_view command);

// How one command's permissions are named, where a plugin departs from the
// rule.
struct CommandNaming {
  std::string stem;  // "allow-" + stem, "deny-" + stem
  bool in_default_set = true;
};

// The manifest of a plugin whose permissions follow the rule: for each
// command one "allow-" permission allowing exactly it and one "deny-"
// permission denying exactly it; the default set holds the allow
// permissions in the order of `commands`. `naming`, when given, names each
// command instead of permission_stem.
CommandPermissionManifest manifest_for_commands(
    std::span<const std::string_view> commands,
    const std::function<CommandNaming(std::string_view command)>& naming = {});

#define KELO_PERMISSION_REFERENCE_ERROR_KINDS(X)                           \
  X(Malformed) /* no ":" or an empty side */                               \
  X(UnknownPlugin) /* no manifest under the plugin name */                 \
  X(UnknownIdentifier) /* neither a permission nor a set of that plugin */ \
  X(NoDefaultSet) /* "default" of a plugin that has none */
enum class ReferenceError { KELO_PERMISSION_REFERENCE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ReferenceError e) noexcept;

// Resolves "plugin:identifier" ("default" names the default set; a set
// expands to its members) to the permissions it stands for, each once, in
// first-seen order. The pointers live as long as `table`.
kelo::Result<std::vector<const CommandPermission*>, ReferenceError> resolve_permission_reference(
    const ManifestTable& table, std::string_view reference);

}  // namespace desktop
