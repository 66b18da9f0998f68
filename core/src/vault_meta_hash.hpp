// The digest by which a session remembers which stored vault.meta its keys
// were opened from.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kelo_core::vault_meta_hash {

// SHA-256 of exactly the stored bytes: no label, prefix or length.
std::array<std::uint8_t, 32> vault_meta_sha256(std::span<const std::uint8_t> stored_bytes);

}  // namespace kelo_core::vault_meta_hash
