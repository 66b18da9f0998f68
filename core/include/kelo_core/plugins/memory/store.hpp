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
inline constexpr std::string_view kCatalogFile = "vault.agent-memory";
inline constexpr std::string_view kMemoriesDir = "memories";
inline constexpr std::string_view kPersonalityFile = "vault.personality";
inline constexpr std::size_t kMaxMetaBytes = 1u << 20;
inline constexpr std::size_t kMaxSealedOverhead = 34 + 32;
inline constexpr std::size_t kMaxTombstoneBytes = 4u << 20;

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

// write_mutex() held for the caller's scope.
std::unique_lock<std::mutex> lock_write();

}  // namespace kelo_core::plugins::memory
