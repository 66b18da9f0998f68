// The MCP access requests a connection files: queued in the preference
// record for the user to answer.
#pragma once

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::mcp_grants {

WriteResult<bool> enqueue_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder, std::string_view verb);

WriteResult<bool> enqueue_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, std::string_view verb,
                                                      std::string_view summary);

}  // namespace kelo_core::plugins::prefs::mcp_grants
