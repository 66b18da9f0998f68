// The loopback model-server engine: one plain HTTP/1.1 POST per call to a server on this machine, read
// through a cancellable stream. Loopback needs no proxy gate: nothing here can leave the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    return kelo::err(EngineError::Unreachable);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kelo::err(EngineError::Unreachable);
  const auto fail = [fd](EngineError e) {
    ::close(fd);
    return kelo::err(e);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == ECONNREFUSED) return fail(EngineError::Refused);
    if (errno != EINPROGRESS) return fail(EngineError::Unreachable);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(wait.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) return fail(EngineError::Timeout);
    if (r < 0) return fail(EngineError::Unreachable);
    int so = 0;
    socklen_t so_len = sizeof so;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &so_len) != 0) return fail(EngineError::Unreachable);
    if (so == ECONNREFUSED) return fail(EngineError::Refused);
    if (so == ETIMEDOUT) return fail(EngineError::Timeout);
    if (so != 0) return fail(EngineError::Unreachable);
  }
  // Blocking from here on: the stream's socket time-outs are its tick.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(EngineError::Unreachable);
  return Connected{fd};
}

// Reads the one string at outer (or outer.inner) of a reply object without building the document: a reply
// is up to 8 MiB, nearly all of it that one string. Strict JSON over UTF-8 (a leading byte-order mark is
// allowed), one pass with no recursion: each open container costs one byte of a stack. The outer member
// must appear once; of repeated inner members the last string read counts, and a container there fails.
class ReplyReader {
 public:
  ReplyReader(std::string_view body, std::string_view outer, std::string_view inner)
      : p_(reinterpret_cast<const unsigned char*>(body.data())), end_(p_ + body.size()), outer_(outer),
        inner_(inner) {}

  std::optional<std::string> read() {
    if (!document() || outer_seen_ != 1 || wrong_type_ || !found_) return std::nullopt;
    return std::move(found_);
  }

 private:
  enum Container : unsigned char { kArray, kObject, kOuterObject };

  bool document() {
    if (end_ - p_ >= 1 && p_[0] == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    space();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    open_.push_back(kObject);
    bool fresh = true;  // just inside '{' or '[': a closer may come, a comma may not
    for (;;) {
      space();
      if (p_ == end_) return false;
      const Container top = static_cast<Container>(open_.back());
      if (*p_ == (top == kArray ? ']' : '}')) {
        ++p_;
        open_.pop_back();
        if (open_.empty()) break;
        fresh = false;
        continue;
      }
      if (!fresh) {
        if (*p_ != ',') return false;
        ++p_;
        space();
      }
      fresh = false;
      if (top != kArray && !member_key()) return false;
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          if (at_target()) wrong_type_ = true;
          ++p_;
          open_.push_back(open_.size() == 1 && key1_is_outer_ ? kOuterObject : kObject);
          fresh = true;
          break;
        case '[':
          if (at_target()) wrong_type_ = true;
          ++p_;
          open_.push_back(kArray);
          fresh = true;
          break;
        case '"':
          ++p_;
          if (at_target()) {
            found_.emplace();
            found_->reserve(raw_length());
            if (!string_body(&*found_)) return false;
            wrong_type_ = false;
          } else if (!string_body(nullptr)) {
            return false;
          }
          break;
        default:
          if (!scalar()) return false;
          if (at_target() && !found_) wrong_type_ = true;
      }
    }
    space();
    return p_ == end_;
  }

  // The value about to be read sits where the wanted string is.
  bool at_target() const {
    if (inner_.empty()) return open_.size() == 1 && key1_is_outer_;
    return open_.size() == 2 && open_.back() == kOuterObject && key2_is_inner_;
  }

