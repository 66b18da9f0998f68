/*
 * Assembles the AppContext that App runs on: configuration, package data, window icon and the
 * authority App::invoke asks before it runs a command. The built-in tables are the source for the
 * permissions: plugin rows become manifests, the static capabilities are resolved against those
 * into grants, and CommandAuthority receives both. Runtime capabilities are not part of those
 * grants; they are rendered as JSON text on request. Permission names take their stem from one
 * helper, so manifests, sets and that text agree.
 */
#include "desktop/app_context.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "command_table.hpp"

namespace desktop {
namespace {

const table::CommandException* exception_for(std::string_view plugin, std::string_view command) {
  for (const auto& e : table::command_exceptions())
    if (e.plugin == plugin && e.command == command) return &e;
  return nullptr;
}

std::string stem_of(std::string_view plugin, std::string_view command) {
  const auto* e = exception_for(plugin, command);
  // An exception may exist only to keep a command out of the default set; its stem is then empty
  // and the usual one applies.
  return e != nullptr && !e->stem.empty() ? std::string(e->stem) : permission_stem(command);
}

std::string allow_id(std::string_view plugin, std::string_view command) {
  return "allow-" + stem_of(plugin, command);
}

CommandPermissionManifest manifest_of(const table::PluginRow& row) {
  CommandPermissionManifest m = manifest_for_commands(row.commands, [&](std::string_view command) {
    const auto* e = exception_for(row.name, command);
    return CommandNaming{stem_of(row.name, command), e == nullptr || e->in_default_set};
  });
  // A reference into the optional that the end of this function may reset, so it must not be used
  // after that. Scope-only permissions join the default set here, and stay in the manifest as
  // permissions of their own even when the set is dropped.
  CommandPermissionSet& defaults = *m.default_set;
  for (const auto& scope : row.scope_only) {
    CommandPermission p{.identifier = std::string(scope.identifier), .scope_allow = std::vector<ScopeValue>{}};
    for (std::string_view pattern : scope.allow)
      p.scope_allow->push_back(ScopeValue::entry(std::string(scope.key), std::string(pattern)));
    defaults.members.push_back(p.identifier);
    m.permissions.emplace(p.identifier, std::move(p));
  }
  for (const auto& set : row.sets) {
    CommandPermissionSet s{std::string(set.identifier), "", {}};
    for (std::string_view command : set.commands) s.members.push_back(allow_id(row.name, command));
    m.permission_sets.emplace(s.identifier, std::move(s));
  }
  if (row.default_set == table::DefaultSet::None) m.default_set.reset();
  return m;
}

std::vector<PluginCommands> build_index() {
  std::vector<PluginCommands> index;
  for (const auto& row : table::plugins())
    if (!row.builtin) index.push_back({row.name, row.commands});
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.plugin < b.plugin; });
  return index;
}

const table::PluginRow* plugin_row(std::string_view name) {
  for (const auto& row : table::plugins())
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace

std::span<const PluginCommands> ipc_command_index() {
  // Built on the first call and kept for the life of the program, so the returned span stays
  // valid; the language makes this initialisation safe across threads.
  static const std::vector<PluginCommands> index = build_index();
  return index;
}

ManifestTable command_manifests() {
  ManifestTable manifests;
  for (const auto& row : table::plugins()) manifests.emplace(std::string(row.name), manifest_of(row));
  return manifests;
}

std::vector<Capability> static_capabilities() {
  std::vector<Capability> out;
  for (const auto& row : table::static_capabilities()) {
    Capability cap{std::string(row.identifier), {std::string(row.window)}, {}, {}};
    for (const auto& ref : row.permissions) {
      CapabilityEntry entry{std::string(ref.reference), std::nullopt};
      if (!ref.scope_allow.empty()) {
        entry.scope.emplace();
        for (std::string_view pattern : ref.scope_allow)
          entry.scope->allow.push_back(ScopeValue::entry(std::string(ref.scope_key), std::string(pattern)));
      }
      cap.permissions.push_back(std::move(entry));
    }
    out.push_back(std::move(cap));
  }
  return out;
}

kelo::Result<CommandAuthorityTable, CapabilityError> resolved_authority_table() {
  const ManifestTable manifests = command_manifests();
  CommandAuthorityTable resolved;
  // One counter serves the whole loop instead of restarting with each capability. The first
  // capability that cannot be resolved ends the work, and no partial table is returned.
  std::uint64_t next_scope_id = 1;
  for (const auto& cap : static_capabilities()) {
    if (auto r = add_capability_grants(resolved, manifests, cap, next_scope_id); !r) return kelo::err(r.error());
  }
  return resolved;
}

// Gives an empty string when the plugin has no runtime capability or no row in the plugin table. A
// plugin "x" whose default set is AllAllows gets the single permission "x:default"; otherwise its
// commands are listed one by one, including those an exception keeps out of the default set.
std::string runtime_capability_text(std::string_view plugin) {
  for (const auto& cap : table::runtime_capabilities()) {
    if (cap.plugin != plugin) continue;
    const auto* row = plugin_row(plugin);
    if (row == nullptr) return {};
    nlohmann::json permissions = nlohmann::json::array();
    if (row->default_set == table::DefaultSet::AllAllows) {
      permissions.push_back(std::string(plugin) + ":default");
    } else {
      for (std::string_view command : row->commands)
        permissions.push_back(std::string(plugin) + ":" + allow_id(plugin, command));
    }
    nlohmann::json doc = {{"identifier", std::string(plugin)},
                          {"description", std::string(cap.description)},
                          {"windows", {std::string(cap.window)}},
                          {"permissions", std::move(permissions)}};
    return doc.dump();
  }
  return {};
}

std::vector<std::uint8_t> default_window_icon() {
  // A plain rounded tile in the application's accent colour: the packaged
  // icon files are not part of the build, so the window icon is drawn here.
  constexpr int kSide = 32, kRadius = 6;
  std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // How far the pixel lies beyond the inner square 6..25 on this axis, zero inside it, so only
      // corner pixels can have both distances above zero. Pixel (2,2) gives 4 and 4, and 32 is
      // within 36, so it is painted; (1,2) gives 5 and 4, and 41 is not, so it keeps its
      // transparent zeros.
      const int dx = std::max({kRadius - x, x - (kSide - 1 - kRadius), 0});
      const int dy = std::max({kRadius - y, y - (kSide - 1 - kRadius), 0});
      if (dx * dx + dy * dy > kRadius * kRadius) continue;
      std::uint8_t* px = &rgba[static_cast<std::size_t>((y * kSide + x) * 4)];
      px[0] = 0x3b, px[1] = 0x5b, px[2] = 0xdb, px[3] = 0xff;
    }
  }
  return rgba;
}

kelo::Result<AppContext, ConfigError> generate_context(const BuildValues& values) {
  auto config = app_configuration(values);
  if (!config) return kelo::err(config.error());
  auto package = package_info(values);
  if (!package) return kelo::err(package.error());
  auto grants = resolved_authority_table();
  // Whichever CapabilityError occurred, the caller sees only InvalidGrantTable.
  if (!grants) return kelo::err(ConfigError::InvalidGrantTable);
  auto authority = std::make_shared<CommandAuthority>(command_manifests(), std::move(*grants));
  return AppContext{std::move(*config), std::move(*package), default_window_icon(), std::move(authority)};
}

kelo::Result<AppContext, ConfigError> generate_context() { return generate_context(build_values()); }

}  // namespace desktop
