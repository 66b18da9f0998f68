/*
 * Creates random root keys, checks KDF cost parameters against the allowed range and writes those
 * parameters as fixed-layout bytes.
 */
#include "protocol/crypto/types.hpp"

#include "kelo/big_endian.hpp"

namespace protocol::types {

kelo::Result<RootKey, ProtocolError> generate_root_key() {
  kelo_core::rng::OsRng rng;
  return generate_root_key(rng);
}

// Takes the random source as an argument, so callers can supply their own; a failed fill returns
// an error and never a partly filled key.
kelo::Result<RootKey, ProtocolError> generate_root_key(kelo_core::rng::RandomSource& rng) {
  RootKey key;
  if (!rng.try_fill_bytes(key.span())) return kelo::err(ProtocolError::Csprng);  // key wipes itself
  return key;
}

kelo::Result<void, ProtocolError> validate_kdf_params(const KdfParams& p) noexcept {
  // Both ends of each range are allowed. The version field is not checked here.
  const bool ok = p.memory_kib >= KDF_MEMORY_MIN_KIB && p.memory_kib <= KDF_MEMORY_MAX_KIB &&
                  p.iterations >= KDF_ITERATIONS_MIN && p.iterations <= KDF_ITERATIONS_MAX &&
                  p.parallelism >= KDF_PARALLELISM_MIN && p.parallelism <= KDF_PARALLELISM_MAX;
  if (!ok) return kelo::err(ProtocolError::InvalidVaultMeta);
  return {};
}

// Byte 0 is the algorithm id, 1 to 4 memory, 5 to 8 iterations, 9 parallelism and 10 version.
// Memory 65536 is written as 00 01 00 00.
std::array<std::uint8_t, SERIALIZED_KDF_PARAMS_LEN> serialize_kdf_params(const KdfParams& p) noexcept {
  std::array<std::uint8_t, SERIALIZED_KDF_PARAMS_LEN> out{};
  out[0] = KDF_ID_ARGON2ID;
  kelo::bytes::put_be32(&out[1], p.memory_kib);
  kelo::bytes::put_be32(&out[5], p.iterations);
  out[9] = p.parallelism;
  out[10] = p.version;
  return out;
}

}  // namespace protocol::types
