// The chats store's own half beside what it shares (kelo_core/plugins/chats/store.hpp).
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
#include "kelo_core/plugins/chats/store.hpp"

namespace kelo_core::plugins::chats {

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
