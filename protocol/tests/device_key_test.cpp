/*
 * Tests device key pairs through their life: generation, the secret byte form and back, the hex
 * form of the public half, and signing with Ed25519 and ML-DSA together. Most tests share one pair
 * built from two fixed seeds and damage a copy of its output. Failures are expected as specific
 * errors: KeyMismatch for a damaged secret form, MalformedKey for bad hex, BadSignature for
 * anything that fails to verify.
 */
#include "protocol/identity/device_key.hpp"

#include <gtest/gtest.h>

#include "identity_rng.hpp"

namespace device_key_test {

namespace {

using namespace protocol::device_key;
using identity_test::SeqRng;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  // Counts up from start, so filled<32>(11) holds 11 to 42. Different starts give different seeds
  // that stay the same on each run.
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

const DeviceKeyPair& device_a() {
  static const DeviceKeyPair d = DeviceKeyPair::generate_raw(filled<32>(11), filled<32>(22));
  return d;
}

TEST(DeviceKeyPair, SecretFormRoundTripsAndItsCheckValueCatchesDamage) {
  const auto form = device_a().to_plaintext_bytes();
  auto back = DeviceKeyPair::from_plaintext_bytes(form.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, device_a());

  // The four bits are the first and last of the 32-byte Ed25519 seed and of the public key stored
  // after it. Reading derives the key from the seed again, so damage on either side shows as a
  // mismatch.
  for (std::size_t bit : {0u, 255u, 256u, 511u}) {  // seed or stored public key
    auto damaged = form.clone();
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = DeviceKeyPair::from_plaintext_bytes(damaged.span());
    ASSERT_FALSE(r.has_value()) << bit;
    EXPECT_EQ(r.error(), DeviceKeyError::KeyMismatch) << bit;
  }
  auto other_mldsa = form.clone();
  // Byte 80 lies past those 64 bytes, in the ML-DSA seed. No public key is stored for that one, so
  // the change is not noticed: it reads as a valid pair with another ML-DSA key.
  other_mldsa[80] ^= 0x01;
  auto r = DeviceKeyPair::from_plaintext_bytes(other_mldsa.span());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ed_pk(), device_a().ed_pk());
  EXPECT_NE(r->mldsa_vk(), device_a().mldsa_vk());
}

TEST(DeviceKeyPair, GenerateGivesDistinctPairs) {
  auto a = DeviceKeyPair::generate();
  auto b = DeviceKeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ed_pk(), b->ed_pk());
}

TEST(DevicePublicHalf, HexRoundTripAndMalformedText) {
  const auto half = device_a().public_half();
  EXPECT_EQ(half.ed_pk_hex().size(), 64u);
  EXPECT_EQ(half.mldsa_vk_hex().size(), 3904u);
  auto back = DevicePublicHalf::from_parts_hex(half.ed_pk_hex(), half.mldsa_vk_hex());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, half);

  std::string upper = half.ed_pk_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ed = half.ed_pk_hex(), vk = half.mldsa_vk_hex();
  struct Case {
    const char* name;
    std::string ed, vk;
  } cases[] = {
      {"ed 63", ed.substr(1), vk},
      {"ed 65", ed + "0", vk},
      {"ed upper case", upper, vk},
      {"vk 3903", ed, vk.substr(1)},
  };
  for (const auto& c : cases) {
    auto r = DevicePublicHalf::from_parts_hex(c.ed, c.vk);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), DeviceKeyError::MalformedKey) << c.name;
  }
}

TEST(DeviceSigned, VerifiesOnlyUnderItsOwnDeviceAndEveryFailureIsBadSignature) {
  SeqRng r1(1), r2(2);
  const std::vector<std::uint8_t> msg{9, 8, 7};
  auto s1 = device_a().sign(msg, r1);
  auto s2 = device_a().sign(msg, r2);
  ASSERT_TRUE(s1 && s2);
  // Ed25519 signing is deterministic, while the ML-DSA half takes randomness from the rng, so two
  // sources change only the second signature.
  EXPECT_EQ(s1->ed_sig, s2->ed_sig);
  EXPECT_NE(s1->mldsa_sig, s2->mldsa_sig);
  EXPECT_TRUE(device_a().public_half().verify(msg, *s1).has_value());

  // This pair has the same ML-DSA seed and another Ed25519 seed. One failing half is enough to
  // refuse the signature.
  const auto other = DeviceKeyPair::generate_raw(filled<32>(12), filled<32>(22)).public_half();
  EXPECT_EQ(other.verify(msg, *s1).error(), DeviceKeyError::BadSignature);

  EdPk not_a_point{};
  not_a_point[0] = 2;
  // from_parts takes the bytes without judging them, so an unusable key shows up only in verify,
  // with the same error as a wrong signature.
  const auto broken = DevicePublicHalf::from_parts(not_a_point, device_a().mldsa_vk());
  EXPECT_EQ(broken.verify(msg, *s1).error(), DeviceKeyError::BadSignature);
}

}  // namespace

}  // namespace device_key_test
