/*
 * Checks recovery phrases in both directions: 32 bytes of entropy to 24 words, and text typed by a
 * user back to the normalized form. Fixed entropies are compared with known mnemonics, while a
 * randomly generated phrase is checked by rebuilding its bits and its SHA-256 checksum. The last
 * test types a phrase in upper case with mixed whitespace and expects exactly what join_normalized
 * gives, since both sides must yield the same bytes.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "kelo/hex.hpp"
#include "protocol/account/phrase.hpp"

namespace phrase_test {

using namespace protocol::phrase;
using protocol::ProtocolError;

namespace {

// A source that fails on every request, used to show that generation reports the failure instead
// of returning a phrase.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

// Position in the list, which is the 11-bit value the word encodes, or -1 for a word not in it.
int word_index(std::string_view w) {
  const auto words = bip39_english_words();
  const auto it = std::find(words.begin(), words.end(), w);
  return it == words.end() ? -1 : static_cast<int>(it - words.begin());
}

}  // namespace

// Mnemonics from python3-mnemonic (Mnemonic("english").to_mnemonic).
TEST(RecoveryPhrase, MatchesPythonMnemonic) {
  // The 256 entropy bits and 8 checksum bits are cut into 24 groups of 11, high bit first. Entropy
  // starting 7f 00 gives 01111111000 = 1016 for the first word, "lecture". The last word holds 3
  // entropy bits and the checksum, so for zero entropy it is the first hash byte, 0x66 = 102,
  // "art".
  const std::pair<const char*, const char*> cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "zoo vote"},
      {"7f00000000000000000000000000000000000000000000000000000000000000",
       "lecture abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon bulb"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "abandon amount liar amount expire adjust cage candy arch gather drum bullet absurd math "
       "era live bid rhythm alien crouch range attend journey unaware"},
  };
  for (auto [entropy_hex, words] : cases) {
    const auto entropy = *kelo::hex::decode_lower<32>(entropy_hex);
    const auto phrase = RecoveryPhrase::from_entropy(entropy);
    EXPECT_EQ(phrase.join_normalized().view(), words) << entropy_hex;
  }
}

TEST(RecoveryPhrase, WordListIsTheEnglishList) {
  const auto words = bip39_english_words();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // In a sorted list equal words are neighbours, so this rules out all duplicates and each word
  // has a single index.
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

TEST(RecoveryPhrase, GeneratedPhraseCarriesItsChecksum) {
  auto phrase = generate_recovery_phrase();
  ASSERT_TRUE(phrase.has_value());
  // Reassemble the 264 bits and check the last 8 against SHA-256 of the first 256.
  std::array<std::uint8_t, 33> bits{};
  // Runs on across words, because 11-bit groups don't line up with bytes. A first word of index 3
  // sets bits 9 and 10, so byte 1 becomes 0x40 | 0x20 = 0x60.
  std::size_t bit = 0;
  for (const auto& w : phrase->words()) {
    const int idx = word_index(w.view());
    // Has to stop the test before the shifts: -1 would set all eleven bits and hide the real cause
    // behind a checksum mismatch.
    ASSERT_GE(idx, 0) << "not a list word";
    for (int b = 10; b >= 0; --b, ++bit)
      if ((idx >> b) & 1) bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  std::uint8_t digest[32];
  SHA256(bits.data(), 32, digest);
  EXPECT_EQ(bits[32], digest[0]);
  const auto joined = phrase->join_normalized();
  EXPECT_EQ(std::count(joined.view().begin(), joined.view().end(), ' '), 23);

  FailingRng bad;
  EXPECT_EQ(generate_recovery_phrase(bad).error(), ProtocolError::Csprng);
}

TEST(RecoveryPhrase, NormalizingTypedText) {
  // Literals are split where a letter a to f follows an escape, since the compiler would otherwise
  // read it as part of the hex number, as in \x80 followed by "able".
  const std::pair<std::string, std::string> cases[] = {
      {"  Abandon\tABILITY\xe3\x80\x80" "able  ", "abandon ability able"},
      {"", ""},
      {" \t\n\r\xe3\x80\x80\xc2\x85\xe2\x80\xa8 ", ""},
      // Fullwidth letters become ASCII under NFKD, then lower case.
      {"\xef\xbc\xa1\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e zoo",
       "abandon zoo"},
      // É decomposes to E + U+0301 and the E is then lowered; letters
      // outside ASCII (Ω, ß) keep their case.
      {"\xc3\x89t\xc3\xa9  \xce\xa9\xc3\x9f", "e\xcc\x81t" "e\xcc\x81 \xce\xa9\xc3\x9f"},
      // NBSP, NEL, U+1680, U+2028/2029, U+202F, U+205F all separate words.
      {"a\xc2\xa0" "b\xc2\x85" "c\xe1\x9a\x80" "d\xe2\x80\xa9" "e\xe2\x80\xaf" "f\xe2\x81\x9f" "g",
       "a b c d e f g"},
      // Zero-width space is not White_Space and stays inside the word.
      {"ab\xe2\x80\x8b" "c", "ab\xe2\x80\x8b" "c"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalize_user_phrase(typed).view(), want) << typed;

  // A generated phrase typed in any case with any whitespace normalizes back.
  std::array<std::uint8_t, 32> entropy{};
  // Gives a phrase that isn't one word repeated: 0x42 sets bits 41 and 46, so the fourth word has
  // index 4 and the fifth index 256.
  entropy[5] = 0x42;
  const auto phrase = RecoveryPhrase::from_entropy(entropy);
  std::string typed = "\t";
  for (const auto& w : phrase.words()) {
    std::string up(w.view());
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Leaves an ideographic space, a space and a newline after each word, the last one included,
    // so runs must collapse to one space and the ends must be trimmed.
    typed += up + "\xe3\x80\x80 \n";
  }
  EXPECT_EQ(normalize_user_phrase(typed), phrase.join_normalized());
}

}  // namespace phrase_test
