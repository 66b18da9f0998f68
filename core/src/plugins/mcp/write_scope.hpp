// Where an MCP connection may write without asking: only into the folders
// its grant names for writing, each exactly (a subfolder of a write folder is
// not one). A write aimed anywhere else the connection can read becomes a
// review request instead.
//
// Thread safety: pure functions over what they are given.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/mcp.hpp"
#include "plugins/mcp/scope.hpp"

namespace kelo_core::plugins::mcp::write_scope {

using scope::McpConnections;
using scope::McpScopeModel;

enum class WriteRoute { Direct, Queue };

struct WriteScope {
  std::string connection;
  // None when no grant has the name; McpScopeModel::Folders for a grant of
  // the older model, which may not write at all.
  std::optional<McpScopeModel> model;
  std::set<std::string> write_folders;
  // The grant's own exclusions only: the quiet folders belong to the read
  // scope of the same call.
  std::set<std::string> exclusions;

  // A write to the key goes direct.
  bool covers_key(std::string_view key) const;

  // Where a write into `folder` goes, or why it may not happen. The read
  // scope of the same call is asked first, so a folder made quiet since the
  // grant was given is refused as out of scope, never queued for review.
  kelo::Result<WriteRoute, McpToolError> route(const scope::ConnectionScope& read, std::string_view folder) const;
};

// The write scope of exactly this name (no trimming or normalisation here).
WriteScope resolve_write_scope(const McpConnections& grants, std::string_view name);

}  // namespace kelo_core::plugins::mcp::write_scope
