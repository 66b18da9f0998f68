/*
 * Decides whether a connection's write goes direct, is queued or is refused. resolve_write_scope
 * turns a grant into canonical folder sets, and route checks a target against them together with
 * the read scope.
 */
#include "plugins/mcp/write_scope.hpp"

#include "folder_key.hpp"

namespace kelo_core::plugins::mcp::write_scope {

// The key must already be canonical, since nothing is normalised here. An exclusion wins over a
// write folder, and an empty model compares unequal to Exclude, so a missing grant covers nothing.
bool WriteScope::covers_key(std::string_view key) const {
  return model == McpScopeModel::Exclude && !folder_key::exclusions_cover(exclusions, key) &&
         write_folders.contains(std::string(key));
}

kelo::Result<WriteRoute, McpToolError> WriteScope::route(const scope::ConnectionScope& read,
                                                         std::string_view folder) const {
  std::string key = folder_key::canonical_folder(folder);
  if (model != McpScopeModel::Exclude || read.model != McpScopeModel::Exclude)
    return kelo::err(McpToolError::plain(model == McpScopeModel::Folders ? McpToolErrorCode::reapproval_required
                                                                         : McpToolErrorCode::no_grant));
  // Refusal comes before the write folder lookup, so an excluded folder is refused even if it is
  // also named for writing. With "work" as the only write folder, "work" goes direct while a
  // readable "work/plans" is queued.
  if (!read.covers_key(key) || folder_key::exclusions_cover(exclusions, key))
    return kelo::err(McpToolError::with_text(McpToolErrorCode::out_of_scope_folder, std::move(key)));
  return write_folders.contains(key) ? WriteRoute::Direct : WriteRoute::Queue;
}

WriteScope resolve_write_scope(const McpConnections& grants, std::string_view name) {
  WriteScope s;
  s.connection = std::string(name);
  const auto it = grants.find(s.connection);
  if (it == grants.end()) return s;
  s.model = it->second.model;
  // Both sets get the same canonical form that route gives its target, otherwise the lookups would
  // miss. Under any other model they stay empty.
  if (s.model == McpScopeModel::Exclude) {
    for (const auto& w : it->second.write_folders) s.write_folders.insert(folder_key::canonical_folder(w));
    for (const auto& e : it->second.excluded_folders) s.exclusions.insert(folder_key::canonical_folder(e));
  }
  return s;
}

}  // namespace kelo_core::plugins::mcp::write_scope
