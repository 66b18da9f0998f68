/*
 * Runs HKDF-SHA256 through OpenSSL's EVP_KDF interface. The explicit-salt function does the work
 * and reports failure as false; the zero-salt wrapper passes a fixed salt to it and turns failure
 * into an abort, so its callers have no error path.
 */
#include "crypto/hkdf_internal.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace protocol::detail {

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped before the
  // null check and no exit leaks it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // OpenSSL wants non-const pointers but only reads these buffers.
  auto* key = const_cast<std::uint8_t*>(ikm.data());
  auto* s = const_cast<std::uint8_t*>(salt.data());
  auto* i = const_cast<std::uint8_t*>(info.data());
  // An empty span may carry a null data pointer; this byte gives OpenSSL a non-null address with
  // length 0 instead.
  static std::uint8_t empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key ? key : &empty, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s ? s : &empty, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i ? i : &empty, info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears its copies of key material
  return ok;
}

void hkdf_sha256_zero_salt(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                           std::span<std::uint8_t> out) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  if (!hkdf_sha256(kZeroSalt, ikm, info, out)) {
    std::fputs("HKDF-SHA256 failed\n", stderr);
    std::abort();
  }
}

}  // namespace protocol::detail
