// A new owner vault on disk at test cost, for tests that unlock and lock a
// real vault through the core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::testing {

// The cheapest Argon2id cost a stored vault.meta may carry.
inline constexpr protocol::types::KdfParams kTestVaultKdf{8192, 1, 1, 0x13};

// Creates `root` (owner only) holding a new owner vault's vault.meta for
// `id` under `password`, sealed at kTestVaultKdf and stamped `now_ms`. False
// when the session or the metadata cannot be built.
bool write_test_vault(const std::filesystem::path& root, const VaultId& id, std::string_view password,
                      std::uint64_t now_ms);

// Caches `text` as the extracted text of the attachment `id_hex` (64 hex)
// in the unlocked vault at `root`, as OCR would. False when the vault is
// not unlocked or the entry cannot be written.
bool cache_extracted_text(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                          const std::filesystem::path& root, std::string_view id_hex, std::string_view text);

}  // namespace kelo_core::testing
