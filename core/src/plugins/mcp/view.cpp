/*
 * Builds the settings' view records from the stored preferences and the note records, then turns
 * them into JSON. folder_basis computes the folder sets once, and grant_preview and
 * external_access_view each start from it; the latter passes the same basis to connection_view for
 * every grant. Scope questions go to the scope and write_scope modules, so no access rule is
 * restated here. The to_json overloads write into ordered_json, which keeps insertion order, so
 * the order of the assignments is the order of the keys in the output.
 */
#include "plugins/mcp/view.hpp"

#include <algorithm>
#include <tuple>

#include "kelo_core/plugins/prefs/mcp_queue.hpp"
#include "plugins/mcp/write_scope.hpp"

namespace kelo_core::plugins::mcp::view {

namespace {

using protocol::prefs::McpWriteRequest;
using protocol::prefs::mcp::McpRequestKind;
using protocol::prefs::mcp::McpScopeModel;

std::vector<std::string> catalog_verbs() { return {TOOL_CATALOG.begin(), TOOL_CATALOG.end()}; }

// The request could be accepted as it stands: a read request would open a
// folder, a write request's folder is one the connection can read.
bool still_acceptable(const McpWriteRequest& r, const McpConnections& grants, const std::vector<std::string>& quiet) {
  // An unknown connection leaves the grant null, and the accept functions receive that null. A
  // write request counts only when the answer is exactly Covered; a connection without a read
  // scope passes false for the folder's coverage.
  const auto it = grants.find(r.connection);
  const McpConnectionGrant* grant = it == grants.end() ? nullptr : &it->second;
  if (r.kind == McpRequestKind::Read) return queue::accept_read_target(grant, r.folder, quiet).has_value();
  const auto read = scope::resolve_scope_with_quiet(grants, r.connection, quiet);
  return queue::accept_target(grant, r.folder, read && read->covers_folder(r.folder)) == queue::AcceptTarget::Covered;
}

// Starting from array() makes an empty list come out as [] and not as null, which a
// default-constructed value would give.
nlohmann::ordered_json texts(const std::vector<std::string>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The to_json overloads must be declared before this template. McpToolSwitchView lives in the
// tools namespace, so argument-dependent lookup would not search this one for its overload.
template <class T>
nlohmann::ordered_json rows(const std::vector<T>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& v : list) out.push_back(to_json(v));
  return out;
}

}  // namespace

// The basis holds a reference to the records, not a copy, so the records must outlive it. Passing
// no archived folders in the second call is what keeps them in the wider set.
FolderBasis folder_basis(const PrefsView& prefs, const RecordMap& records) {
  return {records, scope::existing_folders(records, prefs.deliberate_folders, prefs.archived_folders),
          scope::existing_folders(records, prefs.deliberate_folders, {}), scope::quiet_folders(prefs)};
}

// No grant exists yet, so an Exclude scope is filled by hand and asked the same questions as a
// real one. The exclusions are a set: a folder that is both typed and quiet is listed and counted
// once. Exclusions are matched against all folders, but the readable ones are drawn from the live
// set.
McpGrantPreview grant_preview(const PrefsView& prefs, const RecordMap& records,
                              const std::vector<std::string>& excluded) {
  const auto basis = folder_basis(prefs, records);
  scope::ConnectionScope previewed;
  previewed.model = McpScopeModel::Exclude;
  for (auto& key : scope::hit_keys(excluded, basis.all)) previewed.exclusions.insert(std::move(key));
  for (auto& key : scope::hit_keys(basis.quiet, basis.all)) previewed.exclusions.insert(std::move(key));
  McpGrantPreview out;
  out.note_count = previewed.note_count(records);
  out.folders = previewed.covered_folders(basis.live);
  out.folder_count = out.folders.size();
  out.excluded_folders.assign(previewed.exclusions.begin(), previewed.exclusions.end());
  out.excluded_count = out.excluded_folders.size();
  return out;
}

McpConnectionView connection_view(std::string_view name, const McpConnectionGrant& grant,
                                  const McpConnections& grants, const FolderBasis& basis) {
  const auto read = scope::resolve_scope_with_quiet(grants, name, basis.quiet);
  const auto write = write_scope::resolve_write_scope(grants, name);
  McpConnectionView out;
  out.name = std::string(name);
  out.legacy = read && read->model == McpScopeModel::Folders;
  if (read) out.excluded_folders.assign(read->exclusions.begin(), read->exclusions.end());
  // Checked against the set that includes archived folders, so an exclusion whose folder is merely
  // archived is not reported as stale.
  out.stale_excluded_folders = scope::keys_without_hits(out.excluded_folders, basis.all);
  // A write folder is shown only while the connection can also read it. If the grant names A and B
  // for writing and B has since become quiet, only A is listed.
  for (const auto& w : write.write_folders)
    if (write.covers_key(w) && read && read->covers_key(w)) out.write_folders.push_back(w);
  if (out.legacy) out.legacy_folders = grant.folders;
  out.approved_at = grant.approved_at;
  out.last_used_at = grant.last_used_at;
  // Legacy connections, and those with no read scope, keep both counts at 0.
  if (read && !out.legacy) {
    out.note_count = read->note_count(basis.records);
    out.folder_count = read->readable_folder_count(basis.live);
  }
  out.tools = tools::connection_switch_rows(catalog_verbs(), read ? read->disabled_verbs : std::vector<std::string>{});
  return out;
}

McpExternalAccessView external_access_view(const PrefsView& prefs, const RecordMap& records) {
  const auto basis = folder_basis(prefs, records);
  // The read budget is never assigned below; its member defaults supply 300 notes per 900 seconds.
  McpExternalAccessView out;
  for (const auto& [name, grant] : prefs.mcp_connections)
    out.connections.push_back(connection_view(name, grant, prefs.mcp_connections, basis));

  // Pointers into the preferences avoid copying requests while sorting; they stay valid because
  // the preferences are not changed during the call.
  std::vector<const McpWriteRequest*> kept;
  for (const auto& r : prefs.mcp_write_requests)
    if (still_acceptable(r, prefs.mcp_connections, basis.quiet)) kept.push_back(&r);
  // Newest first, ties by connection, folder, then verb, all ascending. Times 100, 200, 200 from
  // connections a, c, b come out as b, c, a. Requests equal in all four keep their stored order.
  std::stable_sort(kept.begin(), kept.end(), [](const McpWriteRequest* a, const McpWriteRequest* b) {
    if (a->requested_at != b->requested_at) return a->requested_at > b->requested_at;
    return std::tie(a->connection, a->folder, a->verb) < std::tie(b->connection, b->folder, b->verb);
  });
  // The braces fill McpWriteRequestView by position. Most fields are strings, so reordering them
  // in the struct would still compile and put values under the wrong keys.
  for (const auto* r : kept)
    out.write_requests.push_back({r->connection, r->folder, r->requested_at, r->summary, r->verb,
                                  std::string(protocol::prefs::mcp::request_kind_name(r->kind))});

  out.folders.assign(basis.live.begin(), basis.live.end());
  out.note_count = static_cast<std::uint64_t>(
      std::count_if(records.begin(), records.end(), [](const auto& entry) { return scope::is_visible(entry.second); }));
  out.tool_catalog = tools::external_access_switch_rows(catalog_verbs());
  return out;
}

nlohmann::ordered_json to_json(const McpGrantPreview& v) {
  nlohmann::ordered_json j;
  j["noteCount"] = v.note_count;
  j["folderCount"] = v.folder_count;
  j["excludedCount"] = v.excluded_count;
  j["excludedFolders"] = texts(v.excluded_folders);
  j["folders"] = texts(v.folders);
  return j;
}

nlohmann::ordered_json to_json(const McpToolSwitchView& v) {
  nlohmann::ordered_json j;
  j["verb"] = v.verb;
  j["enabled"] = v.enabled;
  j["availableInBuild"] = v.available_in_build;
  j["isWrite"] = v.is_write;
  return j;
}

nlohmann::ordered_json to_json(const McpConnectionView& v) {
  nlohmann::ordered_json j;
  j["name"] = v.name;
  j["legacy"] = v.legacy;
  j["legacyFolders"] = texts(v.legacy_folders);
  j["excludedFolders"] = texts(v.excluded_folders);
  j["staleExcludedFolders"] = texts(v.stale_excluded_folders);
  j["writeFolders"] = texts(v.write_folders);
  j["approvedAt"] = v.approved_at;
  // The key is written even when there is no last use, with null as its value.
  j["lastUsedAt"] = v.last_used_at ? nlohmann::ordered_json(*v.last_used_at) : nlohmann::ordered_json(nullptr);
  j["noteCount"] = v.note_count;
  j["folderCount"] = v.folder_count;
  j["tools"] = rows(v.tools);
  return j;
}

nlohmann::ordered_json to_json(const McpWriteRequestView& v) {
  nlohmann::ordered_json j;
  j["connection"] = v.connection;
  j["folder"] = v.folder;
  j["requestedAt"] = v.requested_at;
  j["summary"] = v.summary;
  j["verb"] = v.verb;
  j["kind"] = v.kind;
  return j;
}

nlohmann::ordered_json to_json(const McpReadBudgetView& v) {
  nlohmann::ordered_json j;
  j["notesPerWindow"] = v.notes_per_window;
  j["windowSeconds"] = v.window_seconds;
  return j;
}

nlohmann::ordered_json to_json(const McpExternalAccessView& v) {
  nlohmann::ordered_json j;
  j["connections"] = rows(v.connections);
  j["folders"] = texts(v.folders);
  j["noteCount"] = v.note_count;
  j["writeRequests"] = rows(v.write_requests);
  j["readBudget"] = to_json(v.read_budget);
  j["toolCatalog"] = rows(v.tool_catalog);
  return j;
}

}  // namespace kelo_core::plugins::mcp::view
