/*
 * Exercises a person's hybrid key pair (ML-KEM, Ed25519 and ML-DSA) from seeds to stored form,
 * signatures and key wrapping. Two fixed pairs, built from constant seeds, play recipient and
 * outsider and are shared by the tests. Most tests take one good value, check that it is accepted,
 * then alter one thing and check which error comes back, since the error kind is part of the
 * contract. SeqRng records the size of each draw, so the tests can also pin how much randomness an
 * operation takes and that a refused one takes none.
 */
#include "protocol/identity/person_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "identity_rng.hpp"
#include "kelo/hex.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"

namespace person_key_test {

namespace {

using namespace protocol::person_key;
using identity_test::SeqRng;
using kelo::hex::encode_lower;

// Counts upward from start, wrapping modulo 256, so neighbouring starts give arrays that differ in
// every byte: filled<16>(0x40) is 40..4F and filled<16>(0x41) is 41..50.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

// Dereferences the decode result unchecked, so it is for literals of exactly 64 lower-case hex
// digits.
std::array<std::uint8_t, 32> from_hex32(std::string_view h) { return *kelo::hex::decode_lower<32>(h); }

// Built on first use and shared by reference afterwards. The seeds are repeated literally in the
// round-trip test, so change them in both places.
const PersonKeyPair& alice() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(filled<64>(1), filled<32>(100), filled<32>(200));
  return p;
}
const PersonKeyPair& bob() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(filled<64>(7), filled<32>(77), filled<32>(177));
  return p;
}

const std::array<std::uint8_t, 16> kCtx = filled<16>(0x40);
const std::array<std::uint8_t, 16> kOtherCtx = filled<16>(0x41);

// ---- Key pair ---------------------------------------------------------------

TEST(PersonKeyPair, SameSeedsGiveTheSamePairAndTheSecretFormRoundTrips) {
  const auto again = PersonKeyPair::generate_raw(filled<64>(1), filled<32>(100), filled<32>(200));
  EXPECT_EQ(again, alice());
  EXPECT_FALSE(alice() == bob());

  // The secret form is the three seeds in the order generate_raw takes them, 64 + 32 + 32 = 128
  // bytes; the expanded keys are not in it and have to be derived again on load.
  const auto form = alice().to_plaintext_bytes();
  EXPECT_TRUE(std::equal(form.begin(), form.begin() + 64, filled<64>(1).begin()));
  EXPECT_TRUE(std::equal(form.begin() + 64, form.begin() + 96, filled<32>(100).begin()));
  EXPECT_TRUE(std::equal(form.begin() + 96, form.end(), filled<32>(200).begin()));
  EXPECT_EQ(PersonKeyPair::from_plaintext_bytes(form.span()), alice());
}

TEST(PersonKeyPair, FingerprintIsComputedFromTheThreeKeysWithTheLabel) {
  const auto& p = alice();
  // The hash input is rebuilt by hand, so a change of key order or label in the implementation
  // shows here. The keys take 1184 + 32 + 1952 = 3168 bytes, which leaves 27 of the 3195 for the
  // label.
  std::vector<std::uint8_t> in;
  const auto label = protocol::labels::bytes_of(protocol::labels::PERSON_FINGERPRINT);
  in.insert(in.end(), label.begin(), label.end());
  in.insert(in.end(), p.kem_ek().begin(), p.kem_ek().end());
  in.insert(in.end(), p.ed_pk().begin(), p.ed_pk().end());
  in.insert(in.end(), p.mldsa_vk().begin(), p.mldsa_vk().end());
  ASSERT_EQ(in.size(), 3195u);
  std::array<std::uint8_t, 32> want{};
  crypto_hash_sha256(want.data(), in.data(), in.size());
  EXPECT_EQ(p.fingerprint(), want);
}

