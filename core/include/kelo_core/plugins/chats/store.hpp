// What the chats store shares with the sync cycle: the write mutex every
// writer of vault.chats, the conversation files and the pending deletions
// holds, the catalog's JSON form, and the queue of conversation deletions
// not yet pushed ("pending-chats-tombstones").
//
// The queue is UTF-8 text, one "<32 hex id> <48 hex nonce>" line per
// deletion, lines sorted and each ended by a line feed. Reading it is
// lenient: a line that does not decode is passed over, and a file that
// cannot be read or is not UTF-8 reads as empty. A clear never rewrites a
// file it could not read.
//
// Lock order: write_mutex() is taken alone inside the sync cycle mutex,
// never together with the note-write, memory or catalog mutex.
//
// Thread safety: blocking file work for the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/chats.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/chats/conversation_entry.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::chats {

inline constexpr std::string_view kPendingChatsTombstonesFile = "pending-chats-tombstones";
inline constexpr std::string_view kCatalogFile = "vault.chats";
inline constexpr std::string_view kConversationsDir = "chats";
inline constexpr std::size_t kMaxConversationBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxCatalogBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kTitleChars = 48;

// The process-wide chats write mutex; created on first use, never destroyed.
std::mutex& write_mutex();

// The catalog JSON: an object of conversation id to entry. A missing
// required member, a repeated member or a value of the wrong type makes the
// whole text unreadable (none).
std::optional<ChatsCatalog> parse_catalog(std::string_view json);
// Compact, keys ascending, members in declaration order, "version" left out
// when 0 and absent optionals left out.
std::string serialise_catalog(const ChatsCatalog& catalog);

struct PendingChatTombstone {
  std::array<std::uint8_t, 16> conversation_id{};
  std::array<std::uint8_t, 24> nonce{};
  friend bool operator==(const PendingChatTombstone&, const PendingChatTombstone&) = default;
};

std::filesystem::path pending_chats_tombstones_path(const std::filesystem::path& dir);
// In file order; never fails.
std::vector<PendingChatTombstone> read_pending_chats_tombstones(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir);
// Removes the entries of `ids` under write_mutex(); an empty list touches
// nothing. An unreadable file (Other when not UTF-8) is left as it is.
kelo_format::IoResult<void> clear_pending_chats_tombstones(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir,
                                                           std::span<const std::array<std::uint8_t, 16>> ids);

// write_mutex() held for the caller's scope.
std::unique_lock<std::mutex> lock_write();

}  // namespace kelo_core::plugins::chats
