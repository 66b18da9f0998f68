/*
 * Checks account numbers and the minimum password length against fixed vectors, an independent
 * checksum calculation and lists of accepted and refused inputs. An account number is 95 bits
 * written as 19 five-bit symbols plus one check symbol. The tests build it from raw entropy or
 * from a 16-byte id, then compare its canonical, hash and display forms and parse typed variants
 * back to the same value. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kelo/hex.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/password_policy.hpp"

namespace account_number_test {

using namespace protocol::account_number;
using protocol::ProtocolError;

namespace {

using u128 = unsigned __int128;

// Splits n into its upper 31 and lower 64 bits; n must be below 2^95.
AccountNumber from_u128(u128 n) {
  return from_entropy_95(static_cast<std::uint32_t>(n >> 64), static_cast<std::uint64_t>(n));
}

// Generic GF(32) multiplication modulo x^5 + x^2 + 1, independent of the
// code under test's shift-and-reduce form.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0;
  for (int i = 0; i < 5; ++i)
    if ((b >> i) & 1) r ^= static_cast<unsigned>(a) << i;
  // Two five-bit factors give a product of degree 8 at most. Reduction must run from the top bit
  // down, because clearing bit 8 with 0x25 << 3 also flips bit 5, which a later step has to see.
  // For example, 31 times 2 is 62, and 62 ^ 0x25 leaves 27.
  for (int i = 8; i >= 5; --i)
    if ((r >> i) & 1) r ^= 0x25u << (i - 5);
  return static_cast<std::uint8_t>(r);
}

// Reports failure without touching the buffer, to show that generation passes the error on instead
// of building a number from unfilled bytes.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

}  // namespace

// Canonical forms and hashes computed independently in Python.
TEST(AccountNumber, CheckSymbolTable) {
  struct Case {
    u128 n;
    const char* canonical;
    const char* hash;
  };
  // The small values show the check symbol's weights: the last data symbol counts times 2, the one
  // before it times 4. So 1 ends in "12", 32 ends in "104", and 31 is 'Z' followed by 27, which is
  // 'V'.
  const Case cases[] = {
      {0, "00000000000000000000", "a7d351f3de399c746064a53c69959ab1"},
      {1, "00000000000000000012", "7dd70753d4725e30dfb3787a2d53c892"},
      {2, "00000000000000000024", "2669f0ade20c860fbe16a4f23b173db8"},
      {31, "000000000000000000ZV", "befe0edf2006115f24093e5b0ff6d95b"},
      {32, "00000000000000000104", "812ad5bafdc8c385a301f425dad6a75c"},
      {(u128{1} << 95) - 1, "ZZZZZZZZZZZZZZZZZZZT", "4edf4419d35b13720e3f3b9c6c7f34d1"},
      {(u128{0x123456} << 64) | 0x789abcdef0123456ull, "00J6HB7H6NWVVR14D2PY",
       "3f044ed3137b156fac10106b9f3373ed"},
      {u128{1} << 94, "G000000000000000000F", "7834cb9f93e0fd61ecb4606f7e711f22"},
  };
  for (const auto& c : cases) {
    const auto a = from_u128(c.n);
    EXPECT_EQ(a.canonical, c.canonical);
    EXPECT_EQ(kelo::hex::encode_lower(a.hash.bytes), c.hash) << c.canonical;
    EXPECT_EQ(a.display, format_display(c.canonical));
  }
  EXPECT_EQ(from_u128(0).display, "KL-0000-0000-0000-0000-0000");
  EXPECT_EQ(format_display("00J6HB7H6NWVVR14D2PY"), "KL-00J6-HB7H-6NWV-VR14-D2PY");
}

TEST(AccountNumber, ChecksumPolynomialVanishes) {
  std::mt19937_64 rng(95);
  for (int round = 0; round < 200; ++round) {
    // The high word carries 32 random bits although only 31 are needed, so a surplus top bit must
    // not upset the checksum either.
    const auto a = from_entropy_95(static_cast<std::uint32_t>(rng()), rng());
    std::uint8_t sum = 0;
    // Symbol i weighs 2^(19 - i) in GF(32), which leaves the check symbol with weight 1. A valid
    // number sums to zero: for "...12" that is 1 * 2 ^ 2 = 0.
    for (int i = 0; i < 20; ++i) {
      std::uint8_t xp = 1;
      for (int k = 0; k < 19 - i; ++k) xp = gf_mul(xp, 2);
      sum ^= gf_mul(static_cast<std::uint8_t>(CROCKFORD_ALPHABET.find(a.canonical[i])), xp);
    }
    EXPECT_EQ(sum, 0) << a.canonical;
  }
}

TEST(AccountNumber, PersonIdAndGeneration) {
  std::array<std::uint8_t, 16> pid{};
  for (std::size_t i = 0; i < 16; ++i) pid[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto a = account_number_from_person_id(pid);
  EXPECT_EQ(a.canonical, "M2GT58X4MPKAFA59NANP");
  EXPECT_EQ(kelo::hex::encode_lower(a.hash.bytes), "1efed8b182fda249ddbc9c4202e42c44");
  // Only the first 95 bits count.
  auto other = pid;
  other[15] ^= 0xFF;
  other[12] ^= 0x01;
  EXPECT_EQ(account_number_from_person_id(other), a);
  auto differs = pid;
  // Bytes 0 to 10 give 88 bits and the upper seven bits of byte 11 complete the 95, so 0x02 is the
  // lowest bit that still counts.
  differs[11] ^= 0x02;  // bit 33 from the end
  EXPECT_NE(account_number_from_person_id(differs).canonical, a.canonical);

  auto g1 = generate_account_number();
  auto g2 = generate_account_number();
  ASSERT_TRUE(g1.has_value() && g2.has_value());
  EXPECT_NE(g1->canonical, g2->canonical);
  EXPECT_EQ(parse_account_number(g1->display), *g1);
  FailingRng bad;
  EXPECT_EQ(generate_account_number(bad).error(), ProtocolError::Csprng);
}

TEST(AccountNumber, ParsingAcceptsTypedForms) {
  // The cast to u128 must come before the shift, since shifting a narrower integer by 64 is
  // undefined.
  const auto want = from_u128((u128{0x123456} << 64) | 0x789abcdef0123456ull);
  const char* forms[] = {
      "KL-00J6-HB7H-6NWV-VR14-D2PY",
      "00J6HB7H6NWVVR14D2PY",
      "kl-00j6-hb7h-6nwv-vr14-d2py",
      "Kl-00J6HB7H6NWVVR14D2PY",
      "  00j6 hb7h-6nwv\tvr14 --d2py \n",
      "KL- 00J6 HB7H 6NWV VR14 D2PY",
      "-00J6-HB7H-6NWV-VR14-D2PY-",
      // Fullwidth characters and ideographic spaces fold under NFKD.
      "\xef\xbc\xab\xef\xbc\xac-00J6\xe3\x80\x80HB7H6NWVVR14D2\xef\xbc\xb0\xef\xbc\xb9",
  };
  for (const char* f : forms) {
    auto r = parse_account_number(f);
    ASSERT_TRUE(r.has_value()) << f;
    EXPECT_EQ(*r, want) << f;
  }
}

// Wrong length, foreign symbols and a failed check all give the same error, so callers cannot tell
// them apart.
TEST(AccountNumber, ParsingRefusals) {
  const char* bad[] = {
      "KL-00J6-HB7H-6NWV-VR14-D2PZ",    // wrong check character
      "KL-00J7-HB7H-6NWV-VR14-D2PY",    // one data character changed
      "00J6HB7H6NWVVR14D2P",            // 19 characters
      "00J6HB7H6NWVVR14D2PYY",          // 21 characters
      "KL00J6HB7H6NWVVR14D2PY",         // prefix without its dash: 22 characters
      "00I6HB7H6NWVVR14D2PY",           // I is not read as 1
      "00L6HB7H6NWVVR14D2PY",
      "0OJ6HB7H6NWVVR14D2PY",
      "00J6HB7H6NWVVR14D2PU",
      "00J6HB7H6NWVVR14D2P\xc3\x9d",    // a non-ASCII letter
      "00J6HB7H6NWVVR14D2P_",
      "",
      "KL-",
  };
  for (const char* b : bad) {
    auto r = parse_account_number(b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error(), ProtocolError::AccountNumberInvalid) << b;
  }
  // Every single-character change of valid data is caught.
  const std::string good = "00J6HB7H6NWVVR14D2PY";
  // Changing one data symbol by d shifts the checksum by d times a nonzero weight, which is never
  // zero in a field, so all 31 replacements at each position must fail.
  for (std::size_t i = 0; i < 19; ++i) {
    for (char c : CROCKFORD_ALPHABET) {
      if (c == good[i]) continue;
      std::string t = good;
      t[i] = c;
      EXPECT_FALSE(parse_account_number(t).has_value()) << t;
    }
  }
}

TEST(PasswordPolicy, CountsScalarValues) {
  namespace pp = protocol::password_policy;
  // The limit is 12 code points, tested from both sides. Neither bytes nor UTF-16 units would do:
  // 11 emoji are 44 bytes and 22 units yet must fail. Composing the accents first would turn the
  // six accented letters from 12 into 6 and refuse them.
  const std::pair<const char*, bool> cases[] = {
      {"elevenchars", false},
      {"twelve chars", true},
      {"", false},
      // 12 letters outside ASCII pass although they are 24 bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      // 11 such letters fail although they are 22 bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
      // A letter and a combining mark count as two: 6 x (e + U+0301) = 12.
      {"e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", true},
      // Astral characters count once each: 11 emoji fail.
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", false},
  };
  for (auto [pw, ok] : cases) {
    auto r = pp::validate_min_length(pw);
    EXPECT_EQ(r.has_value(), ok) << pw;
    if (!r) {
      EXPECT_EQ(r.error(), ProtocolError::PasswordTooShort);
    }
  }
}

}  // namespace account_number_test