TEST(PersonPublicHalf, FromHexRecomputesTheFingerprint) {
  const auto& p = alice();
  const std::string ek = encode_lower(p.kem_ek()), ed = encode_lower(p.ed_pk()), vk = encode_lower(p.mldsa_vk());
  auto half = PersonPublicHalf::from_parts_hex(ek, ed, vk);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->fingerprint(), p.fingerprint());
  EXPECT_EQ(*half, p.public_half());

  // One hex digit changed in any part changes the fingerprint.
  for (int part = 0; part < 3; ++part) {
    std::string e = ek, d = ed, v = vk;
    std::string& target = part == 0 ? e : part == 1 ? d : v;
    // The new digit is always 0 or 1 and never the old one, so the text stays valid lower-case hex
    // and only the fingerprint can tell the difference.
    target[10] = target[10] == '0' ? '1' : '0';
    auto changed = PersonPublicHalf::from_parts_hex(e, d, v);
    ASSERT_TRUE(changed.has_value()) << part;
    EXPECT_NE(changed->fingerprint(), p.fingerprint()) << part;
  }
}

TEST(PersonPublicHalf, FromHexRefusesBadTextWithMalformedKey) {
  const auto& p = alice();
  const std::string ek = encode_lower(p.kem_ek()), ed = encode_lower(p.ed_pk()), vk = encode_lower(p.mldsa_vk());
  // Has an effect only if the text holds a letter a to f, which the fixed seeds have to keep true
  // of the Ed25519 key as well as the long ones.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Replaces a character without changing the length, so these cases can't be refused by a length
  // check.
  auto with_char = [](std::string s, char c) {
    s[3] = c;
    return s;
  };
  struct Case {
    const char* name;
    std::string ek, ed, vk;
  } cases[] = {
      {"upper-case ek", upper(ek), ed, vk},
      {"ek 2367 chars", ek.substr(1), ed, vk},
      {"ek 2369 chars", ek + "0", ed, vk},
      {"non-hex in ek", with_char(ek, 'g'), ed, vk},
      {"ed 63 chars", ek, ed.substr(1), vk},
      {"ed 65 chars", ek, ed + "a", vk},
      {"upper-case ed", ek, upper(ed), vk},
      {"vk 3903 chars", ek, ed, vk.substr(1)},
      {"space in vk", ek, ed, with_char(vk, ' ')},
  };
  for (const auto& c : cases) {
    auto r = PersonPublicHalf::from_parts_hex(c.ek, c.ed, c.vk);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), PersonKeyError::MalformedKey) << c.name;
  }
}

// ---- Signatures -------------------------------------------------------------

TEST(PersonSigned, SigningIsDeterministicForEd25519AndHedgedForMlDsa) {
  // Differently seeded generators separate the halves: the Ed25519 signature must ignore the
  // generator, the ML-DSA one must depend on it.
  SeqRng rng1(1), rng2(2);
  const std::vector<std::uint8_t> msg{'h', 'e', 'a', 'd'};
  auto s1 = alice().sign(msg, rng1);
  auto s2 = alice().sign(msg, rng2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->ed_sig, s2->ed_sig);
  EXPECT_EQ(s1->mldsa_sig.size(), kMldsaSigBytes);
  EXPECT_NE(s1->mldsa_sig, s2->mldsa_sig);
  // One 32-byte draw per signature, which is the ML-DSA hedge.
  EXPECT_EQ(rng1.draws, (std::vector<std::size_t>{32}));

  const auto half = alice().public_half();
  EXPECT_TRUE(half.verify(msg, *s1).has_value());
  EXPECT_TRUE(half.verify(msg, *s2).has_value());
  EXPECT_EQ(s1->to_bytes().size(), kSignaturePairBytes);
  auto round = PersonSigned::from_bytes(s1->to_bytes());
  ASSERT_TRUE(round.has_value());
  EXPECT_TRUE(half.verify(msg, *round).has_value());
}

