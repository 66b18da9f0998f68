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

// --- the store's own half ------------------------------------------------------

inline constexpr std::string_view kCatalogFile = "vault.chats";
inline constexpr std::string_view kConversationsDir = "chats";
inline constexpr std::size_t kMaxConversationBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxCatalogBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kTitleChars = 48;

// write_mutex() held for the caller's scope.
std::unique_lock<std::mutex> lock_write();

// Exactly 32 (48) characters of 0-9 and a-f; upper case is refused.
std::optional<std::array<std::uint8_t, 16>> hex_decode_16(std::string_view text);
std::optional<std::array<std::uint8_t, 24>> hex_decode_24(std::string_view text);

// The keys of one operation, wiped when dropped.
struct VaultSeal {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash vault_id{};
  kelo::SecretArray<32> chats_key;
  kelo::SecretArray<32> catalog_key;
};
kelo::Result<VaultSeal, ChatsMutateError> seal_from_slot(const VaultRuntimeState& state,
                                                         const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& dir);
kelo::Result<VaultSeal, ChatsReadError> seal_from_slot_for_read(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir);

// The first 48 scalars of the first turn's "text", line breaks skipped;
// "" when there is no such string.
std::string derive_title(std::string_view payload);
// A JSON object holding "turns"; nothing else is checked.
kelo::Result<void, ChatsMutateError> validate_turn_payload(std::string_view payload);

// An absent catalog is empty; no copy that opens and parses: CatalogUnreadable.
kelo::Result<ChatsCatalog, ChatsReadError> read_catalog_in_dir(const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& dir, const VaultSeal& seal);
// An empty catalog removes the file.
kelo::Result<void, ChatsMutateError> write_catalog_in_dir(const kelo_format::VaultIo& io,
                                                          const std::filesystem::path& dir, const VaultSeal& seal,
                                                          const ChatsCatalog& catalog);
kelo::Result<void, ChatsMutateError> write_conversation_file(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& dir, const VaultSeal& seal,
                                                             const std::array<std::uint8_t, 16>& id,
                                                             std::string_view payload);
kelo::Result<kelo::SecretBytes, ChatsReadError> read_conversation_in_dir(const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& dir,
                                                                         const VaultSeal& seal, std::string_view id);

// The operations on one vault directory; every change takes write_mutex()
// and bumps the local change once on success.
kelo::Result<std::vector<ConversationListRow>, ChatsReadError> chats_list_with_dir(const kelo_format::VaultIo& io,
                                                                                   const std::filesystem::path& dir,
                                                                                   const VaultRuntimeState& state);
kelo::Result<std::string, ChatsReadError> chats_read_with_dir(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& dir,
                                                              const VaultRuntimeState& state, std::string_view id);
// A requested id the catalog holds live is answered as it is; one it holds
// as a tombstone is ConversationNotFound (nothing is revived).
kelo::Result<std::string, ChatsMutateError> chats_create_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, std::uint64_t now, std::string_view payload, std::optional<std::string_view> folder,
    std::optional<std::string_view> note_id, std::optional<std::string_view> requested_id);
kelo::Result<void, ChatsMutateError> chats_append_turn_with_dir(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir,
                                                                const VaultRuntimeState& state,
                                                                VaultLifecycleHooks& hooks, std::uint64_t now,
                                                                std::string_view id, std::string_view payload);
kelo::Result<void, ChatsMutateError> chats_rename_with_dir(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir,
                                                           const VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                           std::uint64_t now, std::string_view id,
                                                           std::string_view title);
// A second delete of one id changes nothing; a missing file is no error.
kelo::Result<void, ChatsMutateError> chats_delete_with_dir(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir,
                                                           const VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                           std::uint64_t now, std::string_view id);

// Callers hold write_mutex(); best effort: an unreadable list is left alone.
void add_pending_chats_tombstone(const kelo_format::VaultIo& io, const std::filesystem::path& dir,
                                 const std::array<std::uint8_t, 16>& id);

// The attachment ids (64 lower-case hex) the live conversations mention,
// read through the catalog; the first conversation that does not read
// fails the whole scan.
kelo::Result<std::set<std::string>, ChatsReadError> referenced_attachment_ids_in_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const VaultRuntimeState& state);
// The same, on the person's private record when the vault keeps it.
kelo::Result<std::set<std::string>, ChatsReadError> referenced_attachment_ids_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const VaultRuntimeState& state);
// The pieces between characters that are not 0-9 or a-f.
std::vector<std::string_view> hex_runs(std::string_view text);

}  // namespace kelo_core::plugins::chats
