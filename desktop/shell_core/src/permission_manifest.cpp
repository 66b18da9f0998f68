/*
 * Builds an allow and a deny permission for each command of a plugin, and later turns references
 * of the form "plugin:identifier" back into those permissions. The default set made in the first
 * step is what "plugin:default" expands to in the second.
 */
#include "desktop/permission_manifest.hpp"

#include <algorithm>

namespace desktop {

// Null covers three cases alike: the value is no map, the key is absent, or its member is not a
// string. Otherwise the pointer leads into this value.
const std::string* ScopeValue::text_member(std::string_view key) const {
  const auto* map = std::get_if<Map>(&v);
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  if (it == map->end()) return nullptr;
  return std::get_if<std::string>(&it->second.v);
}

std::string permission_stem(std::string_view command) {
  std::string stem(command);
  std::replace(stem.begin(), stem.end(), '_', '-');
  return stem;
}

CommandPermissionManifest manifest_for_commands(
    std::span<const std::string_view> commands,
    const std::function<CommandNaming(std::string_view command)>& naming) {
  CommandPermissionManifest manifest;
  CommandPermissionSet defaults{"default", "", {}};
  for (std::string_view command : commands) {
    // Without a naming function the stem comes from the command: "read_file" yields
    // "allow-read-file" and "deny-read-file".
    const CommandNaming name = naming ? naming(command) : CommandNaming{permission_stem(command)};
    CommandPermission allow{.identifier = "allow-" + name.stem, .allowed_commands = {std::string(command)}};
    CommandPermission deny{.identifier = "deny-" + name.stem, .denied_commands = {std::string(command)}};
    // Must come before the emplace below, which moves `allow` away. Deny permissions never enter
    // the default set.
    if (name.in_default_set) defaults.members.push_back(allow.identifier);
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  manifest.default_set = std::move(defaults);
  return manifest;
}

// The returned pointers lead into `table`, which must outlive them unchanged.
kelo::Result<std::vector<const CommandPermission*>, ReferenceError> resolve_permission_reference(
    const ManifestTable& table, std::string_view reference) {
  const auto colon = reference.find(':');
  // Refuses "x", ":x" and "x:". The split is at the first colon, so a later one belongs to the
  // identifier.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
    return kelo::err(ReferenceError::Malformed);
  const auto plugin = table.find(reference.substr(0, colon));
  if (plugin == table.end()) return kelo::err(ReferenceError::UnknownPlugin);
  const CommandPermissionManifest& manifest = plugin->second;
  const std::string_view identifier = reference.substr(colon + 1);

  std::vector<const CommandPermission*> out;
  auto add = [&](const CommandPermission& p) {
    // Compares addresses, so a permission listed twice in a set appears once, at its first place.
    if (std::find(out.begin(), out.end(), &p) == out.end()) out.push_back(&p);
  };
  auto expand = [&](const CommandPermissionSet& set) -> kelo::Result<void, ReferenceError> {
    for (const auto& member : set.members) {
      auto it = manifest.permissions.find(member);
      if (it == manifest.permissions.end()) return kelo::err(ReferenceError::UnknownIdentifier);
      add(it->second);
    }
    return {};
  };

  // The order of the lookups settles name clashes: "default" is always the default set, and a
  // single permission hides a set of the same name. One unknown member fails the whole set.
  if (identifier == "default") {
    if (!manifest.default_set) return kelo::err(ReferenceError::NoDefaultSet);
    if (auto r = expand(*manifest.default_set); !r) return kelo::err(r.error());
    return out;
  }
  if (auto it = manifest.permissions.find(identifier); it != manifest.permissions.end()) {
    add(it->second);
    return out;
  }
  if (auto it = manifest.permission_sets.find(identifier); it != manifest.permission_sets.end()) {
    if (auto r = expand(it->second); !r) return kelo::err(r.error());
    return out;
  }
  return kelo::err(ReferenceError::UnknownIdentifier);
}

std::string_view to_string(ReferenceError e) noexcept {
  return KELO_ENUM_NAMES(ReferenceError, KELO_PERMISSION_REFERENCE_ERROR_KINDS).name(e, "Malformed");
}

}  // namespace desktop
