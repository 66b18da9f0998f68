// The front door of the core's "chats" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

// Which attachments the vault's saved assistant conversations mention, so
// that the clean-up of unused attachments never removes one a conversation
// still shows. Reads the sealed conversation catalog "vault.chats" and every
// conversation file "chats/<32 hex>" of the vault; a vault without them
// mentions none; a live conversation of the catalog whose file is missing
// fails the scan. A member's conversations, kept in the person's private
// record, are scanned by referenced_attachment_ids_with_dir of the store.
//
// Thread safety: stateless; blocking file reads (call on the blocking pool).

namespace kelo_core::plugins::chats {

class VaultConversationReferences final : public kelo_core::plugins::attachments::ConversationReferences {
 public:
  kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const AttachmentMaterial& keys) override;
};

// ---- the saved conversations ------------------------------------------------
//
// One sealed file per conversation ("chats/<32 hex>", its JSON exactly as
// the page hands it over, at most 16 MiB) and a sealed catalog "vault.chats"
// (title, folder, note, times, version, deletion mark; at most 4 MiB). A
// deleted conversation stays in the catalog as a tombstone and its id is
// queued in "pending-chats-tombstones" until sync publishes it. In a shared
// vault opened by a member the files live in the person's private record.
//
// Lock order: the person AI write lock first, then the chats write mutex.

// The values are the list order, from 0.
#define KELO_CHATS_READ_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                   \
  X(InvalidVaultMeta)                  \
  X(Io)                                \
  X(CatalogUnreadable)                 \
  X(ConversationUnreadable)            \
  X(ConversationNotFound)
enum class ChatsReadErrorKind : std::uint8_t { KELO_CHATS_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ChatsReadErrorKind kind) noexcept;

#define KELO_CHATS_MUTATE_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                     \
  X(InvalidVaultMeta)                    \
  X(Io)                                  \
  X(CatalogUnreadable)                   \
  X(ConversationNotFound)                \
  X(InvalidTurnPayload)                  \
  X(PayloadTooLarge)                     \
  X(RandomnessUnavailable)
enum class ChatsMutateErrorKind : std::uint8_t { KELO_CHATS_MUTATE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ChatsMutateErrorKind kind) noexcept;

template <class Kind>
struct ChatsError {
  Kind kind{};
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only

  ChatsError() = default;
  ChatsError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static ChatsError io_error(kelo_format::IoFailureKind k) noexcept {
    ChatsError e(Kind::Io);
    e.io = k;
    return e;
  }
  friend bool operator==(const ChatsError& a, const ChatsError& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::Io || a.io == b.io);
  }
};
using ChatsReadError = ChatsError<ChatsReadErrorKind>;
using ChatsMutateError = ChatsError<ChatsMutateErrorKind>;

// {"kind": name}, and {"kind":"Io","detail":{"io_error_kind": …}} for Io.
nlohmann::json to_json_value(const ChatsReadError& e);
nlohmann::json to_json_value(const ChatsMutateError& e);

// One live conversation as the page lists it.
struct ConversationListRow {
  std::string id;  // the catalog key
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> deleted_at;
  std::optional<std::string> folder;
  std::optional<std::string> note_id;
  std::string title;
  std::uint64_t updated_at = 0;
  std::uint64_t version = 0;
  friend bool operator==(const ConversationListRow&, const ConversationListRow&) = default;
};
// A JSON array of rows, members in declaration order, absent optionals and
// a 0 "version" left out.
std::string conversation_list_json(const std::vector<ConversationListRow>& rows);

// The commands: the vault directory, then the vault's own files or, for a
// member of a shared vault, the person's private record (a change holds
// the person AI write lock throughout).
kelo::Result<std::vector<ConversationListRow>, ChatsReadError> chats_list_from_host(const CommandEnv& env);
kelo::Result<std::string, ChatsReadError> chats_read_from_host(const CommandEnv& env, std::string_view id);
kelo::Result<std::string, ChatsMutateError> chats_create_from_host(const CommandEnv& env,
                                                                   std::string_view first_turn_payload,
                                                                   std::optional<std::string_view> requested_id,
                                                                   std::optional<std::string_view> note_id,
                                                                   std::optional<std::string_view> folder);
kelo::Result<void, ChatsMutateError> chats_rename_from_host(const CommandEnv& env, std::string_view id,
                                                            std::string_view new_title);
kelo::Result<void, ChatsMutateError> chats_append_turn_from_host(const CommandEnv& env, std::string_view id,
                                                                 std::string_view turns_payload);
kelo::Result<void, ChatsMutateError> chats_delete_from_host(const CommandEnv& env, std::string_view id);

}  // namespace kelo_core::plugins::chats
