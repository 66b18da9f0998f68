// The memory store's own half beside what it shares (kelo_core/plugins/memory/store.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/memory/memory_entry_row.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "kelo_core/plugins/memory/store.hpp"

namespace kelo_core::plugins::memory {

// Every file this store reads is read through this bound: a longer file
// comes back with `max` + 1 bytes, which every caller refuses.
kelo_format::IoResult<kelo_format::Bytes> read_at_most(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& path, std::size_t max);

// Unicode scalar values, not bytes.
std::size_t memory_text_chars(std::string_view text);

// Exactly 32 characters of 0-9 and a-f; upper case is refused.
std::optional<std::array<std::uint8_t, 16>> hex_decode_16(std::string_view text);
std::optional<std::array<std::uint8_t, 24>> hex_decode_24(std::string_view text);

// The keys of one operation, wiped when dropped.
struct MemorySeal {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash vault_id{};
  kelo::SecretArray<32> entry_key;
  kelo::SecretArray<32> catalog_key;
  kelo::SecretArray<32> personality_key;
};
kelo::Result<MemorySeal, MemoryMutateError> seal_from_slot(const VaultRuntimeState& state,
                                                           const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir);
kelo::Result<MemorySeal, MemoryReadError> seal_from_slot_for_read(const VaultRuntimeState& state,
                                                                  const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& dir);

// The vault's "ai_enabled" preference; a failed read is a closed gate.
bool memory_gate_open(VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& dir);

// An absent catalog is empty; no copy that opens and parses: CatalogUnreadable.
kelo::Result<MemoryCatalog, MemoryReadError> read_catalog_in_dir(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& dir,
                                                                 const MemorySeal& seal);
// An empty catalog removes the file.
kelo::Result<void, MemoryMutateError> write_catalog_in_dir(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir, const MemorySeal& seal,
                                                           const MemoryCatalog& catalog);
kelo::Result<kelo::SecretBytes, MemoryReadError> read_entry_in_dir(const kelo_format::VaultIo& io,
                                                                   const std::filesystem::path& dir,
                                                                   const MemorySeal& seal, std::string_view id);
kelo::Result<void, MemoryMutateError> write_entry_in_dir(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& dir, const MemorySeal& seal,
                                                         const std::array<std::uint8_t, 16>& id,
                                                         std::span<const std::uint8_t> plaintext);

// Live rows, newest first (equal times in id order); catalog keys that are
// not ids are passed over.
kelo::Result<std::vector<MemoryListRow>, MemoryReadError> memory_list_with_dir(const VaultRuntimeState& state,
                                                                               const kelo_format::VaultIo& io,
                                                                               const std::filesystem::path& dir);
// The entry's "text", read from its file alone.
kelo::Result<std::string, MemoryReadError> memory_read_with_dir(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir,
                                                                std::string_view id);

struct MemoryWrite {
  std::optional<std::string_view> memory_id;  // none creates
  std::string_view text;
  bool by_model = false;
  std::optional<std::string_view> source_conversation;  // kept only for the model
  std::vector<std::string> source_folders;
  std::vector<std::string> excluded_folders;
  std::uint64_t now_ms = 0;
};
// Takes write_mutex(); bumps the local change once on success.
kelo::Result<std::string, MemoryMutateError> memory_write_with_dir(const VaultRuntimeState& state,
                                                                   const kelo_format::VaultIo& io,
                                                                   const std::filesystem::path& dir,
                                                                   const MemoryWrite& w, VaultLifecycleHooks& hooks);
// Takes write_mutex(); a second delete of one id changes nothing.
kelo::Result<void, MemoryMutateError> memory_delete_with_dir(const VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& dir,
                                                             std::string_view memory_id, std::uint64_t now_ms,
                                                             VaultLifecycleHooks& hooks);
// Takes write_mutex(); every candidate is checked before anything is
// written, and the cap is counted with the retired entries already gone.
kelo::Result<SeedApplyResult, MemoryMutateError> memory_seed_apply_with_dir(
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& dir,
    const std::vector<std::string>& candidates, bool replace_existing, std::uint64_t now_ms,
    VaultLifecycleHooks& hooks);
// Callers hold write_mutex(). An unreadable list is left as it is (Other).
kelo_format::IoResult<void> add_pending_memory_tombstone(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& dir,
                                                         const std::array<std::uint8_t, 16>& entry_id);
// A payload that is not an object with a non-null "source_conversation".
bool entry_is_user_authored(std::span<const std::uint8_t> plaintext);

// The personality: count, then each text for length and scan.
kelo::Result<void, MemoryMutateError> validate_personality_directives(
    const std::vector<PersonalityDirective>& directives);
kelo::Result<PersonalityView, MemoryReadError> personality_read_with_dir(const VaultRuntimeState& state,
                                                                         const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& dir);
kelo::Result<PersonalityView, MemoryReadError> personality_read_private(const VaultRuntimeState& state,
                                                                        const kelo_format::VaultIo& io,
                                                                        const std::filesystem::path& dir);
kelo::Result<void, MemoryMutateError> personality_write_with_dir(const VaultRuntimeState& state,
                                                                 const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& dir,
                                                                 const std::vector<PersonalityDirective>& directives,
                                                                 VaultLifecycleHooks& hooks);
kelo::Result<void, MemoryMutateError> personality_write_private(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir,
                                                                const std::vector<PersonalityDirective>& directives,
                                                                VaultLifecycleHooks& hooks);

}  // namespace kelo_core::plugins::memory
