/*
 * Makes 24-word recovery phrases from 256 bits of entropy and brings typed phrases into one
 * comparable form. Generation fills a secret buffer from a random source, appends a checksum byte
 * and looks up a word for every 11 bits. Typed text is decomposed by ICU, then lowercased and its
 * whitespace collapsed. Phrases and entropy are held in secret types throughout.
 */
#include "protocol/phrase.hpp"

#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "bip39_english.hpp"

namespace protocol::phrase {
namespace {

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at `s[i]` and its code point; malformed
// bytes count as one byte that is not whitespace.
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below stays
  // inside `s`.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: for n = 3 it is 0x0F, so E3 80 80 gives 3,
  // then 0xC0, then 0x3000.
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// NFKD through ICU. The phrase is a secret, so ICU's UTF-16 buffers are
// overwritten before they are released.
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
    struct Sink : icu::ByteSink {
      kelo::SecretString* out;
      // ICU may deliver the text in several pieces, hence append.
      void Append(const char* bytes, std::int32_t n) override { out->append({bytes, std::size_t(n)}); }
    } sink;
    sink.out = &out;
    dst.toUTF8(sink);
  } else {
    out = kelo::SecretString(text);
  }
  for (icu::UnicodeString* u : {&src, &dst}) {
    // The capacity is wiped, not just the length, and only after toUTF8 has read `dst`.
    // releaseBuffer(0) closes the buffer and leaves the string empty.
    const std::int32_t cap = u->getCapacity();
    char16_t* buf = u->getBuffer(cap);
    if (buf != nullptr) {
      sodium_memzero(buf, static_cast<std::size_t>(cap) * sizeof(char16_t));
      u->releaseBuffer(0);
    }
  }
  return out;
}

}  // namespace

std::span<const std::string_view, 2048> bip39_english_words() noexcept {
  return detail::kBip39English;
}

RecoveryPhrase RecoveryPhrase::from_entropy(std::span<const std::uint8_t, 32> entropy) {
  // 256 bits of entropy and the first 8 bits of their SHA-256: 264 bits,
  // read as 24 indexes of 11 bits, most significant first.
  kelo::SecretArray<33> bits;
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  kelo::SecretArray<32> digest;
  crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
  bits[32] = digest[0];

  RecoveryPhrase p;
  for (std::size_t w = 0; w < PHRASE_WORDS; ++w) {
    std::uint32_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      // Word 0 takes byte 0 and the top three bits of byte 1. Word 23 starts at bit 253, so it
      // takes the last three bits of entropy and the whole checksum byte. Eleven bits give at most
      // 2047, the last index of the list.
      const std::size_t bit = w * 11 + b;
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    p.words_[w] = kelo::SecretString(detail::kBip39English[index]);
  }
  return p;
}

kelo::SecretString RecoveryPhrase::join_normalized() const {
  kelo::SecretString out;
  std::size_t n = 0;
  // Counts a space for every word, one more than is written, so the reserved room suffices.
  for (const auto& w : words_) n += w.size() + 1;
  out.reserve(n);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(words_[i].view());
  }
  return out;
}

kelo::Result<RecoveryPhrase, ProtocolError> generate_recovery_phrase() {
  kelo_core::rng::OsRng rng;
  return generate_recovery_phrase(rng);
}

kelo::Result<RecoveryPhrase, ProtocolError> generate_recovery_phrase(
    kelo_core::rng::RandomSource& rng) {
  kelo::SecretArray<32> entropy;
  // A failed fill returns before any word is chosen, so no phrase comes from a partly filled
  // buffer.
  if (!rng.fill(entropy.span())) return kelo::err(ProtocolError::Csprng);
  return RecoveryPhrase::from_entropy(entropy.span());
}

// Decomposition comes first because it can yield ASCII: a fullwidth A becomes a plain one, which
// the loop then lowercases. Letters outside ASCII keep their case.
kelo::SecretString normalize_user_phrase(std::string_view text) {
  const kelo::SecretString decomposed = nfkd(text);
  const std::string_view s = decomposed.view();
  kelo::SecretString out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = next_char(s, i, cp);
    if (is_white_space(cp)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing whitespace vanish and runs shrink to one: "  Abandon \t ABLE " becomes "abandon
      // able".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      for (std::size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
      }
    }
    i += n;
  }
  return out;
}

}  // namespace protocol::phrase
