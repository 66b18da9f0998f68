// The standard output of a shell command, for the tests that compare with
// what a system tool says.
#pragma once

#include <cstdio>
#include <string>

namespace command_output {

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace command_output
