// Runs one test of the current test program again under strace, so a test can
// check the order of the system calls that make a write durable. The traced
// test is an ordinary test that skips unless its environment variable is set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testkit {

// The strace binary, or empty when it is not installed.
std::string strace_path();

struct Trace {
  int status = -1;                 // waitpid status of strace
  std::vector<std::string> lines;  // what strace wrote, one call a line
};

// Runs `strace -f -qq -e trace=<syscalls>` on this program limited to
// `gtest_filter`, with `env` set in the child. The log goes to `log_path`.
Trace trace_self(const std::string& gtest_filter,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& syscalls, const std::string& log_path);

}  // namespace testkit
