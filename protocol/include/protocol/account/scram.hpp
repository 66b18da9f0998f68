// Client side of SCRAM-SHA-256 (RFC 5802 / RFC 7677) with tls-exporter
// channel binding (RFC 9266): the proof, the server signature to expect, the
// verifier values, and the client-final message. No input or output.
//
// The proof itself takes every input unchanged; the checks a login must make
// around it (the server nonce extends ours, the iteration count is sane, the
// server signature matches in constant time) are provided below so the
// caller does not have to invent them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace protocol::scram {

// All 128 bytes are wiped when dropped.
struct ScramClientOutput {
  kelo::SecretArray<32> stored_key;        // SHA-256(ClientKey)
  kelo::SecretArray<32> server_key;        // HMAC(SaltedPassword, "Server Key")
  kelo::SecretArray<32> client_proof;      // ClientKey XOR ClientSignature
  kelo::SecretArray<32> server_signature;  // HMAC(ServerKey, AuthMessage)
};

using Bytes = std::span<const std::uint8_t>;

// Cannot fail. An iteration count of 0 is computed as 1 (PBKDF2 needs at
// least one); check_server_first refuses it before a login gets here.
ScramClientOutput scram_client_proof(Bytes password, Bytes salt, std::uint32_t iterations,
                                     std::string_view user_name, std::string_view client_nonce,
                                     std::string_view server_nonce, Bytes channel_binding);

// "c=" cbind ",r=" server nonce ",p=" base64(proof).
std::string scram_client_final_message(std::string_view server_nonce, Bytes channel_binding,
                                       std::span<const std::uint8_t, 32> client_proof);

// base64("p=tls-exporter,," || channel-binding data).
std::string cbind_input_b64(Bytes channel_binding);

// ---- Checks around the exchange -------------------------------------------

// Below RFC 7677's floor a captured proof is cheap to brute-force; above the
// ceiling a hostile server could pin the client's CPU for minutes.
inline constexpr std::uint32_t SCRAM_MIN_ITERATIONS = 4096;
inline constexpr std::uint32_t SCRAM_MAX_ITERATIONS = 10'000'000;

#define KELO_SCRAM_CHECK_ERROR_KINDS(X)                                               \
  X(NonceMismatch) /* server nonce does not extend the client nonce */                \
  X(IterationCountRefused) /* outside [SCRAM_MIN_ITERATIONS, SCRAM_MAX_ITERATIONS] */ \
  X(ServerSignatureMismatch) /* the server did not prove it knows the verifier */
enum class ScramCheckError : std::uint8_t { KELO_SCRAM_CHECK_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ScramCheckError e) noexcept;

// The server-first values must be checked before any proof is computed:
// the server nonce starts with the (non-empty) client nonce and is longer,
// and the iteration count is within bounds.
kelo::Result<void, ScramCheckError> check_server_first(std::string_view client_nonce,
                                                       std::string_view server_nonce,
                                                       std::uint32_t iterations) noexcept;

// Constant-time comparison of the expected server signature with the one
// the server sent (any length; a wrong length is a mismatch).
kelo::Result<void, ScramCheckError> verify_server_signature(
    const ScramClientOutput& expected, Bytes received_server_signature) noexcept;

}  // namespace protocol::scram
