// The model server's reply bodies: the one string of /api/generate's or /api/chat's answer, read in one
// bounded pass without building the document.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelo_core/local_inference.hpp"

namespace kelo_core::inference {

namespace {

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

}  // namespace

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

}  // namespace kelo_core::inference
