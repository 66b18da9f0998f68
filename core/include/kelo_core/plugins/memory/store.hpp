// What the assistant-memory store shares with the sync cycle: the write
// mutex held by every writer of vault.agent-memory, the entry files,
// "pending-memory-tombstones" and vault.personality, the catalog's JSON
// form, and the queue of entry deletions not yet pushed.
//
// The queue is UTF-8 text, one "<32 hex id> <48 hex nonce>" line per
// deletion, lines sorted and each ended by a line feed. Unlike the chats
// queue it is read strictly: a line that does not decode, a blank one
// included, makes the whole file unreadable (Other), so no writer replaces
// entries it could not see.
//
// Every id is checked as 32 lower-case hex before a path is built from it;
// a catalog key that is not is never turned into a path.
//
// Lock order: write_mutex() is taken alone inside the sync cycle mutex,
// never together with the note-write, chats or catalog mutex; a writer of a
// member's private data takes the person AI write lock before it.
//
// Thread safety: blocking file work for the blocking pool.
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

namespace kelo_core::plugins::memory {

inline constexpr std::string_view kPendingMemoryTombstonesFile = "pending-memory-tombstones";

// The process-wide memory write mutex; created on first use, never destroyed.
std::mutex& write_mutex();

// The catalog JSON: an object of entry id to row; a row without
// "created_at" or "updated_at", or a member of the wrong type, makes the
// whole text unreadable (none).
std::optional<MemoryCatalog> parse_catalog(std::string_view json);
// Compact, keys ascending, members in declaration order; "version" left out
// when 0, "quarantined" when false, absent optionals left out.
std::string serialise_catalog(const MemoryCatalog& catalog);

struct PendingMemoryTombstone {
  std::array<std::uint8_t, 16> entry_id{};
  std::array<std::uint8_t, 24> nonce{};
  friend bool operator==(const PendingMemoryTombstone&, const PendingMemoryTombstone&) = default;
};

std::filesystem::path pending_memory_tombstones_path(const std::filesystem::path& dir);
// In file order; a missing file is empty.
kelo_format::IoResult<std::vector<PendingMemoryTombstone>> read_pending_memory_tombstones(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir);
// Removes the entries of `ids` under write_mutex(); an empty list touches
// nothing; an unreadable file is left as it is.
kelo_format::IoResult<void> clear_pending_memory_tombstones(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& dir,
                                                            std::span<const std::array<std::uint8_t, 16>> ids);

// --- the store's own half -------------------------------------------------------

inline constexpr std::string_view kCatalogFile = "vault.agent-memory";
inline constexpr std::string_view kMemoriesDir = "memories";
inline constexpr std::string_view kPersonalityFile = "vault.personality";

// Every file this store reads is read through this bound: a longer file
// comes back with `max` + 1 bytes, which every caller refuses.
kelo_format::IoResult<kelo_format::Bytes> read_at_most(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& path, std::size_t max);
inline constexpr std::size_t kMaxMetaBytes = 1u << 20;
inline constexpr std::size_t kMaxSealedOverhead = 34 + 32;
inline constexpr std::size_t kMaxTombstoneBytes = 4u << 20;

// Unicode scalar values, not bytes.
std::size_t memory_text_chars(std::string_view text);

// write_mutex() held for the caller's scope.
std::unique_lock<std::mutex> lock_write();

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
