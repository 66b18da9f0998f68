// The loopback model-server engine: one plain HTTP/1.1 POST per call to a server on this machine, read
// through a cancellable stream. Loopback needs no proxy gate: nothing here can leave the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "inference/cancellable_io.hpp"
#include "kelo_core/local_inference.hpp"

namespace kelo_core::inference {

namespace {

using cancellable_io::CancellableStream;
using cancellable_io::StreamFault;

struct Connected {
  int fd = -1;
};

// Loopback literals and "localhost" only (the endpoint file admits nothing else), so no resolver is asked.
EngineResult<Connected> connect_loopback(const std::string& host, std::uint16_t port, std::chrono::milliseconds wait) {
  // Large enough for either address family and zeroed, so fields not set below are zero. len
  // records how much of it the chosen family uses.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host == "::1") {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else if (host == "127.0.0.1" || host == "localhost") {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    // Any other spelling, even another 127.x address, is turned down before a socket exists.
    return kelo::err(EngineError::Unreachable);
  }
  // Non-blocking lets connect() return at once, so that poll() below can bound the wait.
  // Close-on-exec keeps the descriptor out of programs this process starts.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kelo::err(EngineError::Unreachable);
  // Once the socket exists, each error return goes through here so that the descriptor is closed.
  // On success it passes to the caller inside Connected.
  const auto fail = [fd](EngineError e) {
    ::close(fd);
    return kelo::err(e);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == ECONNREFUSED) return fail(EngineError::Refused);
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; other
    // errors are final.
    if (errno != EINPROGRESS) return fail(EngineError::Unreachable);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(wait.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) return fail(EngineError::Timeout);
    if (r < 0) return fail(EngineError::Unreachable);
    // A writable socket means only that the attempt has ended. SO_ERROR tells how: 0 is connected,
    // anything else is the errno a blocking connect would have given.
    int so = 0;
    socklen_t so_len = sizeof so;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &so_len) != 0) return fail(EngineError::Unreachable);
    if (so == ECONNREFUSED) return fail(EngineError::Refused);
    if (so == ETIMEDOUT) return fail(EngineError::Timeout);
    if (so != 0) return fail(EngineError::Unreachable);
  }
  // Blocking from here on: the stream's socket time-outs are its tick.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears the one flag and writes the others back as they were.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(EngineError::Unreachable);
  return Connected{fd};
}

// The request in the shared codec's order. The shared encoder writes a Host without a port; a model
// server's Host names it, so the few fixed lines are written here. Nothing of the path or authority can end
// a line: both come from our own validated endpoint and constants.
kelo::SecretBytes request_bytes(std::string_view path, const std::string& authority, const std::string& body) {
  // Content-Length counts the bytes of the body appended below, and the blank line ends the head.
  // Both must stay exact, or the server would misjudge where the body starts or stops.
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + authority +
                     "\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  kelo::SecretBytes out;
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Holds settings, not a connection. Each call reads the endpoint file again and builds a
// short-lived OllamaEngine from it, so an edited host, port or model takes effect on the next call
// without a restart.
class ConfiguredOllamaEngine final : public Engine {
 public:
  ConfiguredOllamaEngine(std::filesystem::path file, DefaultCancel default_cancel, OllamaOptions options)
      : file_(std::move(file)), default_cancel_(std::move(default_cancel)), options_(std::move(options)) {}

  EngineResult<std::string> infer(std::string_view prompt) override { return infer_with(prompt, own_check()); }
  // The limit is left unnamed because the request body built below has no field for it.
  EngineResult<std::string> infer_bounded(std::string_view prompt, std::size_t) override {
    return infer_with(prompt, own_check());
  }
  EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t>,
                                              const CancelCheck& cancel) override {
    // An empty check means the caller has no view on cancellation, so the engine's own default
    // applies instead.
    return infer_with(prompt, cancel ? cancel : own_check());
  }
  EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                           const TokenCallback& on_token) override {
    return chat_with(system, messages, on_token, own_check());
  }
  EngineResult<std::string> chat_streaming_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                       const TokenCallback& on_token,
                                                       const CancelCheck& cancel) override {
    return chat_with(system, messages, on_token, cancel ? cancel : own_check());
  }

 private:
  // The factory is asked once per call rather than at construction, so each call can receive a
  // check of its own.
  CancelCheck own_check() const { return default_cancel_ ? default_cancel_() : never_cancelled(); }

  EngineResult<OllamaEngine> resolve(CancelCheck cancel) const {
    const auto endpoint = endpoint_config::read_endpoint(file_);
    // Three cases share NotReady: the file could not be read, it yielded no endpoint, or the
    // endpoint names no model. The order matters, since each test makes the next dereference
    // valid.
    if (!endpoint || !*endpoint || (*endpoint)->model.empty()) return kelo::err(EngineError::NotReady);
    return OllamaEngine((*endpoint)->host, (*endpoint)->port, (*endpoint)->model, std::move(cancel), options_);
  }
  EngineResult<std::string> infer_with(std::string_view prompt, CancelCheck cancel) const {
    auto engine = resolve(std::move(cancel));
    if (!engine) return kelo::err(engine.error());
    // The engine is a local, which is enough because the whole exchange finishes before infer()
    // returns.
    return engine->infer(prompt);
  }
  EngineResult<std::string> chat_with(std::string_view system, std::span<const ChatMessage> messages,
                                      const TokenCallback& on_token, CancelCheck cancel) const {
    auto engine = resolve(std::move(cancel));
    if (!engine) return kelo::err(engine.error());
    return engine->chat_streaming(system, messages, on_token);
  }

  std::filesystem::path file_;
  DefaultCancel default_cancel_;
  OllamaOptions options_;
};

}  // namespace

