#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto dir = cli::door_directory();
  cli::Io io;
  // A frame holds at most 16 MiB, and the request wraps the text.
  io.read_stdin = [] { return cli::read_all_stdin((std::size_t{16} << 20) - 4096); };
  io.out = [](std::string_view s) { write_all(STDOUT_FILENO, s); };
  io.err = [](std::string_view s) { write_all(STDERR_FILENO, s); };
  io.absolute = [](std::string_view p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::string(p)), ec);
    return ec ? std::string(p) : abs.lexically_normal().string();
  };
  return cli::run(args, [&](const nlohmann::json& request) { return cli::exchange(dir, request); }, io);
}
