// Tries what a parser taken over would try, before or after the parser
// process's own confinement: read a file, create one, open a TCP socket,
// reach a Unix socket (the session bus), run a program, make memory
// executable. Prints one "name=ok" or "name=<errno>" per line.
//   confine_probe confined|unconfined FILE NEW_FILE UNIX_ADDRESS
// UNIX_ADDRESS is a path, or "@name" for an abstract socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "helper.hpp"

namespace {

void report(const char* name, bool ok, int err) {
  if (ok) std::printf("%s=ok\n", name);
  else std::printf("%s=%d\n", name, err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  if (std::strcmp(argv[1], "confined") == 0 && !kelo_extract::confine()) return 3;

  int fd = ::open(argv[2], O_RDONLY);
  report("read_file", fd >= 0, errno);
  if (fd >= 0) ::close(fd);

  fd = ::open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0600);
  report("create_file", fd >= 0, errno);
  if (fd >= 0) ::close(fd);

  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  report("tcp_socket", fd >= 0, errno);
  if (fd >= 0) ::close(fd);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string where = argv[4];
  std::memcpy(addr.sun_path, where.data(), std::min(where.size(), sizeof addr.sun_path - 1));
  socklen_t len = sizeof addr;
  if (!where.empty() && where[0] == '@') {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  }
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool reached = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  report("unix_connect", reached, errno);
  if (fd >= 0) ::close(fd);

  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const env[] = {nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve("/bin/true", args, env);
    ::_exit(127);
  }
  int status = 0;
  const bool ran = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  report("run_program", ran, child > 0 ? (WIFEXITED(status) ? WEXITSTATUS(status) : -1) : errno);

  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool exec = page != MAP_FAILED && ::mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
  report("exec_memory", exec, errno);
  std::fflush(stdout);
  return 0;
}
