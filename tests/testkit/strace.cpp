/*
 * Starts this program again under strace in a forked child, waits for it to end and then reads the
 * log that strace wrote, so the lines are complete. The variables are set in the child alone, and
 * the test process keeps its own environment.
 */
#include "testkit/strace.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testkit {

std::string strace_path() {
  for (const char* c : {"/usr/bin/strace", "/bin/strace"})
    if (::access(c, X_OK) == 0) return c;
  return {};
}

Trace trace_self(const std::string& gtest_filter,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& syscalls, const std::string& log_path) {
  Trace out;
  const std::string strace = strace_path();
  // Resolved here because /proc/self/exe would name strace itself in the process that strace
  // starts.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid < 0) return out;
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> args = {strace,   "-f",         "-qq", "-e", "trace=" + syscalls,
                                     "-o",     log_path,     self,  "--gtest_filter=" + gtest_filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the output streams are silenced; the trace goes to the -o file.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(strace.c_str(), argv.data());
    ::_exit(127);
  }
  if (::waitpid(pid, &out.status, 0) != pid) return out;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  return out;
}

}  // namespace testkit
