/*
 * Prints one fixed line on standard error and returns status 1.
 */
#include "clipper_host/host.hpp"

#include <cstdio>

namespace clipper_host {

int run_host() {
  std::fputs("kelo-clipper-host: cannot reach the Kelo application: its clipper socket is not available\n",
             stderr);
  return 1;
}

}  // namespace clipper_host
