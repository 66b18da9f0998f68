// MCP connection grants and queued access requests of the preference record,
// and their canonical codec. The readers are strict scanners of the stored
// text (no whitespace, each member once, nothing unknown); the writers sort
// and normalise.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/record_error.hpp"
#include "protocol/prefs/scan.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs::mcp {

enum class McpScopeModel : std::uint8_t { Folders, Exclude };

struct McpConnectionGrant {
  McpScopeModel model = McpScopeModel::Folders;
  std::vector<std::string> folders;
  std::vector<std::string> excluded_folders;
  std::uint64_t approved_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
  friend bool operator==(const McpConnectionGrant&, const McpConnectionGrant&) = default;
};

enum class McpRequestKind : std::uint8_t { Write, Read };

struct McpWriteRequest {
  std::string connection;
  std::string folder;
  std::uint64_t requested_at = 0;
  std::string summary;
  std::string verb;
  McpRequestKind kind = McpRequestKind::Write;
  friend bool operator==(const McpWriteRequest&, const McpWriteRequest&) = default;
};

using McpConnections = std::map<std::string, McpConnectionGrant>;

// Append the canonical object of the grants / array of the requests.
void push_mcp_connections_map(TextBuffer& out, const McpConnections& grants);
void push_mcp_write_requests(TextBuffer& out, const std::vector<McpWriteRequest>& requests);

// Find the member `marker` (the key in quotes with its colon) at the top level
// of the record content from the shared cursor and read its value; a missing
// member is empty and leaves the cursor where it was.
kelo::Result<McpConnections, DecodeError> parse_optional_mcp_connections_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);
kelo::Result<std::vector<McpWriteRequest>, DecodeError> parse_optional_mcp_write_requests_field(
    std::string_view text, std::size_t& cursor, std::string_view marker);

// One grant / request object at the start of `text`, and the bytes it took
// (up to and including its closing brace); none when it is not valid.
std::optional<Parsed<McpConnectionGrant>> parse_mcp_connection_grant(std::string_view text);
std::optional<Parsed<McpWriteRequest>> parse_mcp_write_request(std::string_view text);

// The invariant the stored reader holds grants to: a folders-model grant has
// no excluded folders, write folders or disabled verbs; an exclude-model
// grant has no folders. The writer leaves out what does not belong to the
// model, so a grant that breaks it would lose data when stored: the commands
// that build grants check it first.
bool grant_satisfies_invariant(const McpConnectionGrant& grant) noexcept;

// "folders"/"exclude", "write"/"read".
std::string_view scope_model_name(McpScopeModel m) noexcept;
std::string_view request_kind_name(McpRequestKind k) noexcept;

// Record forms.
void to_json(nlohmann::ordered_json& j, const McpConnectionGrant& grant);
void to_json(nlohmann::ordered_json& j, const McpWriteRequest& request);

// The `kind` argument of the web UI: exactly "write" or "read".
kelo::Result<McpRequestKind, prefs::RecordError> request_kind_from_json(const nlohmann::json& j);

}  // namespace protocol::prefs::mcp
