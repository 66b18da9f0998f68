// The one source of the IPC surface: every plugin's command names, the
// exceptions to the permission naming rule, the named permission sets and
// the capabilities granted to each window class. The manifests, the command
// index, the resolved grant table and the run-time capability texts are all
// derived from these rows (app_context.cpp); nothing here is repeated there.
#pragma once

#include <span>
#include <string_view>

namespace desktop::table {

enum class DefaultSet {
  AllAllows,  // every allow permission of the plugin but those marked out of it
  None,       // the plugin has no default set
};

// A permission set other than the default, by the commands it allows.
struct SetRow {
  std::string_view identifier;
  std::span<const std::string_view> commands;
};

// A permission that carries only a scope (which becomes the plugin's global
// scope), as {key: pattern} entries.
struct ScopeOnlyRow {
  std::string_view identifier;
  std::string_view key;
  std::span<const std::string_view> allow;
};

struct PluginRow {
  std::string_view name;
  std::span<const std::string_view> commands;  // declared order
  DefaultSet default_set = DefaultSet::AllAllows;
  std::span<const SetRow> sets = {};
  std::span<const ScopeOnlyRow> scope_only = {};  // all in the default set
  bool builtin = false;  // a plugin of the shell itself, not of the command index
};

// Departures from the naming and default-set rules, per command.
struct CommandException {
  std::string_view plugin;
  std::string_view command;
  std::string_view stem = {};     // overrides the stem of its permission identifiers
  bool in_default_set = true;
};

// One permission reference of a capability; a non-empty `scope_allow` becomes
// the command scope of the commands it allows, as {scope_key: pattern}.
struct CapabilityRef {
  std::string_view reference;
  std::string_view scope_key = {};
  std::span<const std::string_view> scope_allow = {};
};

struct CapabilityRow {
  std::string_view identifier;
  std::string_view window;
  std::span<const CapabilityRef> permissions;
};

// A capability a plugin adds at its set-up: its default set, or, for a plugin
// without one, every allow permission in declared order.
struct RuntimeCapabilityRow {
  std::string_view plugin;
  std::string_view window;
  std::string_view description;
};

std::span<const PluginRow> plugins();
std::span<const CommandException> command_exceptions();
std::span<const CapabilityRow> static_capabilities();
std::span<const RuntimeCapabilityRow> runtime_capabilities();

}  // namespace desktop::table
