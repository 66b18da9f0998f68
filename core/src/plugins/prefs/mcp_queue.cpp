#include "kelo_core/plugins/prefs/mcp_queue.hpp"

#include <algorithm>
#include <set>

#include "folder_key.hpp"

namespace kelo_core::plugins::mcp::queue {

namespace {

bool same_request_slot(const McpWriteRequest& a, const McpWriteRequest& b) {
  return a.connection == b.connection && a.folder == b.folder && a.verb == b.verb && a.kind == b.kind;
}

}  // namespace

bool enqueue(std::vector<McpWriteRequest>& queue, McpWriteRequest request) {
  request.folder = folder_key::canonical_input_folder(request.folder);
  std::erase_if(queue, [&](const McpWriteRequest& q) { return same_request_slot(q, request); });
  if (queue.size() >= kQueueCap) {
    auto oldest = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->connection != request.connection) continue;
      if (oldest == queue.end() || it->requested_at < oldest->requested_at) oldest = it;
    }
    // Another connection's requests are never evicted for this one.
    if (oldest == queue.end()) return false;
    const McpWriteRequest victim = *oldest;
    std::erase_if(queue, [&](const McpWriteRequest& q) { return same_request_slot(q, victim); });
  }
  queue.push_back(std::move(request));
  std::stable_sort(queue.begin(), queue.end(),
                   [](const McpWriteRequest& a, const McpWriteRequest& b) { return a.requested_at > b.requested_at; });
  return true;
}

std::optional<McpWriteRequest> take(std::vector<McpWriteRequest>& queue, std::string_view connection,
                                    std::string_view folder, McpRequestKind kind) {
  const std::string key = folder_key::canonical_input_folder(folder);
  std::optional<McpWriteRequest> first;
  std::erase_if(queue, [&](const McpWriteRequest& q) {
    if (q.connection != connection || q.folder != key || q.kind != kind) return false;
    if (!first) first = q;
    return true;
  });
  return first;
}

AcceptTarget accept_target(const McpConnectionGrant* grant, std::string_view, bool covered) {
  if (!grant) return AcceptTarget::NoGrant;
  if (grant->model == protocol::prefs::mcp::McpScopeModel::Folders) return AcceptTarget::FoldersModel;
  return covered ? AcceptTarget::Covered : AcceptTarget::NotCovered;
}

kelo::Result<std::vector<std::string>, ReadRefusal> accept_read_target(const McpConnectionGrant* grant,
                                                                       std::string_view folder,
                                                                       const std::vector<std::string>& quiet) {
  if (!grant) return kelo::err(ReadRefusal::NoGrant);
  if (grant->model == protocol::prefs::mcp::McpScopeModel::Folders) return kelo::err(ReadRefusal::FoldersModel);
  const std::string key = folder_key::canonical_input_folder(folder);
  std::set<std::string> quiet_keys;
  for (const auto& q : quiet) quiet_keys.insert(folder_key::canonical_input_folder(q));
  if (folder_key::exclusions_cover(quiet_keys, key)) return kelo::err(ReadRefusal::Quiet);
  std::set<std::string> excluded(grant->excluded_folders.begin(), grant->excluded_folders.end());
  if (!folder_key::exclusions_cover(excluded, key)) return kelo::err(ReadRefusal::NotExcluded);
  if (!excluded.erase(key)) return kelo::err(ReadRefusal::ExcludedByAncestor);
  return std::vector<std::string>(excluded.begin(), excluded.end());
}

}  // namespace kelo_core::plugins::mcp::queue
