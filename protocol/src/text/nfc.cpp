/*
 * Brings text to Unicode NFC with ICU, and tests whether it already is. nfc never reports an
 * error: text that is invalid UTF-8, too long for ICU's 32-bit length, or that ICU fails on comes
 * back unchanged, and is_nfc compares against that result.
 */
#include "protocol/text/nfc.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include "kelo/utf8.hpp"

namespace protocol {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

const icu::Normalizer2* nfc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

}  // namespace

std::string nfc(std::string_view text) {
  // ASCII is always in NFC; most stored settings are ASCII.
  if (is_ascii(text) || text.size() > static_cast<std::size_t>(INT32_MAX) || !kelo::utf8::is_valid(text))
    return std::string(text);
  const icu::Normalizer2* n = nfc_instance();
  if (n == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (n->isNormalized(src, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls do nothing when handed a failed status, so a failure in isNormalized must not carry
  // over into normalize.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(src, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool is_nfc(std::string_view text) {
  if (is_ascii(text)) return true;
  return nfc(text) == text;
}

}  // namespace protocol
