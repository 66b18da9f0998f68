// kelo-mcp: the MCP stdio server that relays tool calls to the running
// application through its command-line bridge.
#pragma once

namespace mcp {

// Serves one MCP client on standard input and output. Returns the exit status.
int run_server();

}  // namespace mcp
