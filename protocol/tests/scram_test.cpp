/*
 * Runs the SCRAM client code against fixed reference vectors, then probes its rules one at a time.
 * Each row of kCases goes through run, which decodes the hex inputs and returns the stored key,
 * server key, client proof and server signature together. Later tests reuse single rows: one
 * replays the server's arithmetic by hand, one swaps the channel binding, one alters the server
 * signature. The checks on the server's first message use a table of their own and need no key
 * derivation.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "protocol/account/scram.hpp"

namespace scram_test {

using namespace protocol::scram;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Dereferences the decoder's result unchecked, so the text must be valid lower-case hex.
std::vector<std::uint8_t> unhex(std::string_view s) { return *kelo::hex::decode_lower_vec(s); }
std::string hex(const kelo::SecretArray<32>& k) { return kelo::hex::encode_lower(k.span()); }

// The first seven fields are inputs, the other six expected outputs. kCases fills them by
// position, so a new field in the middle shifts every row.
struct Case {
  const char* password;
  const char* salt_hex;
  std::uint32_t iterations;
  const char* user;
  const char* client_nonce;
  // The full nonce as the server sends it, client part included: "cnonce" is followed by
  // "cnonceSNONCE".
  const char* server_nonce;
  const char* cbind_hex;
  const char* stored_key;
  const char* server_key;
  const char* client_proof;
  const char* server_signature;
  // Base64 of a 16-byte prefix plus the binding data. With 32 bytes of data that is 48 bytes, so
  // 64 characters; with none it is 16 bytes, so 24 characters including padding.
  const char* cbind_b64;
  const char* final_message;
};

// Computed once with Python's hashlib.pbkdf2_hmac, hmac and base64.
const Case kCases[] = {
    {"pencil", "5b6d99684f8e3a3b4a2c1d0e9f8a7b6c", 4096, "user", "rOprNGfwEbeRWgbNEkqO",
     "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "1752eac913778928943a4eac9a53b2e86546ffc7110818ab0539b807a1b4f086",
     "eb63e4790f2861e2108af9fa33e99bc6b69099da678a61438d054fdb577bcdf3",
     "8bf438a0dd2fbe966173430a3791ce7fcae92aa8875b165995e2fd9bd5abc87e",
     "e1fa390a042f7f807c58d92b15b22a24ca5216b4b5278c79b861033c3685f80f",
     "cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f",
     "c=cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,r=rOprNGfwEbeRWgbNEkqO%"
     "hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=i/Q4oN0vvpZhc0MKN5HOf8rpKqiHWxZZleL9m9WryH4="},
    // A user name with "," and "=" goes into AuthMessage unchanged.
    {"correct horse battery staple", "6b656c6f2d73616c742d313662797465", 10000, "a,b=c", "cnonce",
     "cnonceSNONCE", "abababababababababababababababababababababababababababababababab",
     "492476f925ce3816b50f6d1f6e08a1c3e0cabb366373b6b67cab82c78bd268d6",
     "9c0c0effe92670054e5e981aec6cbb7cc1ea4bdba2afdeabcb6d3fe56a52d154",
     "cddc1a67992794d1e92f0e795b899c15bc1aed0e2ffd5d113b36d0ec9c533714",
     "e1d3ca7925c8aa301a2dd052d69e954f9ef771f8ce1b3a655cabd0e008292140",
     "cD10bHMtZXhwb3J0ZXIsLKurq6urq6urq6urq6urq6urq6urq6urq6urq6urq6ur",
     "c=cD10bHMtZXhwb3J0ZXIsLKurq6urq6urq6urq6urq6urq6urq6urq6urq6urq6ur,r=cnonceSNONCE,p="
     "zdwaZ5knlNHpLw55W4mcFbwa7Q4v/V0ROzbQ7JxTNxQ="},
    // The verifier form: empty user name, nonces and binding data.
    {"pw", "", 1, "", "", "", "", "ae71e2c7a68b38f33ff2c1b47f0b22c6d8fab798bb0ee7460e340544bff6d5b8",
     "84bac65e3ea703e556ea60b77fff48166e635300bf0722fcdf3cdcc47d728786",
     "bbdf8dd83e40d08e0407dfd8d305f5757c37fc2dd5cf85a0aeffd035615cb920",
     "886a52dc8eb9026c84d167ab3ef561a7e654c3bc5fe5d675e146b36811c6ff7d", "cD10bHMtZXhwb3J0ZXIsLA==",
     "c=cD10bHMtZXhwb3J0ZXIsLA==,r=,p=u9+N2D5A0I4EB9/Y0wX1dXw3/C3Vz4Wgrv/QNWFcuSA="},
    {"", "73616c74", 2, "u", "c", "cs", "00",
     "a846624cfcc7badacb0e27d7f03aa7e12547bea37bdb0b01d3cb4ba13cfc2a1b",
     "b2afa3d8065731378b6acc2015dc2b698d92423b5a27354bf30850e370d6ac91",
     "0bc75a3557db32d844fec8a66263b938b16332e8d7396fac3667cf5aef04d03d",
     "b25f084b4b188f7b753c72bd26f8c39447aea395a939d9765306d4d97870d167", "cD10bHMtZXhwb3J0ZXIsLAA=",
     "c=cD10bHMtZXhwb3J0ZXIsLAA=,r=cs,p=C8daNVfbMthE/simYmO5OLFjMujXOW+sNmfPWu8E0D0="},
};

// Turns one row into a call. Only the salt and the binding data are hex; the password is passed as
// its plain characters.
ScramClientOutput run(const Case& c) {
  return scram_client_proof(bytes(c.password), unhex(c.salt_hex), c.iterations, c.user,
                            c.client_nonce, c.server_nonce, unhex(c.cbind_hex));
}

}  // namespace

// The final message is built from the proof just computed, not from the expected one, so a wrong
// proof fails both checks. If only the message check fails, the fault lies in its assembly or
// encoding.
TEST(Scram, MatchesPythonReference) {
  for (const auto& c : kCases) {
    const auto out = run(c);
    EXPECT_EQ(hex(out.stored_key), c.stored_key) << c.password;
    EXPECT_EQ(hex(out.server_key), c.server_key) << c.password;
    EXPECT_EQ(hex(out.client_proof), c.client_proof) << c.password;
    EXPECT_EQ(hex(out.server_signature), c.server_signature) << c.password;
    EXPECT_EQ(cbind_input_b64(unhex(c.cbind_hex)), c.cbind_b64);
    EXPECT_EQ(scram_client_final_message(c.server_nonce, unhex(c.cbind_hex), out.client_proof.span()),
              c.final_message);
  }
}

// Proves that a server holding only StoredKey can check the proof. The proof is ClientKey XOR
// ClientSignature, so a second XOR with the signature gives ClientKey back, and its SHA-256 must
// equal StoredKey.
TEST(Scram, ServerSideCheckRecoversStoredKey) {
  // Tied to this row: the message below spells out "n=user" and "i=4096" as literals, so another
  // index would need those changed too.
  const auto& c = kCases[0];
  const auto out = run(c);
  // The server recomputes ClientSignature from StoredKey and AuthMessage.
  const std::string auth = std::string("n=user,r=") + c.client_nonce + ",r=" + c.server_nonce +
                           ",s=" + kelo::base64::encode(unhex(c.salt_hex)) + ",i=4096,c=" +
                           c.cbind_b64 + ",r=" + c.server_nonce;
  std::uint8_t sig[32], client_key[32], stored[32];
  unsigned int len = 0;
  // StoredKey is the HMAC key and AuthMessage the data. SHA-256 output is 32 bytes, which is the
  // size of sig.
  HMAC(EVP_sha256(), out.stored_key.data(), 32, reinterpret_cast<const std::uint8_t*>(auth.data()),
       auth.size(), sig, &len);
  for (int i = 0; i < 32; ++i) client_key[i] = out.client_proof[i] ^ sig[i];
  SHA256(client_key, 32, stored);
  EXPECT_TRUE(std::equal(stored, stored + 32, out.stored_key.begin()));
}

// StoredKey and ServerKey come from password, salt and iteration count alone. The proof and the
// server signature also cover AuthMessage, whose "c=" part carries the binding data, so those two
// must change.
TEST(Scram, ChannelBindingChangesOnlyTheProof) {
  const auto& c = kCases[0];
  const auto a = run(c);
  // Same arguments as run(c) except the last: 32 bytes of value 7 in place of 00 to 1f. Keeping
  // the length equal means only the content can cause the difference.
  const auto b = scram_client_proof(bytes(c.password), unhex(c.salt_hex), c.iterations, c.user,
                                    c.client_nonce, c.server_nonce, std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(hex(a.stored_key), hex(b.stored_key));
  EXPECT_EQ(hex(a.server_key), hex(b.server_key));
  EXPECT_NE(hex(a.client_proof), hex(b.client_proof));
  EXPECT_NE(hex(a.server_signature), hex(b.server_signature));

  // 32 bytes of exporter data: "c=" + 64 + ",r=" + nonce + ",p=" + 44.
  const auto msg = scram_client_final_message("abc", std::vector<std::uint8_t>(32, 1), a.client_proof.span());
  // Adds up to 119. The 44 is base64 of the 32-byte proof: 11 groups of 4 characters, the last one
  // padded.
  EXPECT_EQ(msg.size(), 2u + 64 + 3 + 3 + 3 + 44);
  // Offset 66 is just past "c=" and its 64 characters. The 7 characters take in the comma after
  // the nonce, so a nonce with extra text would fail.
  EXPECT_EQ(msg.substr(66, 7), ",r=abc,");
}

// A count of 0 is still computed here, as one round. Refusing low counts is the job of
// check_server_first, tested below.
TEST(Scram, ZeroIterationsComputeAsOne) {
  const auto zero = scram_client_proof(bytes("pw"), {}, 0, "", "", "", {});
  const auto one = scram_client_proof(bytes("pw"), {}, 1, "", "", "", {});
  EXPECT_EQ(hex(zero.stored_key), hex(one.stored_key));
  EXPECT_EQ(hex(zero.server_key), hex(one.server_key));
  // AuthMessage still says i=0, so the proof differs.
  EXPECT_NE(hex(zero.client_proof), hex(one.client_proof));
}

TEST(Scram, ServerFirstChecks) {
  struct Row {
    const char* client_nonce;
    const char* server_nonce;
    std::uint32_t iterations;
    bool ok;
    // Left as {} in the accepted rows, where it is not compared.
    ScramCheckError err;
  };
  // The server nonce must start with the client nonce, match its case and be longer: "abc" for
  // "abc" adds nothing and is refused. An empty client nonce is refused although any text starts
  // with it. Counts are accepted from 4096 up to and including SCRAM_MAX_ITERATIONS, so 4095 and
  // the maximum plus one mark the two edges.
  const Row rows[] = {
      {"abc", "abcXYZ", 4096, true, {}},
      {"abc", "abcXYZ", SCRAM_MAX_ITERATIONS, true, {}},
      {"abc", "abc", 4096, false, ScramCheckError::NonceMismatch},
      {"abc", "abXabc", 4096, false, ScramCheckError::NonceMismatch},
      {"abc", "ab", 4096, false, ScramCheckError::NonceMismatch},
      {"", "anything", 4096, false, ScramCheckError::NonceMismatch},
      {"abc", "ABCxyz", 4096, false, ScramCheckError::NonceMismatch},
      {"abc", "abcXYZ", 0, false, ScramCheckError::IterationCountRefused},
      {"abc", "abcXYZ", 4095, false, ScramCheckError::IterationCountRefused},
      {"abc", "abcXYZ", SCRAM_MAX_ITERATIONS + 1, false, ScramCheckError::IterationCountRefused},
      {"abc", "abcXYZ", 0xFFFFFFFF, false, ScramCheckError::IterationCountRefused},
  };
  for (const auto& r : rows) {
    auto res = check_server_first(r.client_nonce, r.server_nonce, r.iterations);
    EXPECT_EQ(res.has_value(), r.ok) << r.server_nonce << " " << r.iterations;
    // The error is read only when there is no value. A row that wrongly passes is reported by the
    // has_value check above.
    if (!res) {
      EXPECT_EQ(res.error(), r.err) << r.server_nonce << " " << r.iterations;
    }
  }
}

TEST(Scram, ServerSignatureComparison) {
  const auto out = run(kCases[1]);
  // Copied into a vector so that it can be altered and lengthened while out stays intact.
  std::vector<std::uint8_t> sig(out.server_signature.begin(), out.server_signature.end());
  EXPECT_TRUE(verify_server_signature(out, sig).has_value());
  // First, a middle and the last byte, so a comparison that stops early or skips an end is caught.
  for (std::size_t i : {0u, 15u, 31u}) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_EQ(verify_server_signature(out, bad).error(), ScramCheckError::ServerSignatureMismatch);
  }
  // Length counts as well as content: 31 correct bytes, no bytes, and the 32 correct bytes plus a
  // zero must all fail.
  EXPECT_FALSE(verify_server_signature(out, std::span(sig).first(31)).has_value());
  EXPECT_FALSE(verify_server_signature(out, {}).has_value());
  sig.push_back(0);
  EXPECT_FALSE(verify_server_signature(out, sig).has_value());
}

}  // namespace scram_test
