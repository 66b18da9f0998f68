// The settings' picture of MCP access: what a grant about to be approved
// would expose, and what every approved connection can read and write now.
// The numbers come from the same scope rules the tool calls obey, so the
// screen shows exactly what a connection would get.
//
// The records keep the declared order of their keys (the one exception to
// the key-sorted MCP records).
//
// Thread safety: pure functions over what they are given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/mcp/scope.hpp"
#include "plugins/mcp/tools.hpp"

namespace kelo_core::plugins::mcp::view {

using protocol::prefs::PrefsView;
using scope::McpConnectionGrant;
using scope::McpConnections;
using scope::RecordMap;
using tools::McpToolSwitchView;

// The tools the views list, note_move before note_edit (unlike the wire
// order); the rows leave vault_state out.
inline constexpr std::array<std::string_view, 13> TOOL_CATALOG = {
    "note_search", "note_read",   "vault_list",      "vault_state",     "note_create",   "note_append", "note_set_field",
    "note_move",   "note_edit",   "attachment_list", "attachment_read", "calendar_read", "view_list"};

// Every connection's read budget, as the ledger enforces it.
inline constexpr std::uint32_t kNotesPerWindow = 300;
inline constexpr std::uint64_t kWindowSeconds = 900;

struct McpGrantPreview {
  std::uint64_t note_count = 0;
  std::uint64_t folder_count = 0;
  std::uint64_t excluded_count = 0;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> folders;
  friend bool operator==(const McpGrantPreview&, const McpGrantPreview&) = default;
};

struct McpConnectionView {
  std::string name;
  bool legacy = false;
  std::vector<std::string> legacy_folders;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> stale_excluded_folders;
  std::vector<std::string> write_folders;
  std::uint64_t approved_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::uint64_t note_count = 0;
  std::uint64_t folder_count = 0;
  std::vector<McpToolSwitchView> tools;
  friend bool operator==(const McpConnectionView&, const McpConnectionView&) = default;
};

struct McpWriteRequestView {
  std::string connection;
  std::string folder;
  std::uint64_t requested_at = 0;
  std::string summary;
  std::string verb;
  std::string kind;  // "read" or "write"
  friend bool operator==(const McpWriteRequestView&, const McpWriteRequestView&) = default;
};

struct McpReadBudgetView {
  std::uint32_t notes_per_window = kNotesPerWindow;
  std::uint64_t window_seconds = kWindowSeconds;
  friend bool operator==(const McpReadBudgetView&, const McpReadBudgetView&) = default;
};

struct McpExternalAccessView {
  std::vector<McpConnectionView> connections;
  std::vector<std::string> folders;
  std::uint64_t note_count = 0;
  std::vector<McpWriteRequestView> write_requests;
  McpReadBudgetView read_budget;
  std::vector<McpToolSwitchView> tool_catalog;
  friend bool operator==(const McpExternalAccessView&, const McpExternalAccessView&) = default;
};

// What the views of one command share, computed once.
struct FolderBasis {
  const RecordMap& records;
  // The existing folders without the archived ones, and with them.
  std::set<std::string> live;
  std::set<std::string> all;
  std::vector<std::string> quiet;
};
FolderBasis folder_basis(const PrefsView& prefs, const RecordMap& records);

// A grant excluding the typed folders (and the quiet ones): the exclusions
// that hit an existing folder, archived ones included, and what stays
// readable. Typed folders that hit nothing are left out of the picture only;
// the grant itself keeps them.
McpGrantPreview grant_preview(const PrefsView& prefs, const RecordMap& records,
                              const std::vector<std::string>& excluded);

McpConnectionView connection_view(std::string_view name, const McpConnectionGrant& grant,
                                  const McpConnections& grants, const FolderBasis& basis);

// Every approved connection, the requests that could still be accepted
// (newest first), the live folders, the visible notes, the budget and the
// tool catalogue.
McpExternalAccessView external_access_view(const PrefsView& prefs, const RecordMap& records);

nlohmann::ordered_json to_json(const McpGrantPreview& v);
nlohmann::ordered_json to_json(const McpConnectionView& v);
nlohmann::ordered_json to_json(const McpWriteRequestView& v);
nlohmann::ordered_json to_json(const McpReadBudgetView& v);
nlohmann::ordered_json to_json(const McpExternalAccessView& v);
nlohmann::ordered_json to_json(const McpToolSwitchView& v);

}  // namespace kelo_core::plugins::mcp::view
