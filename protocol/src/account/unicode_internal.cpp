/*
 * Applies NFKD to UTF-8 text that may be secret and wipes the UTF-16 copies made on the way. ASCII
 * returns early; other text goes through ICU and reaches the result by way of a sink.
 */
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
  // Capacity, not length, so leftovers past the current end are cleared as well; releaseBuffer(0)
  // then leaves the string empty and usable.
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
    // Callers get no error: if ICU fails, the text comes back unnormalized.
    out = kelo::SecretString(text);
  }
  wipe(src);
  wipe(dst);
  return out;
}

}  // namespace protocol::detail
