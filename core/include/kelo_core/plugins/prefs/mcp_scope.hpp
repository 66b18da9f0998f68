// What an MCP connection's grant lets it see, from the grant and the quiet
// folders (the folders hidden from AI and from the command line, which every
// connection treats as excluded whatever its grant says): the part of the
// scope that rules the preference record's own fields, so the grant commands
// and the MCP tools read one answer.
//
// The quiet folders can change under a grant (a setting, the agent, a sync
// merge adding one), so a writer must test them at the moment it writes, not
// rely on the grant having been checked when it was made.
//
// Thread safety: pure functions over what they are given.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::mcp::scope {

using protocol::prefs::McpConnectionGrant;
using protocol::prefs::mcp::McpConnections;
using protocol::prefs::mcp::McpScopeModel;

// The entries of ai_excluded_folders followed by those of
// cli_excluded_folders, as stored (not canonicalised, duplicates kept).
std::vector<std::string> quiet_folders(const protocol::prefs::PrefsView& view);

// The canonical keys of `excluded` and of `quiet` together: every folder a
// connection of this grant may not see.
std::set<std::string> hidden_keys(const std::vector<std::string>& excluded, const std::vector<std::string>& quiet);

struct GrantScope {
  McpScopeModel model = McpScopeModel::Folders;
  // Canonical keys; for an "exclude" scope, the grant's and the quiet ones.
  std::set<std::string> exclusions;
  std::vector<std::string> disabled_verbs;

  // True only for an "exclude" scope whose exclusions do not cover the
  // key; a "folders" scope serves no tool calls. An excluded root key hides
  // only the notes at the root.
  bool covers_key(std::string_view key) const;
  // covers_key of the canonical key of the trimmed folder text.
  bool covers_folder(std::string_view folder) const;
  // "vault_state" is never disabled.
  bool is_verb_disabled(std::string_view tool) const;
};

// None when no grant has exactly this (normalised) name.
std::optional<GrantScope> resolve_grant_scope(const McpConnections& grants, std::string_view name,
                                              const std::vector<std::string>& quiet);

// Removes the write folders that the grant's exclusions or the quiet folders
// cover; returns how many went.
std::size_t drop_hidden_write_folders(McpConnectionGrant& grant, const std::vector<std::string>& quiet);

}  // namespace kelo_core::plugins::mcp::scope
