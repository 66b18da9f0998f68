/*
 * Makes 24-word recovery phrases from 32 bytes of entropy and brings typed phrases to the same
 * form. Generation draws the entropy and hands it to from_entropy, which picks the words.
 * join_normalized and normalize_user_phrase both separate words by single spaces, so a correctly
 * retyped phrase matches the generated one; typed words are not checked against the list here.
 */
#include "protocol/account/phrase.hpp"

#include <sodium.h>

#include "account/bip39_english.hpp"
#include "account/unicode_internal.hpp"
#include "kelo/utf8.hpp"

namespace protocol::phrase {
using protocol::detail::nfkd;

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
      const std::size_t bit = w * 11 + b;
      // Word 0 takes byte 0 and the top 3 bits of byte 1; word 23 takes bits 253 to 263, the last
      // 3 entropy bits and the whole checksum. Eleven bits stay below 2048, so the lookup is in
      // range.
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    p.words_[w] = kelo::SecretString(detail::kBip39English[index]);
  }
  return p;
}

kelo::SecretString RecoveryPhrase::join_normalized() const {
  kelo::SecretString out;
  std::size_t n = 0;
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
  if (!rng.try_fill_bytes(entropy.span())) return kelo::err(ProtocolError::Csprng);
  return RecoveryPhrase::from_entropy(entropy.span());
}

kelo::SecretString normalize_user_phrase(std::string_view text) {
  const kelo::SecretString decomposed = nfkd(text);
  const std::string_view s = decomposed.view();
  kelo::SecretString out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n, valid] = kelo::utf8::decode_one(s.substr(i));
    if (kelo::utf8::is_white_space(cp)) {
      // A space is owed only once a word has been written and is added before the next one, so
      // leading and trailing whitespace vanish and runs shrink to one space.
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
