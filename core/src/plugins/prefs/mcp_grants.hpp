// The MCP grants and access requests on a resolved vault directory, the queueing of requests and the grant plan.
#pragma once

#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/prefs/mcp_grants.hpp"

namespace kelo_core::plugins::prefs::mcp_grants {

inline constexpr std::uint64_t kGrantBudget = 61440;

// The name in Unicode NFC, nothing trimmed; none when that is empty.
std::optional<std::string> normalize_connection_name(std::string_view name);

// The record's canonical text is at most kGrantBudget bytes.
bool mcp_grant_fits(const PrefsView& record);

// Queues a request in `root`; true when it is now queued. The time is taken
// before the write mutex, so queue order is by time, not arrival.
WriteResult<bool> enqueue_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     std::string_view verb, std::string_view summary,
                                                     McpRequestKind kind);

WriteResult<bool> touch_mcp_connection_last_used_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                         std::string_view connection);

WriteResult<bool> accept_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    std::string_view connection, std::string_view folder);
WriteResult<bool> accept_mcp_read_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::string_view connection, std::string_view folder);

WriteResult<bool> dismiss_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     McpRequestKind kind);

// A grant as the user asked for it, normalised: folders as distinct
// canonical keys, verbs trimmed and distinct, all in byte order.
struct GrantPlan {
  std::string name;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
  std::uint64_t approved_at = 0;
};

// InvalidValue for an empty name, or a write folder at or under one of the
// grant's own excluded folders. Reads no file.
WriteResult<GrantPlan> plan_mcp_connection_grant(const HostCtx& host, const GrantRequest& request);
// Stores the plan as the connection's "exclude" grant, keeping its
// last_used_at, and drops its requests for folders now writable; false when
// it does not fit. InvalidValue, nothing written, when a write folder lies at
// or under a quiet folder of the record as read under the write mutex.
WriteResult<bool> write_mcp_connection_grant(const CommandEnv& env, const std::filesystem::path& root,
                                             const GrantPlan& plan);
WriteResult<bool> set_mcp_connection_grant_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    const GrantRequest& request);

WriteResult<bool> revoke_mcp_connection_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 std::string_view name);

WriteResult<std::uint64_t> rewrite_mcp_folder_paths_with_dir(const CommandEnv& env,
                                                             const std::filesystem::path& root,
                                                             std::string_view from, std::string_view to);

}  // namespace kelo_core::plugins::prefs::mcp_grants
