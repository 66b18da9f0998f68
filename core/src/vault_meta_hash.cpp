/*
 * Hashes the whole span in one libsodium call; an empty span gives the SHA-256 of no bytes.
 */
#include "vault_meta_hash.hpp"

#include <sodium.h>

namespace kelo_core::vault_meta_hash {

std::array<std::uint8_t, 32> vault_meta_sha256(std::span<const std::uint8_t> stored_bytes) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), stored_bytes.data(), stored_bytes.size());
  return out;
}

}  // namespace kelo_core::vault_meta_hash
