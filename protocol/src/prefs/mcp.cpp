// Placeholder codec of the MCP grants and requests: reads and writes the
// empty map and list only. The full codec replaces this file.
#include "protocol/prefs/mcp.hpp"

#include <nlohmann/json.hpp>

#include "protocol/prefs/scan.hpp"

namespace protocol::prefs::mcp {

void push_mcp_connections_map(TextBuffer& out, const McpConnections&) { out.append("{}"); }

void push_mcp_write_requests(TextBuffer& out, const std::vector<McpWriteRequest>&) {
  out.append("[]");
}

kelo::Result<McpConnections, DecodeError> parse_optional_mcp_connections_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto off = find_top_level_marker(text, cursor, marker);
  if (!off) return McpConnections{};
  std::size_t at = cursor + *off + marker.size();
  if (!text.substr(at).starts_with("{}")) return kelo::err(DecodeError{});
  cursor = at + 2;
  return McpConnections{};
}

kelo::Result<std::vector<McpWriteRequest>, DecodeError> parse_optional_mcp_write_requests_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto off = find_top_level_marker(text, cursor, marker);
  if (!off) return std::vector<McpWriteRequest>{};
  std::size_t at = cursor + *off + marker.size();
  if (!text.substr(at).starts_with("[]")) return kelo::err(DecodeError{});
  cursor = at + 2;
  return std::vector<McpWriteRequest>{};
}

void to_json(nlohmann::ordered_json& j, const McpConnectionGrant& g) {
  j = nlohmann::ordered_json::object();
  j["model"] = g.model == McpScopeModel::Exclude ? "exclude" : "folders";
  j["folders"] = g.folders;
  j["excluded_folders"] = g.excluded_folders;
  j["approved_at"] = g.approved_at;
  if (g.last_used_at) j["last_used_at"] = *g.last_used_at;
  else j["last_used_at"] = nullptr;
  j["write_folders"] = g.write_folders;
  j["disabled_verbs"] = g.disabled_verbs;
}

void to_json(nlohmann::ordered_json& j, const McpWriteRequest& r) {
  j = nlohmann::ordered_json::object();
  j["connection"] = r.connection;
  j["folder"] = r.folder;
  j["requested_at"] = r.requested_at;
  j["summary"] = r.summary;
  j["verb"] = r.verb;
  j["kind"] = r.kind == McpRequestKind::Read ? "read" : "write";
}

}  // namespace protocol::prefs::mcp