  // `"key" :` with the space around it; only the two top levels' keys are kept to compare.
  bool member_key() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const std::size_t depth = open_.size();
    if (depth == 1 || (depth == 2 && !inner_.empty())) {
      key_.clear();
      if (!string_body(&key_)) return false;
      if (depth == 1) {
        key1_is_outer_ = key_ == outer_;
        if (key1_is_outer_) ++outer_seen_;
      } else {
        key2_is_inner_ = key_ == inner_;
      }
    } else if (!string_body(nullptr)) {
      return false;
    }
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    space();
    return true;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The first byte at or after p that is a quote, a backslash, a control byte or not ASCII.
  static const unsigned char* plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed: below 0x20 holds the control bytes and every byte from 0x80 up.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    return p;
  }

  // Bytes from p to the string's closing quote (or to the end): what the decoded text can take at most.
  std::size_t raw_length() const {
    const unsigned char* p = p_;
    while (p != end_) {
      p = plain_run(p, end_);
      if (p == end_ || *p == '"') break;
      p += (*p == '\\' && end_ - p >= 2) ? 2 : 1;
    }
    return static_cast<std::size_t>(p - p_);
  }

  // The well-formed UTF-8 sequence at p (lead byte 0x80 or above): its length, 0 if there is none.
  static std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return 0;
    }
    if (static_cast<std::size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= c - '0';
      else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After the opening quote: checks (and appends to out, when given) up to and past the closing quote.
  // Runs of plain bytes are appended whole.
  bool string_body(std::string* out) {
    const unsigned char* run = p_;
    const auto flush = [&] {
      if (out && p_ != run) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    };
    for (;;) {
      p_ = plain_run(p_, end_);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      flush();  // a backslash
      if (++p_ == end_) return false;
      char plain = 0;
      switch (*p_++) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          run = p_;
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
      run = p_;
    }
  }

  // A literal or a number. A number is refused where its value overflows a double, as a parse that reads
  // it as one would.
  bool scalar() {
    const auto literal = [this](std::string_view word) {
      if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
      p_ += word.size();
      return true;
    };
    switch (*p_) {
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool number() {
    const auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    const unsigned char* int_begin = p_;
    if (!digit()) return false;
    if (*p_ == '0') ++p_;
    else
      while (digit()) ++p_;
    const unsigned char* int_end = p_;
    const unsigned char* frac_begin = p_;
    const unsigned char* frac_end = p_;
    if (p_ != end_ && *p_ == '.') {
      frac_begin = ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      frac_end = p_;
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (!digit()) return false;
      for (; digit(); ++p_)
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      if (negative) exponent = -exponent;
    }
    // The value is 0.d1d2... x 10^k with d1 its first nonzero digit; only k == 309 can be either side of
    // the largest double.
    const unsigned char* first = int_begin;
    while (first != int_end && *first == '0') ++first;
    std::int64_t k;
    const bool in_integer_part = first != int_end;
    if (in_integer_part) {
      k = int_end - first;
    } else {
      first = frac_begin;
      while (first != frac_end && *first == '0') ++first;
      if (first == frac_end) return true;  // zero
      k = -(first - frac_begin);
    }
    k += exponent;
    if (k <= 308) return true;
    if (k >= 310) return false;
    // The edge, 2^1024 - 2^970 (from there up a double rounds to infinity), is a whole number of 309
    // digits: the whole part alone decides.
    std::string digits;
    const auto take = [&](const unsigned char* from, const unsigned char* to) {
      for (; from != to && digits.size() < 309; ++from) digits.push_back(static_cast<char>(*from));
    };
    if (in_integer_part) {
      take(first, int_end);
      take(frac_begin, frac_end);
    } else {
      take(first, frac_end);
    }
    // An integer mantissa and an exponent: no decimal point, so the locale has no say.
    digits += "e" + std::to_string(309 - static_cast<std::int64_t>(digits.size()));
    return std::isfinite(std::strtod(digits.c_str(), nullptr));
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string_view outer_, inner_;
  std::vector<unsigned char> open_;
  std::string key_;
  std::optional<std::string> found_;
  int outer_seen_ = 0;
  bool key1_is_outer_ = false;
  bool key2_is_inner_ = false;
  bool wrong_type_ = false;
};

std::optional<std::string> string_member(std::string_view body, std::string_view outer, std::string_view inner) {
  return ReplyReader(body, outer, inner).read();
}

// The request in the shared codec's order. The shared encoder writes a Host without a port; a model
// server's Host names it, so the few fixed lines are written here. Nothing of the path or authority can end
// a line: both come from our own validated endpoint and constants.
kelo::SecretBytes request_bytes(std::string_view path, const std::string& authority, const std::string& body) {
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + authority +
                     "\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  kelo::SecretBytes out;
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class ConfiguredOllamaEngine final : public Engine {
 public:
  ConfiguredOllamaEngine(std::filesystem::path file, DefaultCancel default_cancel, OllamaOptions options)
      : file_(std::move(file)), default_cancel_(std::move(default_cancel)), options_(std::move(options)) {}

  EngineResult<std::string> infer(std::string_view prompt) override { return infer_with(prompt, own_check()); }
  EngineResult<std::string> infer_bounded(std::string_view prompt, std::size_t) override {
    return infer_with(prompt, own_check());
  }
  EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t>,
                                              const CancelCheck& cancel) override {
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
  CancelCheck own_check() const { return default_cancel_ ? default_cancel_() : never_cancelled(); }

  EngineResult<OllamaEngine> resolve(CancelCheck cancel) const {
    const auto endpoint = endpoint_config::read_endpoint(file_);
    if (!endpoint || !*endpoint || (*endpoint)->model.empty()) return kelo::err(EngineError::NotReady);
    return OllamaEngine((*endpoint)->host, (*endpoint)->port, (*endpoint)->model, std::move(cancel), options_);
  }
  EngineResult<std::string> infer_with(std::string_view prompt, CancelCheck cancel) const {
    auto engine = resolve(std::move(cancel));
    if (!engine) return kelo::err(engine.error());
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
  body["prompt"] = chatml::sanitize_chatml(prompt);
  body["stream"] = false;
  return body.dump();
}

std::string ollama_chat_body(std::string_view model, std::string_view system, std::span<const ChatMessage> messages) {
  nlohmann::json list = nlohmann::json::array();
  // The system text travels as the caller wrote it: a caller that puts outside text there sanitises it.
  list.push_back({{"content", std::string(system)}, {"role", "system"}});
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
  if (!cancel_) cancel_ = never_cancelled();
}

std::string OllamaEngine::authority() const {
  return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

EngineResult<std::string> OllamaEngine::post_json(std::string_view path, const std::string& body) const {
  const auto request = request_bytes(path, authority(), body);
  auto connected = connect_loopback(host_, port_, options_.connect_timeout);
  if (!connected) return kelo::err(connected.error());
  auto stream = std::make_unique<CancellableStream>(connected->fd, cancel_, options_.idle, options_.socket_tick,
                                                    options_.clock);
  const CancellableStream* under = stream.get();
  if (!stream->ticks_ok()) return kelo::err(EngineError::Unreachable);
  if (!stream->write_all(std::span<const std::uint8_t>(request.data(), request.size()))) {
    return kelo::err(raised(cancel_) ? EngineError::Deferred : EngineError::Unreachable);
  }
  http::BufferedStream in(std::move(stream));
  auto response = http::codec::read_http_response(in, false, options_.body_cap);
  if (!response) {
    if (raised(cancel_)) return kelo::err(EngineError::Deferred);
    // Only a server silent past the idle deadline is late; one that answered bytes no reply can be, more
    // than any reply may be, or closed the connection mid-answer gave an unusable answer.
    if (under->last_fault() == StreamFault::IdleDeadline) return kelo::err(EngineError::Timeout);
    return kelo::err(EngineError::InferenceFailed);
  }
  if (response->response.status != 200) return kelo::err(EngineError::InferenceFailed);
  const auto& bytes = response->response.body;
  return std::string(bytes.begin(), bytes.end());
}

EngineResult<std::string> ollama_generate_reply(std::string_view body) {
  auto text = string_member(body, "response", "");
  if (!text) return kelo::err(EngineError::InferenceFailed);
  return std::move(*text);
}

EngineResult<std::string> ollama_chat_reply(std::string_view body) {
  auto text = string_member(body, "message", "content");
  if (!text) return kelo::err(EngineError::InferenceFailed);
  return std::move(*text);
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
  if (!text->empty() && on_text) (void)on_text(*text);
  return std::move(*text);
}

std::shared_ptr<Engine> make_configured_ollama_engine(std::filesystem::path endpoint_file, DefaultCancel default_cancel,
                                                      OllamaOptions options) {
  return std::make_shared<ConfiguredOllamaEngine>(std::move(endpoint_file), std::move(default_cancel),
                                                  std::move(options));
}

}  // namespace kelo_core::inference