TEST(PersonSigned, AnyAlterationIsBadSignatureAndAnUndecodableKeyIsInvalidKey) {
  SeqRng rng;
  const std::vector<std::uint8_t> msg{1, 2, 3, 4, 5};
  auto sig = alice().sign(msg, rng);
  ASSERT_TRUE(sig.has_value());
  const auto half = alice().public_half();

  // Each variant spoils one half and leaves the other valid, so verify has to require both;
  // accepting either half would pass flip_ed or flip_pq.
  auto flip_ed = *sig;
  flip_ed.ed_sig[5] ^= 0x01;
  auto flip_pq = *sig;
  flip_pq.mldsa_sig[100] ^= 0x01;
  auto short_pq = *sig;
  short_pq.mldsa_sig.pop_back();
  auto flip_msg = msg;
  flip_msg[0] ^= 0x80;

  EXPECT_EQ(half.verify(msg, flip_ed).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(half.verify(msg, flip_pq).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(half.verify(msg, short_pq).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(half.verify(flip_msg, *sig).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(bob().public_half().verify(msg, *sig).error(), PersonKeyError::BadSignature);

  // y = 2 is not on the curve.
  EdPk not_a_point{};
  not_a_point[0] = 2;
  // The signature and the other two keys are good here, so InvalidKey can come only from the
  // Ed25519 key, and it must be told apart from BadSignature.
  const auto broken = PersonPublicHalf::from_parts(alice().kem_ek(), not_a_point, alice().mldsa_vk());
  EXPECT_EQ(broken.verify(msg, *sig).error(), PersonKeyError::InvalidKey);
}

// ---- At rest ----------------------------------------------------------------

TEST(PersonKeyPair, SealAndOpenAtRest) {
  const auto key = filled<32>(9);
  auto sealed = alice().seal(key);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->ciphertext.size(), kSealedPairBytes);

  auto opened = PersonKeyPair::open(key, sealed->nonce, sealed->ciphertext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, alice());

  EXPECT_EQ(PersonKeyPair::open(filled<32>(10), sealed->nonce, sealed->ciphertext).error(),
            protocol::ProtocolError::AeadFailure);

  // A well-sealed value of the wrong length is refused too.
  const auto aad = protocol::aead::aad_begin(protocol::aead::AadVersion::V0_2,
                                             protocol::labels::AAD_PERSON_KEYPAIR_SEAL);
  ASSERT_EQ(aad.size(), 32u);
  const auto form = alice().to_plaintext_bytes();
  // Sealed under the same key, nonce and associated data that open uses, so the tag is valid and
  // the refusal has to come from the length: 127 bytes instead of 128. With different associated
  // data the tag would fail first and the length would go untested.
  auto short_ct = protocol::aead::aead_seal_ctx(key, sealed->nonce, std::span(form.data(), 127), aad);
  ASSERT_TRUE(short_ct.has_value());
  EXPECT_EQ(PersonKeyPair::open(key, sealed->nonce, *short_ct).error(), protocol::ProtocolError::AeadFailure);
}

// ---- Hybrid wrap ------------------------------------------------------------

TEST(PersonWrap, WrapThenUnwrapOnlyForThatPersonAndContext) {
  SeqRng rng;
  const auto key = filled<32>(0xA0);
  auto wrapped = alice().public_half().wrap_key(key, kCtx, rng);
  ASSERT_TRUE(wrapped.has_value());
  // Pins number, size and order of the draws; the last is as long as the 24-byte nonce.
  EXPECT_EQ(rng.draws, (std::vector<std::size_t>{32, 32, 24}));
  // Sealing adds 32 bytes: a 32-byte key becomes 64, and the 31-byte plaintext in the next test
  // becomes 63.
  EXPECT_EQ(wrapped->sealed.size(), 64u);

  auto k = alice().unwrap_key(*wrapped, kCtx);
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(std::equal(k->begin(), k->end(), key.begin()));

  // A wrong context and a wrong person give the same error, so a caller can't learn from it which
  // one was wrong.
  EXPECT_EQ(alice().unwrap_key(*wrapped, kOtherCtx).error(), PersonKeyError::Malformed);
  EXPECT_EQ(bob().unwrap_key(*wrapped, kCtx).error(), PersonKeyError::Malformed);

  // Any altered field fails to open.
  auto alter = [&](auto mutate) {
    PersonWrappedKey w = *wrapped;
    mutate(w);
    return alice().unwrap_key(w, kCtx);
  };
  EXPECT_FALSE(alter([](PersonWrappedKey& w) { w.sealed[0] ^= 1; }));
  EXPECT_FALSE(alter([](PersonWrappedKey& w) { w.kem_ct[500] ^= 1; }));  // implicit rejection
  EXPECT_FALSE(alter([](PersonWrappedKey& w) { w.nonce[23] ^= 1; }));
}

TEST(PersonWrap, ArbitraryPlaintextOpensButOnlyThirtyTwoBytesUnwrap) {
  SeqRng rng;
  // The associated data ties the sealed bytes to recipient and context. open_sealed gets only the
  // context and has to arrive at the same bytes with its own fingerprint, so any change to this
  // layout makes existing wraps unopenable.
  const auto aad = aad_person_wrap(alice().fingerprint(), kCtx);
  EXPECT_EQ(aad.size(), 82u);
  EXPECT_EQ(aad[11], 0x00);
  EXPECT_EQ(aad[12], 21);
  const std::vector<std::uint8_t> thirty_one(31, 0x5A);
  auto sealed = alice().public_half().seal_to_member_with_aad(thirty_one, aad, rng);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->sealed.size(), 63u);

  auto opened = alice().open_sealed(*sealed, kCtx);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), thirty_one.begin(), thirty_one.end()));
  // The same value that open_sealed accepts is refused here: unwrap_key adds the rule that the
  // plaintext is exactly 32 bytes.
  EXPECT_EQ(alice().unwrap_key(*sealed, kCtx).error(), PersonKeyError::Malformed);
}

