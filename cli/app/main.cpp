#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

// 0, or the errno of the write that failed (a write that takes nothing
// counts as a full device).
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto dir = cli::door_directory();
  cli::Io io;
  // A frame holds at most 16 MiB, and the request wraps the text.
  io.read_stdin = [] { return cli::read_all_stdin((std::size_t{16} << 20) - 4096); };
  bool wrote = false;
  io.out = [&](std::string_view s) {
    wrote = true;
    return write_all(STDOUT_FILENO, s);
  };
  io.finish_out = [&] {
    // Some file systems report a failed write only when the file closes. A
    // standard output closed from the start is an error only once written to.
    if (::close(STDOUT_FILENO) != 0 && (errno != EBADF || wrote) && errno != EINTR) return errno;
    return 0;
  };
  io.err = [](std::string_view s) { (void)write_all(STDERR_FILENO, s); };
  io.absolute = [](std::string_view p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::string(p)), ec);
    return ec ? std::string(p) : abs.lexically_normal().string();
  };
  io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  io.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
  return cli::run(
      args, [&](const nlohmann::json& request, cli::Step step) { return cli::exchange(dir, request, step); }, io);
}
