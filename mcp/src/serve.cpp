#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <deque>
#include <string>
#include <utility>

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

  // Whether next() has something to give without waiting for the client: a
  // buffered line, or input (or its end) already there. A client writes a
  // message as one line, so the rest of a begun line follows at once.
  bool ready() const {
    if (eof_ || std::memchr(buffer_ + at_, '\n', filled_ - at_) != nullptr) return true;
    pollfd p{fd_, POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0;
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

// The id of a request the client may cancel; none for a notification, a
// line that is no request, and "initialize", which the protocol does not let
// a client cancel.
std::optional<json> cancellable_id(std::string_view line) {
  if (!kelo::utf8::is_valid(line)) return std::nullopt;
  const auto message = protocol::parse(line);
  if (!message) return std::nullopt;
  const auto incoming = protocol::classify(*message);
  const auto* request = std::get_if<protocol::Request>(&incoming);
  if (request == nullptr || request->method == "initialize") return std::nullopt;
  return request->id;
}

// Whether the line is the client's notice that it no longer wants the answer
// to the request `id`.
bool cancels(std::string_view line, const json& id) {
  if (!kelo::utf8::is_valid(line)) return false;
  const auto message = protocol::parse(line);
  if (!message || !std::holds_alternative<protocol::Notification>(protocol::classify(*message))) return false;
  if (message->at("method") != "notifications/cancelled") return false;
  const auto params = message->find("params");
  if (params == message->end() || !params->is_object()) return false;
  const auto request_id = params->find("requestId");
  return request_id != params->end() && *request_id == id;
}

struct ReadLine {
  LineEnd end = LineEnd::Line;
  std::string text;
};

}  // namespace

int serve(int in_fd, int out_fd, Server& server) {
  LineReader reader(in_fd);
  // Lines read while a request was answered, served in their order next.
  std::deque<ReadLine> ahead;
  const auto cancelled = [&](const json& id) {
    for (const auto& l : ahead)
      if (l.end == LineEnd::Line && cancels(l.text, id)) return true;
    return false;
  };
  const auto read_ahead = [&] {
    while ((ahead.empty() || ahead.back().end == LineEnd::Line) && reader.ready()) {
      ReadLine l;
      l.end = reader.next(l.text);
      ahead.push_back(std::move(l));
    }
  };
  std::string line;
  while (true) {
    LineEnd end = LineEnd::Line;
    if (!ahead.empty()) {
      end = ahead.front().end;
      line = std::move(ahead.front().text);
      ahead.pop_front();
    } else {
      end = reader.next(line);
    }
    switch (end) {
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
    // A request the client cancelled is not answered: not started when the
    // notice came before it was, its answer dropped when the notice came
    // while it ran.
    const auto id = cancellable_id(line);
    if (id && cancelled(*id)) continue;
    std::optional<json> reply;
    if (!kelo::utf8::is_valid(line))
      reply = protocol::error_response(nullptr, -32700, "Parse error");
    else if (!is_blank(line))
      reply = server.handle(line);
    if (id && reply) {
      read_ahead();
      if (cancelled(*id)) continue;
    }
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
