#include "kelo_core/plugins/prefs/mcp_scope.hpp"

#include <algorithm>

#include "folder_key.hpp"

namespace kelo_core::plugins::mcp::scope {

std::vector<std::string> quiet_folders(const protocol::prefs::PrefsView& view) {
  std::vector<std::string> out = view.ai_excluded_folders;
  out.insert(out.end(), view.cli_excluded_folders.begin(), view.cli_excluded_folders.end());
  return out;
}

std::set<std::string> hidden_keys(const std::vector<std::string>& excluded, const std::vector<std::string>& quiet) {
  std::set<std::string> out;
  for (const auto& f : excluded) out.insert(folder_key::canonical_input_folder(f));
  for (const auto& f : quiet) out.insert(folder_key::canonical_input_folder(f));
  return out;
}

bool GrantScope::covers_key(std::string_view key) const {
  return model == McpScopeModel::Exclude && !folder_key::exclusions_cover(exclusions, key);
}

bool GrantScope::covers_folder(std::string_view folder) const {
  return covers_key(folder_key::canonical_input_folder(folder));
}

bool GrantScope::is_verb_disabled(std::string_view tool) const {
  if (tool == "vault_state") return false;
  return std::find(disabled_verbs.begin(), disabled_verbs.end(), tool) != disabled_verbs.end();
}

std::optional<GrantScope> resolve_grant_scope(const McpConnections& grants, std::string_view name,
                                              const std::vector<std::string>& quiet) {
  const auto it = grants.find(std::string(name));
  if (it == grants.end()) return std::nullopt;
  GrantScope s;
  s.model = it->second.model;
  if (s.model == McpScopeModel::Exclude) {
    s.exclusions = hidden_keys(it->second.excluded_folders, quiet);
    s.disabled_verbs = it->second.disabled_verbs;
  }
  return s;
}

std::size_t drop_hidden_write_folders(McpConnectionGrant& grant, const std::vector<std::string>& quiet) {
  const auto hidden = hidden_keys(grant.excluded_folders, quiet);
  return std::erase_if(grant.write_folders, [&](const std::string& w) {
    return folder_key::exclusions_cover(hidden, folder_key::canonical_input_folder(w));
  });
}

}  // namespace kelo_core::plugins::mcp::scope
