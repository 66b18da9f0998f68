#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <string>

#include "kelo/utf8.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxLine = std::size_t{4} << 20;
constexpr std::size_t kBufferSize = 8192;

enum class LineEnd : std::uint8_t { Line, End, TooLong, Failed };

// Standard input through one buffer, a line at a time; a line is never held
// past the limit plus one byte, so an over-long one is known without reading
// the rest of it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  LineEnd next(std::string& line) {
    line.clear();
    while (true) {
      if (at_ == filled_) {
        if (eof_) return line.empty() ? LineEnd::End : LineEnd::Line;
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineEnd::Failed;
        if (n == 0) {
          eof_ = true;
          continue;
        }
        at_ = 0;
        filled_ = static_cast<std::size_t>(n);
      }
      const std::size_t room = kMaxLine + 1 - line.size();
      const std::size_t available = std::min(filled_ - at_, room);
      const auto* begin = buffer_ + at_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
      if (newline != nullptr) {
        line.append(begin, newline);
        at_ += static_cast<std::size_t>(newline - begin) + 1;
        return LineEnd::Line;
      }
      line.append(begin, available);
      at_ += available;
      if (line.size() > kMaxLine) return LineEnd::TooLong;
    }
  }

 private:
  int fd_;
  char buffer_[kBufferSize];
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  bool eof_ = false;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One reply, one line, written out before the next line is read.
bool write_reply(int fd, const json& reply) {
  std::string text;
  try {
    text = reply.dump();
  } catch (const json::exception&) {
    return false;
  }
  text.push_back('\n');
  return write_all(fd, text);
}

bool is_blank(std::string_view text) { return protocol::trim_unicode(text).empty(); }

}  // namespace

int serve(int in_fd, int out_fd, Server& server) {
  LineReader reader(in_fd);
  std::string line;
  while (true) {
    switch (reader.next(line)) {
      case LineEnd::End:
        return 0;
      case LineEnd::Failed:
        return 1;
      case LineEnd::TooLong:
        return write_reply(out_fd, protocol::error_response(nullptr, -32600, "Request exceeds the maximum frame size"))
                   ? 0
                   : 1;
      case LineEnd::Line:
        break;
    }
    std::optional<json> reply;
    if (!kelo::utf8::is_valid(line))
      reply = protocol::error_response(nullptr, -32700, "Parse error");
    else if (!is_blank(line))
      reply = server.handle(line);
    if (reply && !write_reply(out_fd, *reply)) return 1;
  }
}

int run_server() {
  // A client that hangs up makes the next write fail, which ends the run.
  std::signal(SIGPIPE, SIG_IGN);
  Server server = Server::with_transport(door::Transport::from_environment());
  return serve(STDIN_FILENO, STDOUT_FILENO, server);
}

}  // namespace mcp
