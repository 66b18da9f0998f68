// The recovery phrase: 24 words of the BIP-39 English list (256 bits of
// entropy plus an 8-bit checksum), generated when a vault or person identity
// is created and typed back to recover. Typed phrases are only normalized,
// never checked against the list: a mistyped phrase simply derives a key
// that does not open the vault.
//
// Thread safety: pure functions; words are wiped when the phrase is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"

namespace protocol::phrase {

inline constexpr std::size_t PHRASE_WORDS = 24;

class RecoveryPhrase {
 public:
  // The BIP-39 English mnemonic of 32 bytes of entropy.
  static RecoveryPhrase from_entropy(std::span<const std::uint8_t, 32> entropy);

  const std::array<kelo::SecretString, PHRASE_WORDS>& words() const noexcept { return words_; }

  // The words in order, separated by single spaces.
  kelo::SecretString join_normalized() const;

 private:
  std::array<kelo::SecretString, PHRASE_WORDS> words_;
};

// 32 bytes from the random source (Csprng on failure); the entropy is wiped.
kelo::Result<RecoveryPhrase, ProtocolError> generate_recovery_phrase();
kelo::Result<RecoveryPhrase, ProtocolError> generate_recovery_phrase(
    kelo_core::rng::RandomSource& rng);

// NFKD, ASCII A-Z to a-z, split at runs of Unicode White_Space, rejoined by
// single spaces. Cannot fail; does not validate words.
kelo::SecretString normalize_user_phrase(std::string_view text);

// The 2048 words of the BIP-39 English list, in list order.
std::span<const std::string_view, 2048> bip39_english_words() noexcept;

}  // namespace protocol::phrase
