// Person and device identities against an independent model built from the
// public reference libraries (tests/oracles/person_key_interop.mjs): same
// keys from the same seeds, same fingerprint and author id, each side opens
// what the other sealed, each side verifies the other's signatures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identity_rng.hpp"
#include "kelo/hex.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/identity/vault_head.hpp"
#include "testkit/oracle.hpp"

namespace person_key_interop_test {

namespace {

using namespace protocol::person_key;
using protocol::device_key::DeviceKeyPair;
using kelo::hex::encode_lower;

// Gives repeatable bytes that step by 3 and wrap at 256: from 222, index 11 gives 255 and index 12
// gives 2.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + 3 * i);
  return a;
}

// The decoded value is used without a check, so the oracle must answer in valid lower-case hex.
std::vector<std::uint8_t> unhex(const nlohmann::json& j) { return *kelo::hex::decode_lower_vec(j.get<std::string>()); }

// N has to equal the decoded length, so the caller names the size of the field it fills.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_n(const nlohmann::json& j) {
  return *kelo::hex::decode_lower<N>(j.get<std::string>());
}

TEST(PersonKeyInterop, ReferenceLibrariesAgreeOnKeysWrapsAndSignatures) {
  ASSERT_TRUE(testkit::oracles_available());

  // The three person seeds start at different values, so a mix-up between the key types would
  // produce keys that differ from the oracle's.
  const auto kem_seed = counting<64>(5);
  const auto ed_seed = counting<32>(71);
  const auto mldsa_seed = counting<32>(133);
  const auto pair = PersonKeyPair::generate_raw(kem_seed, ed_seed, mldsa_seed);
  const auto device = DeviceKeyPair::generate_raw(counting<32>(9), counting<32>(19));
  // The context and the scope have the same size but different bytes, which lets the scope serve
  // as the wrong context at the end.
  const auto ctx = counting<16>(200);
  const auto scope = counting<16>(90);
  // One key travels in each direction: this one is sealed here and opened by the oracle, and
  // wrap_back is sealed there and opened here.
  const auto key = counting<32>(17);
  const auto wrap_back = counting<32>(222);
  // The NUL and the 0xFF would not survive handling as a C string or as UTF-8 text, so the message
  // travels as hex.
  const std::vector<std::uint8_t> message{'h', 'e', 'a', 'd', 0x00, 0xFF};

  identity_test::SeqRng rng(3);
  auto wrapped = pair.public_half().wrap_key(key, ctx, rng);
  auto sig = pair.sign(message, rng);
  auto dev_sig = device.sign(message, rng);
  // All three results are dereferenced while the request is built.
  ASSERT_TRUE(wrapped && sig && dev_sig);

  // The serialised device form holds the Ed25519 seed at bytes 0 to 31 and the ML-DSA seed at
  // bytes 64 to 95; just these two slices go to the oracle.
  const auto dev_form = device.to_plaintext_bytes();
  // The seeds are sent but no public keys, so the oracle must derive those itself and the
  // comparisons below mean something.
  nlohmann::json in = {
      {"kem_seed", encode_lower(kem_seed)},
      {"ed_seed", encode_lower(ed_seed)},
      {"mldsa_seed", encode_lower(mldsa_seed)},
      {"context_id", encode_lower(ctx)},
      {"scope_id", encode_lower(scope)},
      {"message", encode_lower(message)},
      {"signature", encode_lower(sig->to_bytes())},
      {"wrapped",
       {{"sealed", encode_lower(std::span(wrapped->sealed.data(), wrapped->sealed.size()))},
        {"kem_ct", encode_lower(wrapped->kem_ct)},
        {"ephemeral_pk", encode_lower(wrapped->ephemeral_pk)},
        {"nonce", encode_lower(wrapped->nonce)}}},
      {"wrap_key", encode_lower(wrap_back)},
      {"device",
       {{"ed_seed", encode_lower(std::span(dev_form.data(), 32))},
        {"mldsa_seed", encode_lower(std::span(dev_form.data() + 64, 32))},
        {"signature", encode_lower(dev_sig->to_bytes())}}},
  };
  const auto run = testkit::run_oracle("person_key_interop.mjs", in.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto out = nlohmann::json::parse(run.out);

  // Same keys, fingerprint and author id computed independently.
  EXPECT_EQ(out["kem_ek"], encode_lower(pair.kem_ek()));
  EXPECT_EQ(out["ed_pk"], encode_lower(pair.ed_pk()));
  EXPECT_EQ(out["mldsa_vk"], encode_lower(pair.mldsa_vk()));
  EXPECT_EQ(out["fingerprint"], encode_lower(pair.fingerprint()));
  // The author id is computed from the public half and the scope, so the oracle needs the scope id
  // as well as the seeds.
  EXPECT_EQ(out["author_id"], encode_lower(protocol::vault_head::head_author_id(pair.public_half(), scope)));
  EXPECT_EQ(out["device_ed_pk"], encode_lower(device.ed_pk()));
  EXPECT_EQ(out["device_mldsa_vk"], encode_lower(device.mldsa_vk()));

  // Our seal opens there; our signatures verify there.
  EXPECT_EQ(out["opened"], encode_lower(key));
  // The two parts of the person signature are reported separately, so a failure shows which
  // algorithm disagrees.
  EXPECT_EQ(out["our_signature_ed"], true);
  EXPECT_EQ(out["our_signature_mldsa"], true);
  EXPECT_EQ(out["device_our_signature"], true);

  // Their signatures verify here.
  auto theirs = PersonSigned::from_bytes(unhex(out["their_signature"]));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(pair.public_half().verify(message, *theirs).has_value());
  auto dev_theirs = PersonSigned::from_bytes(unhex(out["device_their_signature"]));
  ASSERT_TRUE(dev_theirs.has_value());
  EXPECT_TRUE(device.public_half().verify(message, *dev_theirs).has_value());

  // Their seal opens here, and only under the same context.
  PersonWrappedKey back;
  const auto sealed = unhex(out["their_wrap"]["sealed"]);
  back.sealed.assign(sealed.begin(), sealed.end());
  back.kem_ct = unhex_n<kKemCtBytes>(out["their_wrap"]["kem_ct"]);
  back.ephemeral_pk = unhex_n<32>(out["their_wrap"]["ephemeral_pk"]);
  back.nonce = unhex_n<24>(out["their_wrap"]["nonce"]);
  auto opened = pair.unwrap_key(back, ctx);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), wrap_back.begin()));
  // The same wrap and the same key pair fail once the context changes, which shows that the
  // context is bound into the seal.
  EXPECT_FALSE(pair.unwrap_key(back, scope).has_value());
}

}  // namespace

}  // namespace person_key_interop_test