TEST(PersonWrap, UnusableRecipientKeysAreInvalidKeyBeforeAnyDraw) {
  const auto& p = alice();
  // Every coefficient decodes to 0, which is below q, so a range check alone would accept this
  // key.
  KemEk zero_ek{};
  KemEk out_of_range_ek = p.kem_ek();
  out_of_range_ek[0] = 0xFF;  // first 12-bit coefficient 0x?FF -> 0xFFF >= q
  out_of_range_ek[1] |= 0x0F;
  // Little-endian y = 1, the neutral element: a valid point, but one that makes any shared secret
  // independent of the sender's scalar.
  const EdPk identity = from_hex32("0100000000000000000000000000000000000000000000000000000000000000");
  const EdPk not_a_point = from_hex32("0200000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    const char* name;
    PersonPublicHalf half;
  } cases[] = {
      {"all-zero kem_ek", PersonPublicHalf::from_parts(zero_ek, p.ed_pk(), p.mldsa_vk())},
      {"kem_ek coefficient >= q", PersonPublicHalf::from_parts(out_of_range_ek, p.ed_pk(), p.mldsa_vk())},
      {"ed_pk is the identity", PersonPublicHalf::from_parts(p.kem_ek(), identity, p.mldsa_vk())},
      {"ed_pk is not a point", PersonPublicHalf::from_parts(p.kem_ek(), not_a_point, p.mldsa_vk())},
  };
  for (const auto& c : cases) {
    SeqRng rng;
    auto r = c.half.wrap_key(filled<32>(1), kCtx, rng);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), PersonKeyError::InvalidKey) << c.name;
    // Keys are checked before randomness is used, so a refused wrap leaves the generator where it
    // was.
    EXPECT_TRUE(rng.draws.empty()) << c.name;
  }
}

TEST(PersonWrap, SmallOrderEphemeralKeyIsInvalidKeyOnOpen) {
  SeqRng rng;
  auto wrapped = alice().public_half().wrap_key(filled<32>(3), kCtx, rng);
  ASSERT_TRUE(wrapped.has_value());
  // Little-endian p - 1 with p = 2^255 - 19, a small-order value. InvalidKey rather than Malformed
  // shows that it is refused at the key agreement, before the sealed bytes are tried.
  wrapped->ephemeral_pk = from_hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(alice().unwrap_key(*wrapped, kCtx).error(), PersonKeyError::InvalidKey);
}

}  // namespace

}  // namespace person_key_test
