// The queue of MCP access requests (`mcp_write_requests`): what a connection
// asked for and was not yet allowed. It holds at most kQueueCap requests in
// all; a full queue makes room only by evicting the oldest request of the
// connection that asks, so one connection can never push out another's.
//
// Folders are stored as canonical folder keys of the trimmed text, so two
// spellings of one folder make one request.
//
// Thread safety: pure functions; callers run them on the working copy of the
// preference record inside the write pipeline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::mcp::queue {

using protocol::prefs::McpConnectionGrant;
using protocol::prefs::McpWriteRequest;
using protocol::prefs::mcp::McpRequestKind;

inline constexpr std::size_t kQueueCap = 8;

// Queues `request`, replacing one of equal connection, folder, verb and kind.
// With kQueueCap or more left, the oldest request of the same connection (the
// first of equal times) goes; with none of that connection queued, the new
// request is refused (false). The queue ends sorted newest first, stable.
bool enqueue(std::vector<McpWriteRequest>& queue, McpWriteRequest request);

// Removes every request of that connection, folder key and kind, whatever
// its verb; the first removed, in queue order, or none.
std::optional<McpWriteRequest> take(std::vector<McpWriteRequest>& queue, std::string_view connection,
                                    std::string_view folder, McpRequestKind kind);

enum class AcceptTarget { NoGrant, FoldersModel, NotCovered, Covered };

// The class of a write request's target for the connection's grant (null:
// none), given whether its scope covers the folder.
AcceptTarget accept_target(const McpConnectionGrant* grant, std::string_view folder, bool covered);

enum class ReadRefusal { NoGrant, FoldersModel, Quiet, NotExcluded, ExcludedByAncestor };

// The grant's new excluded_folders once `folder` is no longer left out (byte
// order, without duplicates), or why a read request cannot be granted.
kelo::Result<std::vector<std::string>, ReadRefusal> accept_read_target(const McpConnectionGrant* grant,
                                                                       std::string_view folder,
                                                                       const std::vector<std::string>& quiet);

}  // namespace kelo_core::plugins::mcp::queue
