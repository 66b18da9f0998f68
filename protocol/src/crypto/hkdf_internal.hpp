// HKDF-SHA256 (RFC 5869) with a salt of 32 zero bytes, shared by the subkey
// and seed derivations. Private to the protocol layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol::detail {

// Writes `out.size()` bytes (at most 255 * 32). Aborts if OpenSSL fails,
// which only happens on allocation failure: every caller's output length is
// fixed and valid.
void hkdf_sha256_zero_salt(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                           std::span<std::uint8_t> out);

// Plain HKDF-SHA256 with an explicit salt (for the RFC 5869 vectors).
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace protocol::detail
