#include "mcp/server.hpp"

#include <cstdio>

namespace mcp {

int run_server() {
  // Until the command-line bridge exists there is no application to relay to.
  std::fputs("kelo-mcp: cannot reach the Kelo application: its command-line bridge is not available\n",
             stderr);
  return 1;
}

}  // namespace mcp
