/*
 * Computes the client's half of a SCRAM-SHA-256 login bound to its TLS channel. A caller first
 * passes the server's nonce and iteration count to check_server_first, then derives the proof,
 * sends it in the final message, and last compares the server's signature with the one computed
 * alongside the proof. No state is kept between the calls, so the same nonce and channel binding
 * must go into the proof and the final message.
 */
#include "protocol/account/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kelo/base64.hpp"
#include "protocol/crypto/aead.hpp"

namespace protocol::scram {
namespace {

// The GS2 header: channel binding required, type tls-exporter, no authzid.
constexpr std::string_view kGs2Header = "p=tls-exporter,,";

[[noreturn]] void crypto_failed() {
  // Only reachable on allocation failure inside OpenSSL.
  std::fputs("SCRAM: OpenSSL primitive failed\n", stderr);
  // Ending the process keeps a half-filled key or proof from reaching a caller.
  std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                 std::span<std::uint8_t, 32> out) {
  // An empty span may carry a null pointer; this byte gives OpenSSL a valid address while the
  // length stays 0.
  static const std::uint8_t empty = 0;
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           msg.empty() ? &empty : msg.data(), msg.size(), out.data(), &len) == nullptr ||
      len != 32)
    crypto_failed();
}

}  // namespace

std::string cbind_input_b64(Bytes channel_binding) {
  std::vector<std::uint8_t> input(kGs2Header.begin(), kGs2Header.end());
  input.insert(input.end(), channel_binding.begin(), channel_binding.end());
  return kelo::base64::encode(input);
}

ScramClientOutput scram_client_proof(Bytes password, Bytes salt, std::uint32_t iterations,
                                     std::string_view user_name, std::string_view client_nonce,
                                     std::string_view server_nonce, Bytes channel_binding) {
  // PBKDF2 needs at least one iteration; a count of 0 never passes
  // check_server_first, and treating it as 1 keeps this total.
  const std::uint32_t rounds = std::max<std::uint32_t>(iterations, 1);
  static const char empty = 0;
  kelo::SecretArray<32> salted;
  // The upper clamp keeps the iteration count positive as an int: 0xFFFFFFFF would otherwise
  // become -1.
  if (PKCS5_PBKDF2_HMAC(password.empty() ? &empty : reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()),
                        salt.empty() ? reinterpret_cast<const unsigned char*>(&empty) : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(std::min<std::uint32_t>(rounds, 0x7FFFFFFF)),
                        EVP_sha256(), 32, salted.data()) != 1)
    crypto_failed();

  ScramClientOutput out;
  kelo::SecretArray<32> client_key;
  hmac_sha256(salted.span(), as_bytes("Client Key"), client_key.span());
  SHA256(client_key.data(), client_key.size(), out.stored_key.data());
  hmac_sha256(salted.span(), as_bytes("Server Key"), out.server_key.span());

  // The text both sides sign: the first client message without its header, the server's message,
  // and the final message without its proof. For user u, client nonce abc, server nonce abcX and
  // 4096 iterations it reads n=u,r=abc,r=abcX,s=...,i=4096,c=...,r=abcX. It must match the
  // exchanged bytes exactly, which is why i carries the received count and not the clamped one.
  std::string auth;
  auth.append("n=").append(user_name);
  auth.append(",r=").append(client_nonce);
  auth.append(",r=").append(server_nonce);
  auth.append(",s=").append(kelo::base64::encode(salt));
  auth.append(",i=").append(std::to_string(iterations));
  auth.append(",c=").append(cbind_input_b64(channel_binding));
  auth.append(",r=").append(server_nonce);

  kelo::SecretArray<32> client_signature;
  hmac_sha256(out.stored_key.span(), as_bytes(auth), client_signature.span());
  // The server recomputes the signature from its stored key, XORs it out of the proof and hashes
  // the result, which must equal the stored key.
  for (std::size_t i = 0; i < 32; ++i) out.client_proof[i] = client_key[i] ^ client_signature[i];
  hmac_sha256(out.server_key.span(), as_bytes(auth), out.server_signature.span());
  return out;  // salted, client_key and client_signature wipe themselves
}

std::string scram_client_final_message(std::string_view server_nonce, Bytes channel_binding,
                                       std::span<const std::uint8_t, 32> client_proof) {
  std::string msg = "c=";
  // The c and r parts must equal the end of the text signed in scram_client_proof, or the server
  // cannot verify the proof.
  msg.append(cbind_input_b64(channel_binding));
  msg.append(",r=").append(server_nonce);
  msg.append(",p=").append(kelo::base64::encode(client_proof));
  return msg;
}

kelo::Result<void, ScramCheckError> check_server_first(std::string_view client_nonce,
                                                       std::string_view server_nonce,
                                                       std::uint32_t iterations) noexcept {
  // The server must add its own part: an echo of ours alone (or an empty
  // client nonce) gives no freshness from the server's side.
  if (client_nonce.empty() || server_nonce.size() <= client_nonce.size() ||
      server_nonce.substr(0, client_nonce.size()) != client_nonce)
    return kelo::err(ScramCheckError::NonceMismatch);
  // A low count makes guessing the password from a recorded exchange cheap; a huge one would keep
  // the client busy in PBKDF2. Both bounds themselves are accepted.
  if (iterations < SCRAM_MIN_ITERATIONS || iterations > SCRAM_MAX_ITERATIONS)
    return kelo::err(ScramCheckError::IterationCountRefused);
  return {};
}

kelo::Result<void, ScramCheckError> verify_server_signature(
    const ScramClientOutput& expected, Bytes received_server_signature) noexcept {
  // Computing the signature takes the server key, so a match shows that the peer holds this
  // account's verifier; before this check the server is unproven.
  if (!aead::ct_equal(expected.server_signature.span(), received_server_signature))
    return kelo::err(ScramCheckError::ServerSignatureMismatch);
  return {};
}

std::string_view to_string(ScramCheckError e) noexcept {
  return KELO_ENUM_NAMES(ScramCheckError, KELO_SCRAM_CHECK_ERROR_KINDS).name(e, "NonceMismatch");
}

}  // namespace protocol::scram
