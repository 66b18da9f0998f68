/*
 * Runs the server until it finishes and exits with its status.
 */
#include "mcp/server.hpp"

int main() { return mcp::run_server(); }
