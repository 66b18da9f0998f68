#include "account/unicode_internal.hpp"

#include <sodium.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace protocol::detail {
namespace {

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

struct SecretSink final : icu::ByteSink {
  explicit SecretSink(kelo::SecretString& o) : out(o) {}
  void Append(const char* bytes, std::int32_t n) override {
    out.append({bytes, static_cast<std::size_t>(n)});
  }
  kelo::SecretString& out;
};

void wipe(icu::UnicodeString& u) {
  const std::int32_t cap = u.getCapacity();
  char16_t* buf = u.getBuffer(cap);
  if (buf != nullptr) {
    sodium_memzero(buf, static_cast<std::size_t>(cap) * sizeof(char16_t));
    u.releaseBuffer(0);
  }
}

}  // namespace

kelo::SecretString nfkd(std::string_view text) {
  if (is_ascii(text)) return kelo::SecretString(text);  // NFKD leaves ASCII alone
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString dst;
  if (U_SUCCESS(status)) n->normalize(src, dst, status);
  kelo::SecretString out;
  if (U_SUCCESS(status)) {
    SecretSink sink(out);
    dst.toUTF8(sink);
  } else {
    out = kelo::SecretString(text);
  }
  wipe(src);
  wipe(dst);
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

}  // namespace protocol::detail
