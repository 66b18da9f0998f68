// What an outside assistant, reaching the vault through a named MCP
// connection, may read and write on this device: the grants
// (`mcp_connections`), the queue of its access requests
// (`mcp_write_requests`), and the "prefs" commands and host writers that
// change them. Both records are device-local: no clock, no merge, no sync
// cycle scheduled.
//
// The rule every writer here keeps: no grant lets a connection write at or
// under a folder its own grant excludes or a quiet folder (hidden from AI or
// from the command line). The check runs on the record as read under the
// preference write mutex, so a folder made quiet by another writer just
// before cannot be granted for writing.
//
// Every change is adopted only while the record's canonical text stays within
// kGrantBudget bytes; otherwise the record is written back as read and the
// command answers false (or 0).
//
// Thread safety: every function may be called from any worker; writes are
// serialised by the preference write pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/prefs/error.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::prefs::mcp_grants {

using protocol::prefs::PrefsView;
using protocol::prefs::mcp::McpRequestKind;

template <class T>
using WriteResult = kelo::Result<T, PrefsWriteError>;

inline constexpr std::uint64_t kGrantBudget = 61440;

// The name in Unicode NFC, nothing trimmed; none when that is empty.
std::optional<std::string> normalize_connection_name(std::string_view name);

// The record's canonical text is at most kGrantBudget bytes.
bool mcp_grant_fits(const PrefsView& record);


// ---- access requests ------------------------------------------------------

// Queues a request in `root`; true when it is now queued. The time is taken
// before the write mutex, so queue order is by time, not arrival.
WriteResult<bool> enqueue_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     std::string_view verb, std::string_view summary,
                                                     McpRequestKind kind);
WriteResult<bool> enqueue_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, std::string_view verb,
                                                      std::string_view summary);
WriteResult<bool> enqueue_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder, std::string_view verb);

// "accept_mcp_write_request": true when the folder became a write folder.
WriteResult<bool> accept_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    std::string_view connection, std::string_view folder);
WriteResult<bool> accept_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder);
// "accept_mcp_read_request": true when the folder is no longer excluded.
WriteResult<bool> accept_mcp_read_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::string_view connection, std::string_view folder);
WriteResult<bool> accept_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                    std::string_view folder);

// "dismiss_mcp_write_request": true when a request was removed. Logs nothing.
WriteResult<bool> dismiss_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     McpRequestKind kind);
WriteResult<bool> dismiss_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, McpRequestKind kind);

// ---- grants ---------------------------------------------------------------

struct GrantRequest {
  std::string name;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
};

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
// "set_mcp_connection_grant": the two above.
WriteResult<bool> set_mcp_connection_grant_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    const GrantRequest& request);
WriteResult<bool> set_mcp_connection_grant_from_host(const CommandEnv& env, const GrantRequest& request);

// "revoke_mcp_connection": true when a grant was removed; the name's queued
// requests go either way.
WriteResult<bool> revoke_mcp_connection_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 std::string_view name);
WriteResult<bool> revoke_mcp_connection_from_host(const CommandEnv& env, std::string_view name);

// "rewrite_mcp_folder_paths": moves every excluded and write folder of every
// grant, and every request's folder, from `from` to `to`; returns how many
// entries moved. Equal keys answer 0 without touching a file. Write folders
// that land at or under an exclusion or a quiet folder are dropped.
WriteResult<std::uint64_t> rewrite_mcp_folder_paths_with_dir(const CommandEnv& env,
                                                             const std::filesystem::path& root,
                                                             std::string_view from, std::string_view to);
WriteResult<std::uint64_t> rewrite_mcp_folder_paths_from_host(const CommandEnv& env, std::string_view from,
                                                              std::string_view to);

}  // namespace kelo_core::plugins::prefs::mcp_grants