std::string ollama_generate_body(std::string_view model, std::string_view prompt) {
  nlohmann::json body = nlohmann::json::object();  // keys sorted: model, prompt, stream
  body["model"] = std::string(model);
  // Prompt text may come from outside, so the chat markers are removed before it can pose as a
  // turn boundary.
  body["prompt"] = chatml::sanitize_chatml(prompt);
  // With streaming off the reply is a single JSON document, which post_json can hand back whole.
  body["stream"] = false;
  // dump() throws on strings that are not valid UTF-8, so the model name and prompt must be well
  // formed.
  return body.dump();
}

std::string ollama_chat_body(std::string_view model, std::string_view system, std::span<const ChatMessage> messages) {
  // The order of this array is the order of the conversation: the system entry first, then the
  // messages as given.
  nlohmann::json list = nlohmann::json::array();
  // The system text travels as the caller wrote it: a caller that puts outside text there sanitises it.
  list.push_back({{"content", std::string(system)}, {"role", "system"}});
  // Each message is cleaned on its own. A role other than Assistant is sent as "user".
  for (const auto& m : messages)
    list.push_back({{"content", chatml::sanitize_chatml(m.content)},
                    {"role", m.role == ChatRole::Assistant ? "assistant" : "user"}});
  nlohmann::json body = nlohmann::json::object();
  body["messages"] = std::move(list);
  body["model"] = std::string(model);
  body["stream"] = false;
  return body.dump();
}

OllamaEngine::OllamaEngine(std::string host, std::uint16_t port, std::string model, CancelCheck cancel,
                           OllamaOptions options)
    : host_(std::move(host)), port_(port), model_(std::move(model)), cancel_(std::move(cancel)),
      options_(std::move(options)) {
  // Keeps cancel_ non-empty for the stream and for the raised() tests in post_json.
  if (!cancel_) cancel_ = never_cancelled();
}

std::string OllamaEngine::authority() const {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the
  // port: "::1" with port 8080 gives "[::1]:8080", while "localhost" gives "localhost:8080".
  return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// One connection per call, used for a single request and reply. Success means a 200 status, and
// the value is the raw body, which the caller still has to parse.
EngineResult<std::string> OllamaEngine::post_json(std::string_view path, const std::string& body) const {
  const auto request = request_bytes(path, authority(), body);
  auto connected = connect_loopback(host_, port_, options_.connect_timeout);
  if (!connected) return kelo::err(connected.error());
  // The descriptor is handed to the stream here, and this function does not close it itself on any
  // later return.
  auto stream = std::make_unique<CancellableStream>(connected->fd, cancel_, options_.idle, options_.socket_tick,
                                                    options_.clock);
  // Kept because the stream is moved into the buffered reader below, yet its last fault is needed
  // after a failed read. The pointer stays valid while that reader lives, which is to the end of
  // this function.
  const CancellableStream* under = stream.get();
  // Tested before the first write: the socket now blocks, so the tick is what gives a waiting call
  // the chance to ask for cancellation.
  if (!stream->ticks_ok()) return kelo::err(EngineError::Unreachable);
  if (!stream->write_all(std::span<const std::uint8_t>(request.data(), request.size()))) {
    // A cancelled write and a broken one both come back as false, so the check itself is asked to
    // tell them apart.
    return kelo::err(raised(cancel_) ? EngineError::Deferred : EngineError::Unreachable);
  }
  http::BufferedStream in(std::move(stream));
  auto response = http::codec::read_http_response(in, false, options_.body_cap);
  if (!response) {
    // Cancellation is tested first, so a read the user ended is reported as Deferred and not as a
    // server fault.
    if (raised(cancel_)) return kelo::err(EngineError::Deferred);
    // Only a server silent past the idle deadline is late; one that answered bytes no reply can be, more
    // than any reply may be, or closed the connection mid-answer gave an unusable answer.
    if (under->last_fault() == StreamFault::IdleDeadline) return kelo::err(EngineError::Timeout);
    return kelo::err(EngineError::InferenceFailed);
  }
  // Other 2xx codes count as failures too, and the server's error body is not passed on.
  if (response->response.status != 200) return kelo::err(EngineError::InferenceFailed);
  const auto& bytes = response->response.body;
  return std::string(bytes.begin(), bytes.end());
}

EngineResult<std::string> OllamaEngine::infer(std::string_view prompt) const {
  const auto body = post_json("/api/generate", ollama_generate_body(model_, prompt));
  if (!body) return kelo::err(body.error());
  return ollama_generate_reply(*body);
}

EngineResult<std::string> OllamaEngine::chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                                       const TokenCallback& on_text) const {
  const auto body = post_json("/api/chat", ollama_chat_body(model_, system, messages));
  if (!body) return kelo::err(body.error());
  auto text = ollama_chat_reply(*body);
  if (!text) return kelo::err(text.error());
  // The callback gets the whole answer once, after parsing. An empty answer skips the callback but
  // is still returned as a success.
  if (!text->empty() && on_text) (void)on_text(*text);
  return std::move(*text);
}

std::shared_ptr<Engine> make_configured_ollama_engine(std::filesystem::path endpoint_file, DefaultCancel default_cancel,
                                                      OllamaOptions options) {
  // The endpoint file is not read here, so a missing one shows up as NotReady on the first call
  // and not at construction.
  return std::make_shared<ConfiguredOllamaEngine>(std::move(endpoint_file), std::move(default_cancel),
                                                  std::move(options));
}

}  // namespace kelo_core::inference
