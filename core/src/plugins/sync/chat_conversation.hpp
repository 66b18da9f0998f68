// One chat conversation blob as the chats plane merges it: opened into its
// turn ids, turns and title origin, and the document written back. Only
// "turns" and "title_derived_from" travel through a merge; other members of
// the document are kept only while the served bytes are kept unchanged.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/result.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::sync::chat_conversation {

struct ConversationTurns {
  std::vector<std::string> turn_ids;
  std::vector<nlohmann::json> turns;
  std::optional<std::string> title_derived_from;
};

// Opens the blob (bound to the vault and the conversation id) and reads its
// turns; the plaintext is wiped on every path. Fails when the blob does not
// open, is not JSON, has no "turns" array or a turn without a string "id";
// a title origin that is not a string reads as none.
kelo::Result<ConversationTurns, std::monostate> decode_conversation_blob(
    protocol::aead::AadVersion version, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> conversation_id,
    std::span<const std::uint8_t> bytes);

// {"title_derived_from": title (only when given), "turns": turns}.
nlohmann::json conversation_document(const std::vector<nlohmann::json>& turns,
                                     const std::optional<std::string>& title_derived_from);

}  // namespace kelo_core::plugins::sync::chat_conversation
