/*
 * Turns 95 bits into a 20-symbol account number and reads a typed number back. Entropy, random
 * bytes and person ids are first reduced to one 95-bit integer, which is cut into 19 five-bit
 * symbols and closed by a check symbol. Parsing starts from text instead and recomputes that
 * symbol. Both ways end in the same helper, so hash and display text depend on the canonical
 * string alone.
 */
#include "protocol/account/account_number.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "account/unicode_internal.hpp"
#include "kelo/utf8.hpp"

namespace protocol::account_number {
namespace {

using u128 = unsigned __int128;

// Multiplication by x in GF(32) = GF(2)[x]/(x^5 + x^2 + 1).
constexpr std::uint8_t mul_x(std::uint8_t v) noexcept {
  // Takes v below 32. From 16 up, doubling sets bit 5 and the XOR clears it again: 16 gives 32 ^
  // 37 = 5.
  return v < 16 ? static_cast<std::uint8_t>(2 * v) : static_cast<std::uint8_t>((2 * v) ^ 37);
}

// The check symbol makes sum(s_i * x^(20 - i)) vanish over all 20 symbols.
std::uint8_t check_symbol(const std::array<std::uint8_t, 19>& s) noexcept {
  // Horner's rule: the loop and the final step leave s_i weighted by x^(19 - i). The 20 weights in
  // the full sum are distinct and non-zero, so with one wrong symbol, or two different symbols
  // swapped, it no longer vanishes.
  std::uint8_t c = 0;
  for (std::uint8_t v : s) c = mul_x(c) ^ v;
  return mul_x(c);
}

int alphabet_index(char c) noexcept {
  const auto pos = CROCKFORD_ALPHABET.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

AccountNumber from_canonical(std::string canonical) {
  AccountNumber a;
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(canonical.data()),
                     canonical.size());
  std::copy_n(digest.begin(), 16, a.hash.bytes.begin());
  a.display = format_display(canonical);
  a.canonical = std::move(canonical);
  return a;
}

AccountNumber from_n(u128 n) {
  std::array<std::uint8_t, 19> s{};
  for (int i = 0; i < 19; ++i) s[i] = static_cast<std::uint8_t>((n >> (90 - 5 * i)) & 31);
  std::string canonical;
  for (auto v : s) canonical.push_back(CROCKFORD_ALPHABET[v]);
  canonical.push_back(CROCKFORD_ALPHABET[check_symbol(s)]);
  return from_canonical(std::move(canonical));
}

}  // namespace

AccountNumber from_entropy_95(std::uint32_t high31, std::uint64_t low64) {
  const u128 n = (u128{high31 & 0x7FFFFFFFu} << 64) | low64;
  return from_n(n);
}

kelo::Result<AccountNumber, ProtocolError> generate_account_number() {
  kelo_core::rng::OsRng rng;
  return generate_account_number(rng);
}

kelo::Result<AccountNumber, ProtocolError> generate_account_number(kelo_core::rng::RandomSource& rng) {
  std::array<std::uint8_t, 12> b{};
  if (!rng.try_fill_bytes(b)) return kelo::err(ProtocolError::Csprng);
  // 12 bytes hold 96 bits; clearing the top one leaves the 95 that 19 symbols can carry.
  b[0] &= 0x7F;
  u128 n = 0;
  for (auto v : b) n = (n << 8) | v;
  return from_n(n);
}

AccountNumber account_number_from_person_id(std::span<const std::uint8_t, 16> person_id) {
  u128 n = 0;
  for (auto v : person_id) n = (n << 8) | v;
  // 128 - 33 = 95: the top bits of the id make the number, so ids that differ only in their low 33
  // bits share it.
  return from_n(n >> 33);
}

std::string format_display(std::string_view canonical) {
  std::string out = "KL";
  for (std::size_t i = 0; i < canonical.size(); i += 4) {
    out.push_back('-');
    out.append(canonical.substr(i, 4));
  }
  return out;
}

kelo::Result<AccountNumber, ProtocolError> parse_account_number(std::string_view text) {
  constexpr auto kInvalid = ProtocolError::AccountNumberInvalid;
  const kelo::SecretString decomposed = detail::nfkd(text);
  const std::string_view s = decomposed.view();

  std::string kept;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n, valid] = kelo::utf8::decode_one(s.substr(i));
    if (!kelo::utf8::is_white_space(cp)) {
      if (cp >= 0x80) return kelo::err(kInvalid);
      kept.push_back(static_cast<char>(cp));
    }
    i += n;
  }
  std::string_view rest = kept;
  // Whitespace is already gone, so "k l-" counts as the prefix too. Without its hyphen the prefix
  // stays and counts toward the 20 symbols.
  if (rest.size() >= 3 && (rest[0] == 'K' || rest[0] == 'k') && (rest[1] == 'L' || rest[1] == 'l') &&
      rest[2] == '-')
    rest.remove_prefix(3);

  std::string canonical;
  for (char c : rest) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    canonical.push_back(c);
  }
  if (canonical.size() != 20) return kelo::err(kInvalid);
  std::array<std::uint8_t, 19> data{};
  for (std::size_t i = 0; i < 20; ++i) {
    const int v = alphabet_index(canonical[i]);
    if (v < 0) return kelo::err(kInvalid);
    if (i < 19) data[i] = static_cast<std::uint8_t>(v);
    else if (static_cast<std::uint8_t>(v) != check_symbol(data)) return kelo::err(kInvalid);
  }
  return from_canonical(std::move(canonical));
}

}  // namespace protocol::account_number
