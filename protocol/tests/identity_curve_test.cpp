// The curve primitives under the identities, against RFC 8032 and RFC 7748
// vectors, and the exact set of Ed25519 keys the hybrid seal refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity_rng.hpp"
#include "kelo/hex.hpp"
#include "protocol/identity/person_key.hpp"

namespace identity_curve_test {

namespace {

using namespace protocol::person_key;
using kelo::hex::encode_lower;

// The decode result is dereferenced unchecked, so each literal passed here must decode to exactly
// 32 bytes; a mistyped vector is a mistake in the test, not a case it reports.
std::array<std::uint8_t, 32> h32(std::string_view h) { return *kelo::hex::decode_lower<32>(h); }

// RFC 8032 section 7.1, tests 1 to 3: the Ed25519 half of a person's pair.
TEST(Ed25519, Rfc8032VectorsThroughThePersonPair) {
  // Each field is hex text, the message included: "72" stands for the single byte 0x72, not for
  // two characters.
  struct Vector {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Only the Ed25519 key and signature are compared below, so the seeds for the other two key
  // types just have to be fixed; they have no influence on the expected values.
  const std::array<std::uint8_t, 64> kem_seed{};
  const std::array<std::uint8_t, 32> mldsa_seed{};
  for (const auto& v : vectors) {
    const auto pair = PersonKeyPair::generate_raw(kem_seed, h32(v.seed), mldsa_seed);
    EXPECT_EQ(encode_lower(pair.ed_pk()), v.pk);
    const auto msg = *kelo::hex::decode_lower_vec(v.msg);
    // Ed25519 signing is deterministic, so the published signature has to come out whatever this
    // source yields. A fresh source per vector also keeps the rows independent of each other.
    identity_test::SeqRng rng;
    auto sig = pair.sign(msg, rng);
    ASSERT_TRUE(sig.has_value());
    // Equality with the RFC bytes holds only if the message reaches Ed25519 exactly as given. A
    // prefix or pre-hash added inside sign would break this line while sign and verify still
    // agreed with each other.
    EXPECT_EQ(encode_lower(sig->ed_sig), v.sig);
  }
}

// RFC 7748 section 5.2 (first vector) and section 6.1.
TEST(X25519, Rfc7748Vectors) {
  // The last three rows form one key exchange. Row two multiplies the first private scalar by the
  // base point u = 9, its output is the input point of row three, and rows three and four must
  // reach the same shared secret from the two sides.
  struct Vector {
    const char* scalar;
    const char* u;
    const char* out;
  } vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& v : vectors) {
    auto s = x25519(h32(v.scalar), h32(v.u));
    ASSERT_TRUE(s.has_value()) << v.scalar;
    EXPECT_EQ(encode_lower(s->span()), v.out);
  }
}

// Reaches one X25519 public key by two routes: by mapping the Ed25519 public key, and by
// multiplying the base point by the scalar taken from the seed. A sender knows only the public key
// and the holder only needs the seed, so sealing and opening meet only if both agree.
TEST(EdwardsToMontgomery, TheMapAgreesWithTheX25519PublicKeyOfTheSameSeed) {
  const auto seed = h32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pk = h32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The map takes the Edwards y coordinate to u = (1 + y) / (1 - y), so the sign of x plays no
  // part in the result.
  auto u = member_montgomery(pk);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(encode_lower(*u), "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e");

  const auto scalar = ed25519_dh_scalar(seed);
  // These two checks pin the clamping. The three low bits are clear, making the scalar a multiple
  // of 8, which cancels small-order components; in the last byte bit 7 is clear and bit 6 set, so
  // that byte lies between 0x40 and 0x7f.
  EXPECT_EQ(scalar[0] & 0x07, 0);
  EXPECT_EQ(scalar[31] & 0xC0, 0x40);
  // The point is u = 9 in little-endian form, the Montgomery image of the Ed25519 base point,
  // which is why the product must equal the mapped public key.
  auto base = x25519(scalar.span(), h32("0900000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(encode_lower(base->span()), encode_lower(*u));
}

// The seal refuses non-points and points of small order, and nothing more:
// a point of large order plus a torsion component is still accepted.
TEST(EdwardsToMontgomery, RefusesExactlyNonPointsAndSmallOrder) {
  // In the last row, adding the point of order 2, (0, -1), turns (x, y) into (-x, -y). Applied to
  // the key of the test above, the low byte becomes 0xed - 0xd7 = 0x16, and the top byte 0x7f -
  // 0x1a = 0x65, or 0xe5 with the sign bit set. The expected u is therefore the inverse of that
  // key's u, not the same value. The p + 1 row is a second spelling of y = 1.
  struct Case {
    const char* name;
    const char* pk;
    const char* u;  // expected u, or nullptr for InvalidKey
  } cases[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", nullptr},
      {"identity with x sign (negative zero)", "0100000000000000000000000000000000000000000000000000000000000080",
       nullptr},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", nullptr},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", nullptr},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080", nullptr},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", nullptr},
      {"order 8, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", nullptr},
      {"y = p + 1, not canonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", nullptr},
      {"y = 2, not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", nullptr},
      {"mixed order: a key plus the point of order 2",
       "16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5",
       "63302ca897ee83d8bc6b721ab7b89a0473b897c1442148ee4973aa82f6a4376e"},
  };
  for (const auto& c : cases) {
    auto u = member_montgomery(h32(c.pk));
    if (c.u == nullptr) {
      // Stops the test if a bad key is accepted, because error() on the next line may be read only
      // from a failed result.
      ASSERT_FALSE(u.has_value()) << c.name;
      EXPECT_EQ(u.error(), PersonKeyError::InvalidKey) << c.name;
    } else {
      ASSERT_TRUE(u.has_value()) << c.name;
      EXPECT_EQ(encode_lower(*u), c.u) << c.name;
    }
  }
}

}  // namespace

}  // namespace identity_curve_test
